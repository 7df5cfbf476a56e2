// Writes the seed corpus of every fuzz target: make_seeds FOLDER fills FOLDER/<target>/ with a
// few small workbooks of each format (from the readers' test fixtures) and small pictures of each
// kind the decoding knows.
#include "sheet_fixtures.hpp"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <jpeglib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sheet_fixtures;
using Bytes = std::vector<unsigned char>;

// The bytes pass through a std::string built from the iterator range, so zero bytes inside a
// picture are kept and the length comes from the vector, not from a terminator.
void write_bytes(const fs::path& path, const Bytes& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// The same package with every part stored, so that mutations reach the parts' XML or records
// rather than only breaking the compressed stream.
void store_uncompressed(const fs::path& from, const fs::path& to) {
    int error = 0;
    zip_t* in = zip_open(from.c_str(), ZIP_RDONLY, &error);
    Parts parts;
    for (zip_int64_t i = 0; i < zip_get_num_entries(in, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(in, i, 0, &stat);
        // stat.size is the uncompressed size, so one buffer takes the whole part in a single read.
        std::string data(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(in, i, 0);
        zip_fread(file, data.data(), data.size());
        zip_fclose(file);
        // Names and contents are collected here because stat.name points into memory of the open
        // archive and is gone after zip_close(in).
        parts.emplace_back(stat.name, std::move(data));
    }
    zip_close(in);
    zip_t* out = zip_open(to.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : parts) {
        // libzip keeps only a pointer to the content (last argument 0) and reads it during
        // zip_close(out), so parts has to stay alive and unchanged until then. Entries are added
        // in the order they were read, which keeps a leading part such as an ods mimetype first.
        const zip_int64_t index = zip_file_add(out, name.c_str(), zip_source_buffer(out, content.data(), content.size(), 0), 0);
        // Without this call libzip would deflate the new entry when the archive is closed.
        zip_set_file_compression(out, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    zip_close(out);
}

void workbooks(const fs::path& folder) {
    // Cells are row, column, value. The first column mixes text, numbers, a boolean, an error and
    // a blank; row 5 has a cell only in column 1, so the first column has a gap there. Row 6 has
    // non-ASCII text with blanks and a tab around it, which shows whether white space survives.
    // The second sheet gives the readers something to pass over.
    const TestBook small{{{"Sheet1", {{0, 0, std::string("name")}, {1, 0, 42.5}, {2, 0, true},
                                      {3, 0, Error{"#N/A"}}, {4, 0, Blank{}}, {5, 1, std::string("right")},
                                      {6, 0, std::string("  山水 \t")}, {7, 0, -3.0}}},
                          {"Other", {{0, 0, std::string("second sheet")}}}}};
    const TestBook empty{{{"Empty", {}}}};
    for (const Format format : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods}) {
        const fs::path target = folder / extension(format);
        fs::create_directories(target);
        write_test_book(format, target / "small", small);
        write_test_book(format, target / "empty", empty);
        // An xls file is no zip package, so there are no parts to store.
        if (format != Format::Xls) {
            store_uncompressed(target / "small", target / "small-stored");
            store_uncompressed(target / "empty", target / "empty-stored");
        }
    }
}

// The io pointer is the vector handed to png_set_write_fn. libpng calls this once for each piece
// of output, so the bytes are appended.
void png_to_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

Bytes png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth, bool interlaced) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, png_to_bytes, nullptr);
    png_set_IHDR(png, info, width, height, bit_depth, color_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Four colours match the bit depth of 2 that the palette picture is made with, whose indexes
    // run from 0 to 3. The transparency table has one entry, so index 0 is fully transparent and
    // the others stay opaque. Both tables must be set before png_write_info, which writes them
    // out.
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
        png_set_PLTE(png, info, palette, 4);
        png_byte alpha[1] = {0};
        png_set_tRNS(png, info, alpha, 1, nullptr);
    }
    png_write_info(png, info);
    // Asking libpng for the row size covers depths below one byte: 6 grey pixels of 2 bits are 12
    // bits, hence 2 bytes.
    const std::size_t stride = png_get_rowbytes(png, info);
    Bytes row(stride);
    // Gives 7 for Adam7 and 1 otherwise. On each pass libpng wants every full row and picks out
    // the pixels of that pass itself, so the pattern depends on x and y only and repeats exactly.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < stride; ++x) row[x] = static_cast<unsigned char>(x * 7 + y * 3);
            png_write_row(png, row.data());
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes jpeg(std::uint32_t width, std::uint32_t height, J_COLOR_SPACE space, int components, bool progressive,
           bool arithmetic = false) {
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 libjpeg allocates the memory and grows it as needed; it
    // belongs to the caller, hence the std::free below.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    c.in_color_space = space;
    // The defaults are derived from in_color_space, so that is set first. They also reset the
    // coding options, so arith_code and the progressive script come after.
    jpeg_set_defaults(&c);
    c.arith_code = arithmetic;
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    Bytes row(std::size_t{width} * components);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<unsigned char>(x * 5 + y * 11);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // buffer and size hold their final values only after jpeg_finish_compress. Destroying the
    // compressor does not release this memory.
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// giflib takes a return value other than n as a failed write.
int gif_to_bytes(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<Bytes*>(gif->UserData)->insert(static_cast<Bytes*>(gif->UserData)->end(), data, data + n);
    return n;
}

// A 6 × 5 screen with a 4 × 3 frame at (1, 1), index 0 transparent.
Bytes gif(bool interlaced) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_to_bytes, &error);
    GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colors);
    EGifPutScreenDesc(gif, 6, 5, 2, 0, map);
    GraphicsControlBlock control{};
    control.TransparentColor = 0;
    GifByteType extension[4];
    // A graphics control extension applies to the image that follows it, so it goes out before the
    // image descriptor.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(EGifGCBToExtension(&control, extension)), extension);
    EGifPutImageDesc(gif, 1, 1, 4, 3, interlaced, nullptr);
    GifPixelType pixels[12] = {1, 2, 3, 0, 3, 2, 1, 0, 0, 1, 1, 2};
    // giflib writes lines in the order given and does not interlace them itself. The GIF passes
    // start at rows 0, 4, 2 and 1; with 3 rows the second pass is empty, which leaves 0, 2, 1.
    for (int y : interlaced ? std::vector{0, 2, 1} : std::vector{0, 1, 2}) EGifPutLine(gif, pixels + y * 4, 4);
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// 7 x 9 RGB(A), in strips of two rows or in tiles of 16 x 16.
void tiff(const fs::path& path, std::uint16_t compression, std::uint16_t orientation, bool alpha, bool tiled = false) {
    const std::uint32_t width = 7, height = 9;
    const std::uint16_t samples = alpha ? 4 : 3;
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    // Only the tag changes with the orientation. The rows are written in the same order
    // regardless, so turning the picture is left to the decoder.
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
    if (tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
    } else {
        // Nine rows make five strips, the last with a single row.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
    }
    if (alpha) {
        std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (tiled) {
        // One tile covers the whole 7 x 9 picture, but a tile is always encoded at full size: 16 x
        // 16 x 4 = 1024 bytes with alpha. What lies outside the picture is padding.
        Bytes tile(std::size_t{16} * 16 * samples);
        for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<unsigned char>(i * 9);
        TIFFWriteEncodedTile(tiff, 0, tile.data(), static_cast<tmsize_t>(tile.size()));
    } else {
        Bytes row(std::size_t{width} * samples);
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<unsigned char>(x * 9 + y);
            TIFFWriteScanline(tiff, row.data(), y, 0);
        }
    }
    TIFFClose(tiff);
}

// A 40 x 6 page of one bit per pixel, one black dot, in one strip of Group 4 fax.
void fax_tiff(const fs::path& path) {
    const std::uint32_t width = 40, height = 6;
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    Bytes row(width / 8, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        // The highest bit is the leftmost pixel, so 0x10 in byte 1 is pixel 8 + 3 = 11 of row 3. A
        // set bit is black under MINISWHITE.
        row[1] = y == 3 ? 0x10 : 0;
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
}

// A 24-bit or 8-bit (palette) BMP of 5 × 3, rows bottom up, padded to four bytes.
Bytes bmp(int bits) {
    const std::uint32_t width = 5, height = 3, palette = bits == 8 ? 256 * 4 : 0;
    // Rounds the row up to whole 32-bit words. At 24 bits: (120 + 31) / 32 * 4 = 16, that is 15
    // bytes and 1 of padding; at 8 bits the row is 8 bytes. Pixels start after the 14 + 40 header
    // bytes and the palette, at 54 or 1078.
    const std::uint32_t stride = (width * bits + 31) / 32 * 4, offset = 54 + palette;
    Bytes out(offset + stride * height, 0);
    // Stores the low n bytes of v in little-endian order, as BMP headers need.
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    put(2, static_cast<std::uint32_t>(out.size()), 4);
    put(10, offset, 4);
    put(14, 40, 4);
    put(18, width, 4);
    // A positive height means the rows run bottom up. Header fields not put here stay zero, among
    // them the compression, where zero means none.
    put(22, height, 4);
    put(26, 1, 2);
    put(28, static_cast<std::uint32_t>(bits), 2);
    for (std::uint32_t i = 0; i < palette; ++i) out[54 + i] = static_cast<unsigned char>(i);
    for (std::size_t i = offset; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 13);
    return out;
}

void pictures(const fs::path& folder) {
    fs::create_directories(folder);
    write_bytes(folder / "rgb.png", png(5, 4, PNG_COLOR_TYPE_RGB, 8, false));
    write_bytes(folder / "rgba16-interlaced.png", png(9, 7, PNG_COLOR_TYPE_RGB_ALPHA, 16, true));
    write_bytes(folder / "grey2.png", png(6, 3, PNG_COLOR_TYPE_GRAY, 2, false));
    write_bytes(folder / "palette-interlaced.png", png(10, 10, PNG_COLOR_TYPE_PALETTE, 2, true));
    write_bytes(folder / "grey-alpha.png", png(3, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false));
    write_bytes(folder / "rgb.jpg", jpeg(16, 8, JCS_RGB, 3, false));
    write_bytes(folder / "grey-progressive.jpg", jpeg(17, 9, JCS_GRAYSCALE, 1, true));
    write_bytes(folder / "cmyk.jpg", jpeg(8, 8, JCS_CMYK, 4, false));
    write_bytes(folder / "arithmetic.jpg", jpeg(16, 8, JCS_RGB, 3, false, true));
    write_bytes(folder / "arithmetic-progressive.jpg", jpeg(17, 9, JCS_RGB, 3, true, true));
    Bytes no_end_marker = jpeg(16, 16, JCS_RGB, 3, true);
    // Cuts off the two bytes of the end-of-image marker, FF D9, leaving the scan data whole.
    no_end_marker.resize(no_end_marker.size() - 2);
    write_bytes(folder / "no-end-marker.jpg", no_end_marker);
    write_bytes(folder / "frame.gif", gif(false));
    write_bytes(folder / "interlaced.gif", gif(true));
    tiff(folder / "strips.tif", COMPRESSION_NONE, ORIENTATION_TOPLEFT, false);
    tiff(folder / "deflate-up.tif", COMPRESSION_ADOBE_DEFLATE, ORIENTATION_BOTLEFT, true);
    tiff(folder / "lzw.tif", COMPRESSION_LZW, ORIENTATION_TOPLEFT, false);
    tiff(folder / "packbits.tif", COMPRESSION_PACKBITS, ORIENTATION_TOPLEFT, false);
    tiff(folder / "deflate-tiles.tif", COMPRESSION_ADOBE_DEFLATE, ORIENTATION_TOPLEFT, true, true);
    fax_tiff(folder / "fax.tif");
    write_bytes(folder / "rgb.bmp", bmp(24));
    write_bytes(folder / "palette.bmp", bmp(8));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    const fs::path folder = argv[1];
    workbooks(folder);
    pictures(folder / "picture");
    return 0;
}
