#include "image.hpp"

#include <gif_lib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

namespace vandrelix::native {

namespace {

bool size_allowed(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width * height <= max_image_pixels;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// ---- PNG ------------------------------------------------------------------------------------

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t count) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (reader->size - reader->pos < count) png_error(png, "truncated");
    std::memcpy(out, reader->data + reader->pos, count);
    reader->pos += count;
}

void png_raise(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// What a PNG decodes into; owned by the caller, since the long jump of an error skips destructors
// in the decoding function. An interlaced picture arrives as seven reduced pictures, one per pass.
struct PngTarget {
    std::optional<Image> image;
    std::array<std::optional<Image>, 7> passes;
    std::vector<std::uint8_t> pass_row;  // libpng fills a whole row's bytes even for a pass
};

// The full rows of an interlaced picture from its passes, each pass row freed once used.
void merge_passes(PngTarget& target) {
    Image& image = *target.image;
    const std::size_t pixel = image.row_bytes() / image.width();
    for (std::uint32_t y = 0; y < image.height(); ++y) {
        std::uint8_t* row = image.add_row();
        for (int pass = 0; pass < 7; ++pass) {
            std::optional<Image>& reduced = target.passes[pass];
            if (!reduced || !PNG_ROW_IN_INTERLACE_PASS(y, pass)) continue;
            const std::uint8_t* from = reduced->row((y - PNG_PASS_START_ROW(pass)) >> PNG_PASS_ROW_SHIFT(pass));
            for (std::uint32_t x = 0; x < reduced->width(); ++x) {
                std::memcpy(row + std::size_t{PNG_COL_FROM_PASS_COL(x, pass)} * pixel, from + x * pixel, pixel);
            }
            reduced->release_rows_before(PNG_PASS_ROWS(y + 1, pass));
        }
    }
}

// Only trivially destructible objects are created after setjmp, so the long jump skips nothing.
bool decode_png(std::span<const std::uint8_t> bytes, PngTarget& target) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_raise, png_quiet);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    MemoryReader reader{bytes.data(), bytes.size(), 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, png_read_memory);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!size_allowed(width, height)) png_error(png, "size");
    const int color_type = png_get_color_type(png, info);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    if (!interlaced) {
        Image& image = target.image.emplace(width, height, channels, bit_depth);
        for (std::uint32_t y = 0; y < height; ++y) png_read_row(png, image.add_row(), nullptr);
    } else {
        // libpng reads the rows of each pass in turn and skips the empty passes itself.
        target.pass_row.resize(png_get_rowbytes(png, info));
        for (int pass = 0; pass < 7; ++pass) {
            const std::uint32_t pass_width = PNG_PASS_COLS(width, pass), pass_height = PNG_PASS_ROWS(height, pass);
            if (pass_width == 0 || pass_height == 0) continue;
            Image& reduced = target.passes[pass].emplace(pass_width, pass_height, channels, bit_depth);
            for (std::uint32_t y = 0; y < pass_height; ++y) {
                png_read_row(png, target.pass_row.data(), nullptr);
                std::memcpy(reduced.add_row(), target.pass_row.data(), reduced.row_bytes());
            }
        }
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    if (interlaced) {
        target.image.emplace(width, height, channels, bit_depth);
        merge_passes(target);
    }
    return true;
}

void png_write_memory(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    try {
        out->insert(out->end(), data, data + count);
    } catch (const std::bad_alloc&) {
        png_error(png, "out of memory");
    }
}

void png_flush_memory(png_structp) {}

bool encode_png_into(const Image& image, std::vector<std::uint8_t>& out,
                     std::vector<png_bytep>& rows) {
    static constexpr int color_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                          PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
    if (image.channels() < 1 || image.channels() > 4 || image.rows() != image.height()) return false;
    rows.resize(image.height());
    for (std::uint32_t y = 0; y < image.height(); ++y) rows[y] = const_cast<png_bytep>(image.row(y));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_raise, png_quiet);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, png_write_memory, png_flush_memory);
    png_set_IHDR(png, info, image.width(), image.height(), image.bit_depth(),
                 color_types[image.channels() - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// ---- JPEG -----------------------------------------------------------------------------------

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jpeg_raise(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }

// libjpeg only warns when the data ends, and decodes on as if zeros followed. Rows are missing
// where the Huffman decoder needed bits the data did not hold (JWRN_HIT_MARKER), or where the data
// ended before the scan being read reached its last row of blocks (an arithmetic decoder takes
// zeros at the end of every scan by design, so only where it ends tells). A file that lacks only
// its end-of-image marker ends within the last scan's last row of blocks or after it.
void jpeg_warn(j_common_ptr info, int level) {
    if (level >= 0) return;
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    const int code = info->err->msg_code;
    const bool rows_left = decompress->input_iMCU_row + 1 < decompress->total_iMCU_rows;
    if (code == JWRN_HIT_MARKER || (code == JWRN_JPEG_EOF && rows_left)) jpeg_raise(info);
}

// What libjpeg may allocate for a file of `size` bytes. A progressive file is decoded into one
// buffer of coefficients for the whole picture, 128 bytes per 8 x 8 block, allocated before the
// first scan is read; a Huffman-coded scan codes each block in one bit at least, so a file that
// holds its scans needs no more than 1,024 bytes per byte, and libjpeg's own working buffers.
// Arithmetic coding spends far less than a bit on a block of a flat picture (a few hundred bytes
// hold 4000 x 3000 grey pixels): such a file may have 64 MiB of coefficients whatever its size,
// those of a 22-megapixel picture at the usual 4:2:0 sampling, far from the 768 MiB (4:2:0) to
// 2 GiB (CMYK) that a file declaring the largest size allowed asks for.
long jpeg_memory_allowed(std::size_t size, bool arithmetic) {
    const long coefficients = static_cast<long>(std::min<std::size_t>(size, LONG_MAX / 2048) * 1024);
    return std::max(coefficients, arithmetic ? 64L << 20 : 0L) + (16L << 20);
}

// What a JPEG decodes into, owned by the caller for the same reason as PngTarget.
struct JpegTarget {
    std::optional<Image> image;
    std::vector<std::uint8_t> cmyk_row;
};

bool decode_jpeg(std::span<const std::uint8_t> bytes, JpegTarget& target) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpeg_raise;
    errors.manager.emit_message = jpeg_warn;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), bytes.size());
    jpeg_read_header(&info, TRUE);
    info.mem->max_memory_to_use = jpeg_memory_allowed(bytes.size(), info.arith_code);
    if (!size_allowed(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const bool four_channel = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = four_channel                              ? JCS_CMYK
                           : info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE
                                                                     : JCS_RGB;
    jpeg_start_decompress(&info);
    Image& image = target.image.emplace(info.output_width, info.output_height,
                                        four_channel ? 3 : info.output_components, 8);
    if (four_channel) target.cmyk_row.resize(std::size_t{info.output_width} * 4);
    while (info.output_scanline < info.output_height) {
        std::uint8_t* row = image.add_row();
        JSAMPROW into = four_channel ? target.cmyk_row.data() : row;
        if (jpeg_read_scanlines(&info, &into, 1) != 1) ERREXIT(&info, JERR_INPUT_EMPTY);
        if (!four_channel) continue;
        // Adobe writes CMYK inverted: each stored value is already 255 - ink.
        for (std::size_t i = 0, o = 0; i < target.cmyk_row.size(); i += 4, o += 3) {
            const unsigned k = target.cmyk_row[i + 3];
            for (int c = 0; c < 3; ++c) row[o + c] = static_cast<std::uint8_t>(target.cmyk_row[i + c] * k / 255);
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// ---- GIF (the first frame on the logical screen) ---------------------------------------------

int gif_read_memory(GifFileType* gif, GifByteType* out, int count) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), reader->size - reader->pos);
    std::memcpy(out, reader->data + reader->pos, n);
    reader->pos += n;
    return static_cast<int>(n);
}

// Where frame row `y` comes in the file: an interlaced frame stores every 8th row from 0, every
// 8th from 4, every 4th from 2, then the odd rows.
std::uint32_t gif_stored_index(std::uint32_t y, std::uint32_t height, bool interlaced) {
    if (!interlaced) return y;
    static constexpr std::uint32_t offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    std::uint32_t before = 0;
    for (int pass = 0; pass < 4; ++pass) {
        if (y % steps[pass] == offsets[pass]) return before + (y - offsets[pass]) / steps[pass];
        if (height > offsets[pass]) before += (height - offsets[pass] + steps[pass] - 1) / steps[pass];
    }
    return before;  // not reached: every row belongs to one pass
}

// The most pixels a screen may add around its first frame: 2^22, 16 MiB as RGBA. Real screens
// are rarely larger than 2048 x 2048, and a first frame that covers its screen adds none.
constexpr std::uint64_t gif_uncovered_budget = std::uint64_t{1} << 22;

// Reads records up to the first image itself rather than slurping the file: a frame may declare
// a size of its own, far larger than the screen, and is checked before its pixels are read.
std::optional<Image> decode_gif(std::span<const std::uint8_t> bytes) {
    MemoryReader reader{bytes.data(), bytes.size(), 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, gif_read_memory, &error);
    if (gif == nullptr) return std::nullopt;
    struct Close {
        GifFileType* gif;
        ~Close() {
            int ignored = 0;
            DGifCloseFile(gif, &ignored);
        }
    } close{gif};
    if (!size_allowed(gif->SWidth, gif->SHeight)) return std::nullopt;

    int transparent = NO_TRANSPARENT_COLOR;
    std::optional<Image> lines;  // the frame's colour indexes, in the order the file stores them
    while (!lines || lines->rows() < lines->height()) {
        GifRecordType record;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return std::nullopt;
        if (record == TERMINATE_RECORD_TYPE) return std::nullopt;
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return std::nullopt;
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
                GraphicsControlBlock control{};
                if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return std::nullopt;
            }
        } else if (record == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) return std::nullopt;
            const GifImageDesc& desc = gif->Image;
            if (!size_allowed(static_cast<std::uint32_t>(desc.Width), static_cast<std::uint32_t>(desc.Height))) {
                return std::nullopt;
            }
            lines.emplace(desc.Width, desc.Height, 1, 8);
            while (lines->rows() < lines->height()) {
                if (DGifGetLine(gif, lines->add_row(), desc.Width) == GIF_ERROR) return std::nullopt;
            }
        }
    }
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* colors = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (colors == nullptr) return std::nullopt;

    // The picture is the screen, as viewers show it: the frame in its place, the pixels it leaves
    // uncovered transparent. Those pixels cost the file nothing, and a few bytes could declare a
    // screen of 2^28 of them around a frame of twelve: past a budget, the picture is the frame
    // alone, as far as it lies on the screen.
    const int left = std::clamp<int>(desc.Left, 0, gif->SWidth), top = std::clamp<int>(desc.Top, 0, gif->SHeight);
    const int right = std::max(left, std::min(desc.Left + desc.Width, gif->SWidth));
    const int bottom = std::max(top, std::min(desc.Top + desc.Height, gif->SHeight));
    const std::uint64_t covered = std::uint64_t(right - left) * std::uint64_t(bottom - top);
    const bool screen = std::uint64_t(gif->SWidth) * std::uint64_t(gif->SHeight) - covered <= gif_uncovered_budget;
    if (!screen && covered == 0) return std::nullopt;
    const int x0 = screen ? 0 : left, y0 = screen ? 0 : top;
    const int x1 = screen ? gif->SWidth : right, y1 = screen ? gif->SHeight : bottom;

    Image image(x1 - x0, y1 - y0, 4, 8);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* out = image.add_row();
        if (y < top || y >= bottom) continue;
        const std::uint8_t* line = lines->row(gif_stored_index(y - desc.Top, desc.Height, desc.Interlace));
        for (int x = left; x < right; ++x) {
            const int index = line[x - desc.Left];
            if (index == transparent || index >= colors->ColorCount) continue;
            std::uint8_t* pixel = out + std::size_t(x - x0) * 4;
            pixel[0] = colors->Colors[index].Red;
            pixel[1] = colors->Colors[index].Green;
            pixel[2] = colors->Colors[index].Blue;
            pixel[3] = 255;
        }
    }
    return image;
}

// ---- TIFF -----------------------------------------------------------------------------------

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t count) {
    auto* reader = static_cast<MemoryReader*>(handle);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), reader->size - reader->pos);
    std::memcpy(out, reader->data + reader->pos, n);
    reader->pos += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    auto* reader = static_cast<MemoryReader*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? reader->pos : whence == SEEK_END ? reader->size : 0;
    const std::uint64_t target = base + offset;
    if (target > reader->size) return static_cast<toff_t>(-1);
    reader->pos = static_cast<std::size_t>(target);
    return target;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<MemoryReader*>(handle)->size; }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// Whether `stored` bytes of a strip (or tile) can decode to `decoded` bytes, by the largest ratio
// of its codec. libtiff allocates and clears a strip's decoded size before it decodes the strip,
// and a strip of a few bogus bytes may declare hundreds of megabytes. The ratios:
// - none: 1;
// - PackBits: 64, a run of 128 bytes taking two;
// - LZW: 2,560, a 12-bit code standing for 3,839 bytes at most (the string of code n is at most
//   n - 256 bytes long, n < 4,096);
// - deflate: 1,032, a match of 258 bytes taking two bits at best;
// - CCITT fax: a row per bit, as a row that repeats the one above takes a bit in 2-D coding;
// - any other (JPEG, LZMA, ZSTD, WebP, JBIG, LERC, ...): 32,768, zstd's largest (a block of
//   128 KiB written in 4 bytes). Arithmetic coding has no largest ratio: a flat picture that
//   one of these packs tighter still is undecodable.
bool strip_can_hold(std::uint16_t compression, std::uint64_t stored, std::uint64_t decoded, std::uint64_t row_bytes) {
    switch (compression) {
    case COMPRESSION_NONE: return decoded <= stored;
    case COMPRESSION_PACKBITS: return decoded <= stored * 64;
    case COMPRESSION_LZW: return decoded <= stored * 2560;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return decoded <= stored * 1032;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return row_bytes == 0 || decoded / row_bytes <= stored * 8;
    default: return decoded <= stored * 32768;
    }
}

// Whether each strip (or tile) can hold its decoded size, and all of them fit in the file
// together: strips may share their bytes, so that a few bytes stand for every strip of a
// picture of 2^28 pixels.
bool tiff_strips_hold_their_rows(TIFF* tiff, std::size_t file_size) {
    const bool tiled = TIFFIsTiled(tiff);
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint32_t height = 0, rows_per_strip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
    const std::uint32_t strips_per_plane = (height - 1) / rows_per_strip + 1;
    const std::uint64_t row_bytes = tiled ? TIFFTileRowSize64(tiff) : TIFFScanlineSize64(tiff);
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        int error = 0;
        const std::uint64_t stored = TIFFGetStrileByteCountWithErr(tiff, i, &error);
        total += stored;
        if (error != 0 || total > file_size) return false;
        const std::uint32_t first_row = i % strips_per_plane * rows_per_strip;
        const std::uint64_t decoded =
            tiled ? TIFFTileSize64(tiff) : TIFFVStripSize64(tiff, std::min(rows_per_strip, height - first_row));
        if (!strip_can_hold(compression, stored, decoded, row_bytes)) return false;
    }
    return true;
}

// Read in blocks of whole strips (or rows of tiles) of about a mebibyte, so each strip is decoded
// once and only the blocks read so far take memory; a picture stored as one strip is one block.
std::optional<Image> decode_tiff(std::span<const std::uint8_t> bytes) {
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    MemoryReader reader{bytes.data(), bytes.size(), 0};
    TIFF* tiff = TIFFClientOpen("memory", "rm", &reader, tiff_read, tiff_write, tiff_seek,
                                tiff_close, tiff_size, tiff_map, tiff_unmap);
    if (tiff == nullptr) return std::nullopt;
    struct Close {
        TIFF* tiff;
        ~Close() { TIFFClose(tiff); }
    } close{tiff};
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    if (!size_allowed(width, height)) return std::nullopt;
    std::uint16_t extra = 0;
    std::uint16_t* extra_kinds = nullptr;
    const bool alpha = TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds) == 1 && extra > 0;

    char message[1024];
    TIFFRGBAImage rgba;
    if (TIFFRGBAImageOK(tiff, message) != 1 || TIFFRGBAImageBegin(&rgba, tiff, /*stop=*/1, message) != 1) {
        return std::nullopt;
    }
    struct End {
        TIFFRGBAImage* rgba;
        ~End() { TIFFRGBAImageEnd(rgba); }
    } end{&rgba};
    // after Begin, which may have a JPEG strip decode to RGB and so changed the strips' size
    if (!tiff_strips_hold_their_rows(tiff, bytes.size())) return std::nullopt;
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    std::uint32_t unit = 0;
    TIFFGetFieldDefaulted(tiff, TIFFIsTiled(tiff) ? TIFFTAG_TILELENGTH : TIFFTAG_ROWSPERSTRIP, &unit);
    unit = std::clamp<std::uint32_t>(unit, 1, height);
    const std::uint32_t block = std::max<std::uint32_t>(1, (1u << 18) / width / unit) * unit;
    // A picture stored bottom up comes out of each block turned over: read its blocks from the end.
    const bool bottom_up = rgba.orientation == ORIENTATION_BOTLEFT || rgba.orientation == ORIENTATION_BOTRIGHT ||
                           rgba.orientation == ORIENTATION_RIGHTBOT || rgba.orientation == ORIENTATION_LEFTBOT;
    const std::uint32_t last_start = (height - 1) / block * block;

    Image image(width, height, alpha ? 4 : 3, 8);
    std::vector<std::uint32_t> raster;
    for (std::uint32_t index = 0; index <= last_start / block; ++index) {
        const std::uint32_t start = bottom_up ? last_start - index * block : index * block;
        const std::uint32_t count = std::min(block, height - start);
        raster.assign(std::size_t{width} * count, 0);
        rgba.row_offset = static_cast<int>(start);
        if (TIFFRGBAImageGet(&rgba, raster.data(), width, count) != 1) return std::nullopt;
        for (std::uint32_t y = 0; y < count; ++y) {
            std::uint8_t* row = image.add_row();
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint32_t abgr = raster[std::size_t{y} * width + x];
                *row++ = static_cast<std::uint8_t>(TIFFGetR(abgr));
                *row++ = static_cast<std::uint8_t>(TIFFGetG(abgr));
                *row++ = static_cast<std::uint8_t>(TIFFGetB(abgr));
                if (alpha) *row++ = static_cast<std::uint8_t>(TIFFGetA(abgr));
            }
        }
    }
    return image;
}

// ---- BMP ------------------------------------------------------------------------------------

std::uint32_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
    return value;
}

// Whether a BMP is uncompressed (or of bit fields) and holds every row it declares: stb_image
// reads missing rows as zeros, and takes any compression it does not know for none. The pixels
// start after the headers at the earliest.
bool bmp_holds_its_rows(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 26) return false;
    const std::uint32_t header = little_endian(bytes, 14, 4);
    const bool core = header == 12;
    if (!core && (header < 40 || bytes.size() < 34)) return false;
    const std::uint64_t width = core ? little_endian(bytes, 18, 2) : little_endian(bytes, 18, 4);
    const std::uint32_t raw_height = core ? little_endian(bytes, 20, 2) : little_endian(bytes, 22, 4);
    const std::uint64_t height = core ? raw_height : std::uint64_t(std::abs(std::int64_t{std::int32_t(raw_height)}));
    const std::uint64_t bits = little_endian(bytes, core ? 24 : 28, 2);
    const std::uint32_t compression = core ? 0 : little_endian(bytes, 30, 4);
    if (compression != 0 && compression != 3) return false;
    // stb_image allocates the pixels before it finds a bit count it cannot read.
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    const std::uint64_t stride = (width * bits + 31) / 32 * 4;
    return bytes.size() >= 14 + std::uint64_t{header} + stride * height;
}

std::optional<Image> decode_bmp(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX) || !bmp_holds_its_rows(bytes)) return std::nullopt;
    const int length = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) == 0 ||
        !size_allowed(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) {
        return std::nullopt;
    }
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 0);
    if (pixels == nullptr) return std::nullopt;
    struct Free {
        stbi_uc* pixels;
        ~Free() { stbi_image_free(pixels); }
    } free_pixels{pixels};
    Image image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), channels, 8);
    for (int y = 0; y < height; ++y) std::memcpy(image.add_row(), pixels + y * image.row_bytes(), image.row_bytes());
    return image;
}

}  // namespace

std::optional<Image> decode_image(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) {
        PngTarget target;
        if (decode_png(bytes, target)) return std::move(target.image);
        return std::nullopt;
    }
    if (starts_with(bytes, "\xFF\xD8\xFF")) {
        JpegTarget target;
        if (decode_jpeg(bytes, target)) return std::move(target.image);
        return std::nullopt;
    }
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return decode_gif(bytes);
    if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4))) {
        return decode_tiff(bytes);
    }
    if (starts_with(bytes, "BM")) return decode_bmp(bytes);
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> encode_png(const Image& image) {
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows;
    if (!encode_png_into(image, out, rows)) return std::nullopt;
    return out;
}

// About a mebibyte of rows per block, and at least one row.
constexpr std::size_t block_bytes = std::size_t{1} << 20;

Image::Image(std::uint32_t width, std::uint32_t height, int channels, int bit_depth)
    : width_(width),
      height_(height),
      channels_(channels),
      bit_depth_(bit_depth),
      row_bytes_(std::size_t{width} * channels * (bit_depth == 16 ? 2 : 1)),
      rows_per_block_(static_cast<std::uint32_t>(std::clamp<std::size_t>(block_bytes / std::max<std::size_t>(row_bytes_, 1), 1, std::max(height, 1u)))) {}

std::uint8_t* Image::add_row() {
    const std::uint32_t in_block = rows_ % rows_per_block_;
    if (in_block == 0) {
        const std::uint32_t count = std::min(rows_per_block_, height_ - rows_);
        blocks_.push_back(std::make_unique<std::uint8_t[]>(std::size_t{count} * row_bytes_));
    }
    ++rows_;
    return blocks_.back().get() + std::size_t{in_block} * row_bytes_;
}

const std::uint8_t* Image::row(std::uint32_t y) const {
    return blocks_[y / rows_per_block_].get() + std::size_t{y % rows_per_block_} * row_bytes_;
}

void Image::release_rows_before(std::uint32_t y) {
    for (std::uint32_t block = 0; block < y / rows_per_block_; ++block) blocks_[block].reset();
}

}  // namespace vandrelix::native
