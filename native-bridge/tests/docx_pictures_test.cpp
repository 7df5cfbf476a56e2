// Pictures in a composed DOCX: decoded by content, stored as PNG with their pixels unchanged,
// sized in EMU, numbered across documents. Source pictures are made here with the same libraries
// the bridge decodes with; the stored PNGs are read back with libpng.
#include "docx.hpp"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <jpeglib.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vandrelix::native {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Pixels are packed top row first with no padding between rows, and 16-bit samples keep PNG's
// high-byte-first order. Equality is memberwise, so the same pixels under another colour type or
// depth do not match. The default colour type -1 is no PNG type, so the empty raster that
// `read_png` returns on failure equals no expected picture.
struct Raster {
    std::uint32_t width = 0, height = 0;
    int color_type = -1, bit_depth = 0;
    Bytes pixels;
    bool operator==(const Raster&) const = default;
};

// ---- making pictures -------------------------------------------------------------------------

Bytes pattern(std::size_t n, int seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return out;
}

void png_to_vector(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Needs a nonzero height and pixels that fill whole rows, since the row length is worked out from
// the two.
Bytes make_png(const Raster& r, bool interlaced = false) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error callbacks given, libpng reports a fault by jumping back here. A picture that
    // cannot be made is a broken test, so the process ends instead of returning half a file.
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(png, &out, png_to_vector, nullptr);
    png_set_IHDR(png, info, r.width, r.height, r.bit_depth, r.color_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // For the 100 × 50 RGB picture this is 15,000 / 50 = 300 bytes, so one formula serves each
    // colour type and depth used here.
    const std::size_t stride = r.pixels.size() / r.height;
    // Seven passes for Adam7, otherwise one. Full rows go in on each pass and libpng picks out the
    // pixels that belong to it, so the rows must be offered again from the top each time.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < r.height; ++y) png_write_row(png, r.pixels.data() + y * stride);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct JpegKind {
    bool progressive = false;
    bool arithmetic = false;  // arithmetic coding in place of Huffman codes
    bool flat = false;        // one grey all over, else a pattern with detail in every block
};

Bytes make_jpeg(std::uint32_t width, std::uint32_t height, JpegKind kind = {}) {
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    c.arith_code = kind.arithmetic;
    if (kind.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    Bytes row(width * 3, 128);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; !kind.flat && x < width * 3; ++x) row[x] = static_cast<std::uint8_t>(x * 7 + y * 13);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// JPEG loses detail, so the values fed to `make_jpeg` cannot serve as the expected pixels. This
// decodes the same bytes with libjpeg's default settings, and the comparison with the stored
// picture is exact.
Raster decode_jpeg_rgb(const Bytes& bytes) {
    jpeg_decompress_struct d;
    jpeg_error_mgr errors;
    d.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    jpeg_read_header(&d, TRUE);
    // Has to be set between reading the header, which picks a default, and starting the
    // decompression, which fixes the output format.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    // The output dimensions are read after `jpeg_start_decompress`, which settles them.
    Raster r{d.output_width, d.output_height, PNG_COLOR_TYPE_RGB, 8, Bytes(d.output_width * d.output_height * 3)};
    // `jpeg_read_scanlines` advances `output_scanline`, which both ends the loop and places the
    // next row.
    while (d.output_scanline < d.output_height) {
        JSAMPROW p = r.pixels.data() + d.output_scanline * d.output_width * 3;
        jpeg_read_scanlines(&d, &p, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return r;
}

int gif_to_vector(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    // giflib takes a count other than `n` for a failed write.
    return n;
}

// The first frame of a GIF: its place on the screen and its colour indexes, row by row.
struct GifFrame {
    int left = 0, top = 0, width = 4, height = 3;
    std::vector<GifPixelType> indexes = {1, 2, 3, 0, 3, 2, 1, 0, 0, 1, 1, 2};
};

// Index 0 is transparent; 1, 2 and 3 are red, green and blue.
constexpr GifColorType gif_colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Rows in the order an interlaced frame stores them: every 8th from 0, every 8th from 4, every
// 4th from 2, then the odd rows.
std::vector<int> gif_row_order(int height, bool interlaced) {
    std::vector<int> order;
    for (const auto& [first, step] : interlaced ? std::vector<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 4}, {1, 2}}
                                               : std::vector<std::pair<int, int>>{{0, 1}}) {
        for (int y = first; y < height; y += step) order.push_back(y);
    }
    return order;
}

Bytes make_gif(bool interlaced = false, int screen_width = 4, int screen_height = 3, const GifFrame& frame = {}) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_to_vector, &error);
    ColorMapObject* map = GifMakeMapObject(4, gif_colors);
    EGifPutScreenDesc(gif, screen_width, screen_height, 2, 0, map);
    GraphicsControlBlock control{};
    control.TransparentColor = 0;
    GifByteType extension[4];
    const size_t length = EGifGCBToExtension(&control, extension);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
    EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, interlaced, nullptr);
    std::vector<GifPixelType> line;
    for (int y : gif_row_order(frame.height, interlaced)) {
        line.assign(frame.indexes.begin() + y * frame.width, frame.indexes.begin() + (y + 1) * frame.width);
        EGifPutLine(gif, line.data(), frame.width);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// What a viewer shows of `frame` in a `width` × `height` picture whose top left corner lies at
// (left, top) of the screen: RGBA, transparent where the frame does not reach.
Raster gif_shown(const GifFrame& frame, std::uint32_t width, std::uint32_t height, int left = 0, int top = 0) {
    Raster r{width, height, PNG_COLOR_TYPE_RGB_ALPHA, 8, Bytes(std::size_t{width} * height * 4, 0)};
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            const int px = frame.left + x - left, py = frame.top + y - top;
            const int index = frame.indexes[y * frame.width + x];
            if (px < 0 || py < 0 || px >= int(width) || py >= int(height) || index == 0) continue;
            std::uint8_t* pixel = r.pixels.data() + (std::size_t(py) * width + px) * 4;
            pixel[0] = gif_colors[index].Red;
            pixel[1] = gif_colors[index].Green;
            pixel[2] = gif_colors[index].Blue;
            pixel[3] = 255;
        }
    }
    return r;
}

// `rgb` top down; stored in strips of `strip_rows` (0: one strip), bottom up when asked.
Bytes make_tiff(const fs::path& path, std::uint32_t width, std::uint32_t height, const Bytes& rgb,
                std::uint32_t strip_rows = 0, bool bottom_up = false, std::uint16_t compression = COMPRESSION_NONE) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, strip_rows == 0 ? height : strip_rows);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, bottom_up ? ORIENTATION_BOTLEFT : ORIENTATION_TOPLEFT);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t from = bottom_up ? height - 1 - y : y;
        TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(rgb.data() + from * width * 3), y, 0);
    }
    TIFFClose(tiff);
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A white page of one bit per pixel in one strip of `compression`.
Bytes make_page_tiff(const fs::path& path, std::uint32_t width, std::uint32_t height, std::uint16_t compression) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    Bytes row((width + 7) / 8, 0);
    for (std::uint32_t y = 0; y < height; ++y) TIFFWriteScanline(tiff, row.data(), y, 0);
    TIFFClose(tiff);
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A 3 × 2 24-bit BMP: rows stored bottom-up, blue first, padded to four bytes.
Bytes make_bmp(const Bytes& rgb_top_down) {
    // Three pixels take 9 bytes, padded to 12. The headers take 14 + 40 = 54 bytes, so the file is
    // 54 + 24 = 78 bytes long.
    const std::uint32_t width = 3, height = 2, stride = 12, size = 54 + stride * height;
    Bytes out(size, 0);
    // BMP fields are little-endian and this copies the host's byte order, so it relies on a
    // little-endian machine.
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    out[26] = 1;
    // 24 bits per pixel. Header fields not set here stay zero, among them the compression at byte
    // 30, where zero means none.
    out[28] = 24;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Stored row 0 is the picture's bottom row: for y = 0 and x = 0 the source starts at
            // (1 × 3 + 0) × 3 = 9.
            const std::uint8_t* p = rgb_top_down.data() + ((height - 1 - y) * width + x) * 3;
            std::uint8_t* q = out.data() + 54 + y * stride + x * 3;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    }
    return out;
}

// Writes a PNG chunk: big-endian length, kind, data, CRC. The length counts the data alone, while
// the CRC covers kind and data, which is why `start` is taken after the length. `kind` must have
// at least four characters.
void put_chunk(Bytes& out, const char* kind, const Bytes& data) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(data.size() >> shift));
    const std::size_t start = out.size();
    out.insert(out.end(), kind, kind + 4);
    out.insert(out.end(), data.begin(), data.end());
    const std::uint32_t crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
}

// An RGBA PNG declaring `width` × `height`; its image data, when given, is `idat` itself.
Bytes png_declaring(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth = 8,
                    std::optional<Bytes> idat = std::nullopt) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    for (std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    // After the depth come colour type 6, which is RGBA, and zeros for compression, filter and
    // interlace.
    for (std::uint8_t b : {bit_depth, std::uint8_t{6}, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}}) {
        header.push_back(b);
    }
    put_chunk(out, "IHDR", header);
    // Without image data the file ends right after its header chunk, at 8 + 25 = 33 bytes, so a
    // reader has nothing but the declared size to go by.
    if (!idat) return out;
    put_chunk(out, "IDAT", *idat);
    put_chunk(out, "IEND", {});
    return out;
}

// 74 bytes: a PNG declaring the largest size allowed whose data ends inside the first row.
Bytes png_ending_in_its_first_row(std::uint8_t bit_depth) {
    // One filter byte, then the samples of a row 16,384 pixels wide: 65,537 bytes at 8 bits,
    // 131,073 at 16.
    Bytes row(1 + std::size_t{16384} * 4 * bit_depth / 8, 0);
    Bytes packed(compressBound(static_cast<uLong>(row.size())));
    uLongf size = static_cast<uLongf>(packed.size());
    compress2(packed.data(), &size, row.data(), static_cast<uLong>(row.size()), 9);
    // The stream starts as valid zlib data and breaks off before it yields a full row. The total
    // is 8 for the signature, 25 for the header chunk, 12 + 17 for the data chunk and 12 for the
    // end chunk, which makes 74. Chunk CRCs are computed after the cut, so they still match.
    packed.resize(17);
    return png_declaring(16384, 16384, bit_depth, packed);
}

// 171 bytes: a CMYK JPEG declaring the largest size allowed whose scan holds no data. Baseline,
// or progressive (its first scan the DC coefficients); arithmetic-coded, it needs no Huffman
// tables (127 bytes).
Bytes jpeg_without_scan_data(bool progressive = false, bool arithmetic = false) {
    Bytes out = {0xFF, 0xD8};
    const auto segment = [&](std::uint8_t marker, const Bytes& body) {
        out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>((body.size() + 2) >> 8),
                               static_cast<std::uint8_t>(body.size() + 2)});
        out.insert(out.end(), body.begin(), body.end());
    };
    segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
    Bytes quantisation(65, 1);
    quantisation[0] = 0;
    segment(0xDB, quantisation);
    const std::uint8_t frame = progressive ? (arithmetic ? 0xCA : 0xC2) : (arithmetic ? 0xC9 : 0xC0);
    segment(frame, {8, 0x40, 0, 0x40, 0, 4, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 4, 0x11, 0});
    for (std::uint8_t table : arithmetic ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{0x00, 0x10}) {
        Bytes huffman(18, 0);
        huffman[0] = table;
        huffman[1] = 1;  // one code of length 1, for the symbol 0
        segment(0xC4, huffman);
    }
    segment(0xDA, {4, 1, 0, 2, 0, 3, 0, 4, 0, 0, std::uint8_t(progressive ? 0 : 63), 0});
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// A TIFF made by hand: 8-bit samples in strips of `rows_per_strip`, each strip's bytes given; all
// strips point at the first one's bytes when `shared`.
struct HandTiff {
    std::uint32_t width, height;
    std::uint16_t samples = 1;  // 1: min is black, 3: RGB
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint32_t rows_per_strip = 1;
    std::vector<Bytes> strips;
    bool shared = false;
};

Bytes tiff_by_hand(const HandTiff& t) {
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::uint32_t entries = 9, count = static_cast<std::uint32_t>(t.strips.size());
    // After the directory come the values that do not fit in an entry, then the strips.
    std::uint32_t next = 8 + 2 + entries * 12 + 4;
    const auto place = [&](std::uint32_t bytes) {
        const std::uint32_t at = next;
        next += bytes;
        return at;
    };
    const std::uint32_t bits_at = t.samples > 2 ? place(2 * t.samples) : 0;
    const std::uint32_t offsets_at = count > 1 ? place(4 * count) : 0;
    const std::uint32_t counts_at = count > 1 ? place(4 * count) : 0;
    std::vector<std::uint32_t> offsets;
    for (const Bytes& strip : t.strips) {
        offsets.push_back(t.shared && !offsets.empty() ? offsets[0] : place(static_cast<std::uint32_t>(strip.size())));
    }

    put(entries, 2);
    const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t n, std::uint32_t value) {
        put(tag, 2), put(type, 2), put(n, 4), put(value, 4);
    };
    entry(256, 4, 1, t.width);                                        // ImageWidth
    entry(257, 4, 1, t.height);                                       // ImageLength
    entry(258, 3, t.samples, t.samples > 2 ? bits_at : 8);            // BitsPerSample
    entry(259, 3, 1, t.compression);                                  // Compression
    entry(262, 3, 1, t.samples == 3 ? 2 : 1);                         // Photometric
    entry(273, 4, count, count > 1 ? offsets_at : offsets[0]);        // StripOffsets
    entry(277, 3, 1, t.samples);                                      // SamplesPerPixel
    entry(278, 4, 1, t.rows_per_strip);                               // RowsPerStrip
    entry(279, 4, count, count > 1 ? counts_at : std::uint32_t(t.strips[0].size()));  // StripByteCounts
    put(0, 4);
    for (std::uint16_t i = 0; bits_at != 0 && i < t.samples; ++i) put(8, 2);
    for (std::uint32_t i = 0; count > 1 && i < count; ++i) put(offsets[i], 4);
    for (std::uint32_t i = 0; count > 1 && i < count; ++i) put(static_cast<std::uint32_t>(t.strips[i].size()), 4);
    for (std::size_t i = 0; i < t.strips.size(); ++i) {
        if (!t.shared || i == 0) out.insert(out.end(), t.strips[i].begin(), t.strips[i].end());
    }
    return out;
}

// A grey TIFF of one row per strip, every strip the same `width` bytes of the file.
Bytes tiff_of_one_shared_strip(std::uint32_t width, std::uint32_t height) {
    Bytes row(width);
    for (std::uint32_t i = 0; i < width; ++i) row[i] = static_cast<std::uint8_t>(i);
    return tiff_by_hand({.width = width, .height = height, .strips = std::vector<Bytes>(height, row), .shared = true});
}

// A deflated RGB TIFF declaring the largest size allowed in `count` strips of a few bogus bytes
// each: 172 bytes for one strip, 192 for two, 312 for eight.
Bytes tiff_of_bogus_strips(std::uint32_t count) {
    const std::uint32_t data = count == 1 ? 44 : count == 2 ? 24 : 15;
    std::vector<Bytes> strips;
    for (std::uint32_t i = 0; i < count; ++i) strips.push_back(pattern(data, static_cast<int>(i)));
    return tiff_by_hand({.width = 16384, .height = 16384, .samples = 3, .compression = COMPRESSION_ADOBE_DEFLATE,
                         .rows_per_strip = 16384 / count, .strips = strips});
}

// ---- reading the document back ----------------------------------------------------------------

Raster read_png(const Bytes& bytes) {
    struct Reader {
        const Bytes* bytes;
        std::size_t pos = 0;
    } reader{&bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Raster r;
    // Errors from libpng land here, including the one the read callback raises when the data runs
    // out. The test is marked as failed but goes on, with a raster that matches nothing.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        ADD_FAILURE() << "the stored picture is no readable PNG";
        return Raster{};
    }
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        auto* rd = static_cast<Reader*>(png_get_io_ptr(p));
        // `png_error` does not return, so the copy below never reads past the end.
        if (rd->pos + n > rd->bytes->size()) png_error(p, "short");
        std::memcpy(out, rd->bytes->data() + rd->pos, n);
        rd->pos += n;
    });
    // The identity transform leaves samples as stored. A picture saved with another depth or
    // colour type thus shows up as a mismatch instead of being converted away.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    r.width = png_get_image_width(png, info);
    r.height = png_get_image_height(png, info);
    r.color_type = png_get_color_type(png, info);
    r.bit_depth = png_get_bit_depth(png, info);
    const std::size_t stride = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (std::uint32_t y = 0; y < r.height; ++y) r.pixels.insert(r.pixels.end(), rows[y], rows[y] + stride);
    // Frees the rows too, since they belong to `info`; the pixels were copied out before.
    png_destroy_read_struct(&png, &info, nullptr);
    return r;
}

struct StoredPicture {
    std::string embed;
    std::uint64_t cx, cy;
    Raster raster;
};

std::map<std::string, Bytes> unzip(const fs::path& path) {
    std::map<std::string, Bytes> entries;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        ADD_FAILURE() << "no zip: " << path;
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, i, 0, &stat);
        // The size recorded in the archive is the uncompressed one, so a single read fills the
        // buffer.
        Bytes data(stat.size);
        zip_file_t* file = zip_fopen_index(archive, i, 0);
        zip_fread(file, data.data(), data.size());
        zip_fclose(file);
        entries[stat.name] = std::move(data);
    }
    zip_close(archive);
    return entries;
}

// The text of attribute `name` in the first element at or after `from`.
std::string attribute(const std::string& xml, std::size_t from, const std::string& name) {
    // The leading space keeps a longer name with the same ending from matching. The search does
    // not stop at the end of an element, so an attribute missing from one is taken from a later
    // one; the result is empty if none follows.
    const std::size_t start = xml.find(" " + name + "=\"", from);
    if (start == std::string::npos) return {};
    // Skips the space, the name, the equals sign and the quote: for `cx` that is 2 + 3 = 5
    // characters.
    const std::size_t value = start + name.size() + 3;
    return xml.substr(value, xml.find('"', value) - value);
}

// Follows each picture as a reader of the document would: extent, then the next blip's
// relationship id, then the target in the relationships part, then the PNG itself. The result is
// in document order, which lets tests compare it by index with the paths they passed in.
std::vector<StoredPicture> pictures_of(const fs::path& docx) {
    auto entries = unzip(docx);
    // Indexing the map adds an empty entry for a missing part, so a file without a document yields
    // no pictures and the callers' size checks fail.
    const std::string document(entries["word/document.xml"].begin(), entries["word/document.xml"].end());
    const std::string rels(entries["word/_rels/document.xml.rels"].begin(),
                           entries["word/_rels/document.xml.rels"].end());
    std::vector<StoredPicture> out;
    for (std::size_t at = document.find("<wp:extent"); at != std::string::npos;
         at = document.find("<wp:extent", at + 1)) {
        const std::string embed = attribute(document, document.find("<a:blip", at), "r:embed");
        const std::size_t relationship = rels.find("Id=\"" + embed + "\"");
        // The test continues after a failure here: the target comes out empty, no such entry
        // exists, and `read_png` reports a second failure.
        EXPECT_NE(relationship, std::string::npos) << embed;
        const std::string target = attribute(rels, relationship, "Target");
        out.push_back({embed, std::stoull(attribute(document, at, "cx")), std::stoull(attribute(document, at, "cy")),
                       read_png(entries["word/" + target])});
    }
    return out;
}

// The highest resident size the process has reached so far, in KiB on Linux. It never goes down,
// even after memory is freed.
long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class DocxPictures : public ::testing::Test {
protected:
    // Process id and test name keep test processes that run at the same time out of each other's
    // folders.
    fs::path folder = fs::temp_directory_path() / ("docx-pictures-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(folder); }
    void TearDown() override { fs::remove_all(folder); }

    std::string file(const std::string& name, const Bytes& bytes) {
        const fs::path path = folder / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

    // Composes the picture at `path` alone: it must be stored as `expected`, sized from it.
    void expect_written_as(const std::string& path, const Raster& expected) {
        const auto composed = images_to_docx("", {path}, folder / "one.docx");
        ASSERT_TRUE(composed) << composed.error().message;
        const auto stored = pictures_of(folder / "one.docx");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_TRUE(stored[0].raster == expected)
            << stored[0].raster.width << " x " << stored[0].raster.height << " stored";
        EXPECT_EQ(stored[0].cx, expected.width * 9525ull);
        EXPECT_EQ(stored[0].cy, expected.height * 9525ull);
    }

    // Each picture of the table alone is undecodable, and composing it has grown the process's
    // peak resident memory by less than 64 MiB: a few blocks of rows at most.
    void expect_refused_cheaply(const std::vector<std::pair<std::string, Bytes>>& table) {
        for (const auto& [name, bytes] : table) {
            SCOPED_TRACE(name);
            const long before = peak_resident_kib();
            const auto composed = images_to_docx("", {file(name, bytes)}, folder / "out.docx");
            ASSERT_FALSE(composed);
            EXPECT_EQ(composed.error().kind, DocxFailure::Kind::fault);
            EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
        }
    }
};

TEST_F(DocxPictures, EveryFormatIsStoredAsPngWithItsPixels) {
    const Raster rgb{100, 50, PNG_COLOR_TYPE_RGB, 8, pattern(100 * 50 * 3, 1)};
    const Raster rgba16{7, 5, PNG_COLOR_TYPE_RGB_ALPHA, 16, pattern(7 * 5 * 8, 2)};
    const Raster grey{9, 4, PNG_COLOR_TYPE_GRAY, 8, pattern(9 * 4, 3)};
    const Raster grey_alpha{3, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8, pattern(3 * 3 * 2, 4)};
    const Bytes jpeg = make_jpeg(16, 8);
    const Bytes progressive = make_jpeg(40, 24, {.progressive = true});
    const Bytes tiff_rgb = pattern(5 * 3 * 3, 5);
    // tall enough for several blocks of strips, read from either end
    const Bytes tall_rgb = pattern(300 * 2000 * 3, 8);
    const Raster interlaced{13, 11, PNG_COLOR_TYPE_RGB_ALPHA, 16, pattern(13 * 11 * 8, 7)};
    const Bytes bmp_rgb = pattern(3 * 2 * 3, 6);
    const Raster gif_expected{4, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8, {
        255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0,
        0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0,
        0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255}};

    const std::vector<std::pair<std::string, Raster>> table{
        {file("rgb.png", make_png(rgb)), rgb},
        {file("rgba16.png", make_png(rgba16)), rgba16},
        {file("grey.png", make_png(grey)), grey},
        {file("grey-alpha.png", make_png(grey_alpha)), grey_alpha},
        {file("interlaced.png", make_png(interlaced, true)), interlaced},
        // a decoder reads content, not names
        {file("photo.png", jpeg), decode_jpeg_rgb(jpeg)},
        {file("progressive.jpg", progressive), decode_jpeg_rgb(progressive)},
        {file("anim.gif", make_gif()), gif_expected},
        {file("interlaced.gif", make_gif(true)), gif_expected},
        // a screen whose pixels around the frame no data pays for, past any budget: the frame alone
        {file("framed.gif", make_gif(false, 16384, 16384, {.left = 9, .top = 5})), gif_expected},
        {make_tiff(folder / "scan.tif", 5, 3, tiff_rgb).empty() ? "" : (folder / "scan.tif").string(),
         Raster{5, 3, PNG_COLOR_TYPE_RGB, 8, tiff_rgb}},
        {file("icon.bmp", make_bmp(bmp_rgb)), Raster{3, 2, PNG_COLOR_TYPE_RGB, 8, bmp_rgb}},
        {(make_tiff(folder / "strips.tif", 300, 2000, tall_rgb, 7), (folder / "strips.tif").string()),
         Raster{300, 2000, PNG_COLOR_TYPE_RGB, 8, tall_rgb}},
        {(make_tiff(folder / "up.tif", 300, 2000, tall_rgb, 7, true), (folder / "up.tif").string()),
         Raster{300, 2000, PNG_COLOR_TYPE_RGB, 8, tall_rgb}},
    };
    std::vector<std::string> paths;
    for (const auto& [path, _] : table) paths.push_back(path);
    ASSERT_TRUE(images_to_docx("", paths, folder / "all.docx"));

    const auto stored = pictures_of(folder / "all.docx");
    ASSERT_EQ(stored.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].first);
        EXPECT_TRUE(stored[i].raster == table[i].second);
        EXPECT_EQ(stored[i].cx, table[i].second.width * 9525ull);
        EXPECT_EQ(stored[i].cy, table[i].second.height * 9525ull);
    }
    EXPECT_EQ(stored[0].cx, 952500u);
    EXPECT_EQ(stored[0].cy, 476250u);
}

TEST_F(DocxPictures, NumbersAreUniqueAcrossDocumentsAndTheExtentIsClamped) {
    // At 9,525 EMU per pixel the widest picture that fits in 32 bits has 450,915 pixels; this one
    // is just past that.
    const std::string wide = file("wide.png", make_png({460000, 1, PNG_COLOR_TYPE_GRAY, 8, Bytes(460000, 7)}));
    const std::string small = file("small.png", make_png({2, 2, PNG_COLOR_TYPE_GRAY, 8, Bytes(4, 9)}));
    ASSERT_TRUE(images_to_docx("", {wide, small}, folder / "one.docx"));
    // A path that does not exist is skipped and the call still succeeds, unlike a file whose
    // content cannot be decoded.
    ASSERT_TRUE(images_to_docx("", {small, folder / "missing.png", small}, folder / "two.docx"));
    const auto one = pictures_of(folder / "one.docx");
    const auto two = pictures_of(folder / "two.docx");
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(two.size(), 2u);
    // 460,000 × 9,525 does not fit in 32 bits
    EXPECT_EQ(one[0].cx, 4294967295u);
    EXPECT_EQ(one[0].cy, 9525u);
    // Numbers are compared with each other and not with fixed values, because the count runs on
    // across documents in a process.
    const auto number = [](const StoredPicture& p) { return std::stoul(p.embed.substr(std::strlen("rIdImage"))); };
    EXPECT_EQ(number(one[1]), number(one[0]) + 1);
    // the missing file took no number
    EXPECT_EQ(number(two[0]), number(one[1]) + 1);
    EXPECT_EQ(number(two[1]), number(two[0]) + 1);
}

TEST_F(DocxPictures, UndecodableContentIsAFaultAndWritesNothing) {
    Bytes truncated_png = make_png({4, 4, PNG_COLOR_TYPE_GRAY, 8, Bytes(16, 1)});
    truncated_png.resize(40);
    // Each of these ends before its last row: libjpeg would fill the rest with grey, stb_image
    // with black, libtiff would leave it blank.
    const auto cut_jpeg = [](JpegKind kind) {
        Bytes jpeg = make_jpeg(64, 64, kind);
        jpeg.resize(jpeg.size() * 2 / 3);
        return jpeg;
    };
    Bytes short_interlaced = make_png({64, 64, PNG_COLOR_TYPE_GRAY, 8, pattern(64 * 64, 9)}, true);
    short_interlaced.resize(short_interlaced.size() - 30);
    Bytes short_gif = make_gif();
    short_gif.resize(short_gif.size() - 6);
    Bytes short_bmp = make_bmp(pattern(3 * 2 * 3, 6));
    short_bmp.resize(short_bmp.size() - 4);
    // strips that share their bytes stand for a picture the file does not hold
    const Bytes shared_strips = tiff_of_one_shared_strip(4096, 2048);
    // stb_image took a compression it does not know for none: 45 bytes declaring 667,904 × 260
    // cost 286 MB
    Bytes unknown_bmp = make_bmp(pattern(3 * 2 * 3, 6));
    unknown_bmp[30] = 1;
    unknown_bmp[33] = 0xa4;
    Bytes short_tiff = make_tiff(folder / "short.tif", 300, 2000, pattern(300 * 2000 * 3, 8), 7);
    short_tiff.resize(short_tiff.size() / 2);
    const std::vector<std::pair<std::string, Bytes>> table{
        {"text", {'h', 'e', 'l', 'l', 'o'}},
        {"empty", {}},
        {"truncated png", truncated_png},
        // a few bytes declaring more pixels than memory holds
        {"huge png", png_declaring(20000, 20000)},
        {"png declaring the cap", png_ending_in_its_first_row(8)},
        {"16-bit png declaring the cap", png_ending_in_its_first_row(16)},
        {"jpeg without scan data", jpeg_without_scan_data()},
        {"progressive jpeg without scan data", jpeg_without_scan_data(true)},
        {"short jpeg", cut_jpeg({})},
        {"short progressive jpeg", cut_jpeg({.progressive = true})},
        // an arithmetic decoder reads zeros past the data without a word: only where the data
        // ended shows the rows missing
        {"short arithmetic jpeg", cut_jpeg({.arithmetic = true})},
        {"short arithmetic progressive jpeg", cut_jpeg({.progressive = true, .arithmetic = true})},
        {"short interlaced png", short_interlaced},
        {"short gif", short_gif},
        {"short bmp", short_bmp},
        {"bmp of an unknown compression", unknown_bmp},
        {"tiff whose strips share their bytes", shared_strips},
        {"short tiff", short_tiff},
        {"huge gif", {'G', 'I', 'F', '8', '9', 'a', 0xff, 0xff, 0xff, 0xff, 0, 0, 0}},
        // a 2 × 2 screen whose frame declares 65,535 × 65,535
        {"huge gif frame", {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                            0x2c, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 2, 2, 0x4c, 0x01, 0, 0x3b}},
    };
    for (const auto& [name, bytes] : table) {
        SCOPED_TRACE(name);
        const fs::path out = folder / "out.docx";
        const auto composed = images_to_docx("text", {file("picture", bytes)}, out);
        ASSERT_FALSE(composed);
        EXPECT_EQ(composed.error().kind, DocxFailure::Kind::fault);
        EXPECT_EQ(composed.error().message, "Should load image from memory.");
        EXPECT_FALSE(fs::exists(out));
    }
}

// The decoders used to allocate and clear every declared pixel before the first row: 1 GiB for
// the 74-byte PNG, 2 GiB at 16 bits, and the JPEGs were then decoded whole as grey pictures.
TEST_F(DocxPictures, APictureThatEndsEarlyCostsNoMoreThanItsData) {
    const std::vector<std::pair<std::string, Bytes>> table{
        {"png", png_ending_in_its_first_row(8)},
        {"png16", png_ending_in_its_first_row(16)},
        {"jpeg", jpeg_without_scan_data()},
        // libjpeg allocates a buffer of coefficients for the whole picture before the first scan
        {"progressive jpeg", jpeg_without_scan_data(true)},
        {"arithmetic-coded progressive jpeg", jpeg_without_scan_data(true, true)},
    };
    EXPECT_EQ(table[0].second.size(), 74u);
    EXPECT_EQ(table[2].second.size(), 171u);
    expect_refused_cheaply(table);
}

// libtiff allocates and clears a strip's decoded size before it reads the strip, and the raster
// of the strips read at once was cleared before that: 1,797 MiB for the one strip of 172 bytes,
// 901 MiB for two strips in 192 bytes, 229 MiB for eight in 312.
TEST_F(DocxPictures, AStripCostsNoMoreThanItsBytesCanHold) {
    const std::vector<std::pair<std::string, Bytes>> table{
        {"one strip", tiff_of_bogus_strips(1)},
        {"two strips", tiff_of_bogus_strips(2)},
        {"eight strips", tiff_of_bogus_strips(8)},
    };
    EXPECT_EQ(table[0].second.size(), 172u);
    EXPECT_EQ(table[1].second.size(), 192u);
    EXPECT_EQ(table[2].second.size(), 312u);
    expect_refused_cheaply(table);
}

// Strips as compressed as their codec allows are still read: one colour all over, in one strip.
TEST_F(DocxPictures, AFlatTiffIsReadWhateverItsCodec) {
    const Bytes grey(std::size_t{1024} * 1024 * 3, 200);
    for (const auto& [name, codec] : {std::pair{"deflate", COMPRESSION_ADOBE_DEFLATE}, {"lzw", COMPRESSION_LZW},
                                      {"packbits", COMPRESSION_PACKBITS}}) {
        SCOPED_TRACE(name);
        make_tiff(folder / name, 1024, 1024, grey, 0, false, codec);
        expect_written_as(folder / name, Raster{1024, 1024, PNG_COLOR_TYPE_RGB, 8, grey});
    }
    // a bit a row: 40,000 bytes for each stored byte, more than any byte codec packs
    const Bytes page = make_page_tiff(folder / "fax", 40000, 200, COMPRESSION_CCITTFAX4);
    EXPECT_LT(page.size(), 1000u);
    const Raster white{40000, 200, PNG_COLOR_TYPE_RGB, 8, Bytes(std::size_t{40000} * 200 * 3, 255)};
    expect_written_as(folder / "fax", white);
}

// libjpeg warns that the data ended when only the end-of-image marker is missing, though every
// row was read: such a photo is written whole.
TEST_F(DocxPictures, AJpegMissingOnlyItsEndMarkerIsWrittenWhole) {
    for (const auto& [name, kind] : {std::pair<std::string, JpegKind>{"baseline", {}},
                                     {"progressive", {.progressive = true}},
                                     {"arithmetic", {.arithmetic = true}},
                                     {"arithmetic progressive", {.progressive = true, .arithmetic = true}}}) {
        SCOPED_TRACE(name);
        Bytes jpeg = make_jpeg(200, 120, kind);
        const Raster whole = decode_jpeg_rgb(jpeg);
        ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        ASSERT_EQ(jpeg.back(), 0xD9);
        jpeg.resize(jpeg.size() - 2);
        expect_written_as(file(name, jpeg), whole);
    }
}

// Arithmetic coding spends far less than a bit on each block of a flat picture: a few hundred
// bytes stand for these 4000 x 3000 pixels, whose coefficients a progressive file keeps whole
// (36 MB).
TEST_F(DocxPictures, AFlatArithmeticCodedProgressiveJpegIsWritten) {
    const Bytes jpeg = make_jpeg(4000, 3000, {.progressive = true, .arithmetic = true, .flat = true});
    EXPECT_LT(jpeg.size(), 400u);
    expect_written_as(file("flat.jpg", jpeg), decode_jpeg_rgb(jpeg));
    if (HasFatalFailure()) return;
    EXPECT_EQ(pictures_of(folder / "one.docx").at(0).cx, 38100000u);
    EXPECT_EQ(pictures_of(folder / "one.docx").at(0).cy, 28575000u);
}

// What viewers show: the logical screen, the first frame in its place, the rest transparent.
TEST_F(DocxPictures, AGifIsItsScreenWithTheFrameInPlace) {
    GifFrame frame{.left = 50, .top = 50, .width = 100, .height = 100};
    frame.indexes = pattern(100 * 100, 5);
    for (auto& index : frame.indexes) index %= 4;
    GifFrame overhanging = frame;
    overhanging.left = 350;
    overhanging.top = 250;
    const GifFrame small{.left = 2000, .top = 1000};
    const std::vector<std::tuple<std::string, Bytes, Raster>> table{
        {"screen", make_gif(false, 400, 300, frame), gif_shown(frame, 400, 300)},
        {"interlaced", make_gif(true, 400, 300, frame), gif_shown(frame, 400, 300)},
        {"overhanging", make_gif(false, 400, 300, overhanging), gif_shown(overhanging, 400, 300)},
        // within the budget of transparent pixels a screen may add to its frame
        {"wide margin", make_gif(false, 2048, 2048, small), gif_shown(small, 2048, 2048)},
        // one row more: the frame alone
        {"past the budget", make_gif(false, 2048, 2049, small), gif_shown(small, 4, 3, 2000, 1000)},
    };
    for (const auto& [name, bytes, shown] : table) {
        SCOPED_TRACE(name);
        expect_written_as(file(name, bytes), shown);
    }
    ASSERT_TRUE(images_to_docx("", {folder / "screen"}, folder / "one.docx"));
    EXPECT_EQ(pictures_of(folder / "one.docx").at(0).cx, 3810000u);
    EXPECT_EQ(pictures_of(folder / "one.docx").at(0).cy, 2857500u);
}

// A few bytes may declare a screen of millions of pixels around a frame of twelve.
TEST_F(DocxPictures, AScreenPastTheBudgetCostsNoMoreThanItsFrame) {
    const GifFrame frame{.left = 7000, .top = 6000};
    const Bytes gif = make_gif(false, 14854, 12890, frame);
    EXPECT_LT(gif.size(), 64u);
    const long before = peak_resident_kib();
    expect_written_as(file("huge-screen.gif", gif), gif_shown(frame, 4, 3, 7000, 6000));
    EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
}

}  // namespace
}  // namespace vandrelix::native
