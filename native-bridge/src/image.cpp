#include "image.hpp"

#include <gif_lib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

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

// Only trivially destructible objects are created after setjmp, so the long jump skips nothing.
bool decode_png(std::span<const std::uint8_t> bytes, Image& out, std::vector<png_bytep>& rows) {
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
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out.width = width;
    out.height = height;
    out.channels = png_get_channels(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    const std::size_t stride = png_get_rowbytes(png, info);
    out.pixels.resize(stride * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.pixels.data() + y * stride;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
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
    if (image.channels < 1 || image.channels > 4) return false;
    const std::size_t stride =
        std::size_t{image.width} * image.channels * (image.bit_depth == 16 ? 2 : 1);
    if (image.pixels.size() != stride * image.height) return false;
    rows.resize(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        rows[y] = const_cast<png_bytep>(image.pixels.data() + y * stride);
    }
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
    png_set_IHDR(png, info, image.width, image.height, image.bit_depth,
                 color_types[image.channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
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
void jpeg_quiet(j_common_ptr) {}

bool decode_jpeg(std::span<const std::uint8_t> bytes, Image& out, std::vector<std::uint8_t>& cmyk) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpeg_raise;
    errors.manager.output_message = jpeg_quiet;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), bytes.size());
    jpeg_read_header(&info, TRUE);
    if (!size_allowed(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const bool four_channel = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = four_channel                              ? JCS_CMYK
                           : info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE
                                                                     : JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    out.channels = four_channel ? 3 : info.output_components;
    out.bit_depth = 8;
    const std::size_t stride = std::size_t{info.output_width} * info.output_components;
    std::vector<std::uint8_t>& target = four_channel ? cmyk : out.pixels;
    target.resize(stride * info.output_height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = target.data() + std::size_t{info.output_scanline} * stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (four_channel) {
        // Adobe writes CMYK inverted: each stored value is already 255 - ink.
        out.pixels.resize(std::size_t{out.width} * out.height * 3);
        for (std::size_t i = 0, o = 0; i < cmyk.size(); i += 4, o += 3) {
            const unsigned k = cmyk[i + 3];
            for (int c = 0; c < 3; ++c) out.pixels[o + c] = static_cast<std::uint8_t>(cmyk[i + c] * k / 255);
        }
    }
    return true;
}

// ---- GIF (first frame, on the logical screen) -----------------------------------------------

int gif_read_memory(GifFileType* gif, GifByteType* out, int count) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), reader->size - reader->pos);
    std::memcpy(out, reader->data + reader->pos, n);
    reader->pos += n;
    return static_cast<int>(n);
}

// Reads records up to the first image itself rather than slurping the file: a frame may declare
// a size of its own, far larger than the screen, and is checked before its pixels are allocated.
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
    std::vector<GifPixelType> raster;
    for (bool have_frame = false; !have_frame;) {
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
            raster.resize(std::size_t(desc.Width) * desc.Height);
            static constexpr int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
            for (int pass = 0; pass < (desc.Interlace ? 4 : 1); ++pass) {
                const int first = desc.Interlace ? offsets[pass] : 0, step = desc.Interlace ? steps[pass] : 1;
                for (int y = first; y < desc.Height; y += step) {
                    if (DGifGetLine(gif, raster.data() + std::size_t(y) * desc.Width, desc.Width) == GIF_ERROR) {
                        return std::nullopt;
                    }
                }
            }
            have_frame = true;
        }
    }
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* colors = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (colors == nullptr) return std::nullopt;

    // The first frame on the logical screen; what it does not cover stays transparent.
    Image image;
    image.width = static_cast<std::uint32_t>(gif->SWidth);
    image.height = static_cast<std::uint32_t>(gif->SHeight);
    image.channels = 4;
    image.pixels.assign(std::size_t{image.width} * image.height * 4, 0);
    for (int y = 0; y < desc.Height; ++y) {
        const long canvas_y = long{desc.Top} + y;
        if (canvas_y < 0 || canvas_y >= gif->SHeight) continue;
        for (int x = 0; x < desc.Width; ++x) {
            const long canvas_x = long{desc.Left} + x;
            if (canvas_x < 0 || canvas_x >= gif->SWidth) continue;
            const int index = raster[std::size_t(y) * desc.Width + x];
            if (index == transparent || index >= colors->ColorCount) continue;
            std::uint8_t* pixel = image.pixels.data() + (std::size_t(canvas_y) * image.width + canvas_x) * 4;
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
    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    if (TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0) != 1) {
        return std::nullopt;
    }
    Image image;
    image.width = width;
    image.height = height;
    image.channels = alpha ? 4 : 3;
    image.pixels.reserve(raster.size() * image.channels);
    for (const std::uint32_t abgr : raster) {
        image.pixels.push_back(static_cast<std::uint8_t>(TIFFGetR(abgr)));
        image.pixels.push_back(static_cast<std::uint8_t>(TIFFGetG(abgr)));
        image.pixels.push_back(static_cast<std::uint8_t>(TIFFGetB(abgr)));
        if (alpha) image.pixels.push_back(static_cast<std::uint8_t>(TIFFGetA(abgr)));
    }
    return image;
}

// ---- BMP ------------------------------------------------------------------------------------

std::optional<Image> decode_bmp(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    const int length = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) == 0 ||
        !size_allowed(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) {
        return std::nullopt;
    }
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 0);
    if (pixels == nullptr) return std::nullopt;
    Image image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.channels = channels;
    image.pixels.assign(pixels, pixels + std::size_t(width) * height * channels);
    stbi_image_free(pixels);
    return image;
}

}  // namespace

std::optional<Image> decode_image(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) {
        Image image;
        std::vector<png_bytep> rows;
        if (decode_png(bytes, image, rows)) return image;
        return std::nullopt;
    }
    if (starts_with(bytes, "\xFF\xD8\xFF")) {
        Image image;
        std::vector<std::uint8_t> cmyk;
        if (decode_jpeg(bytes, image, cmyk)) return image;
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

}  // namespace vandrelix::native
