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

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vandrelix::native {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Raster {
    std::uint32_t width = 0, height = 0;
    int color_type = -1, bit_depth = 0;
    Bytes pixels;
    bool operator==(const Raster&) const = default;
};

// ---- making pictures -------------------------------------------------------------------------

void png_to_vector(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

Bytes make_png(const Raster& r) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(png, &out, png_to_vector, nullptr);
    png_set_IHDR(png, info, r.width, r.height, r.bit_depth, r.color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = r.pixels.size() / r.height;
    for (std::uint32_t y = 0; y < r.height; ++y) png_write_row(png, r.pixels.data() + y * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes make_jpeg(std::uint32_t width, std::uint32_t height) {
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
    jpeg_start_compress(&c, TRUE);
    Bytes row(width * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width * 3; ++x) row[x] = static_cast<std::uint8_t>(x * 7 + y * 13);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

Raster decode_jpeg_rgb(const Bytes& bytes) {
    jpeg_decompress_struct d;
    jpeg_error_mgr errors;
    d.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    Raster r{d.output_width, d.output_height, PNG_COLOR_TYPE_RGB, 8, Bytes(d.output_width * d.output_height * 3)};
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
    return n;
}

// A 4 × 3 GIF whose index 0 is transparent.
Bytes make_gif() {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_to_vector, &error);
    GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colors);
    EGifPutScreenDesc(gif, 4, 3, 2, 0, map);
    GraphicsControlBlock control{};
    control.TransparentColor = 0;
    GifByteType extension[4];
    const size_t length = EGifGCBToExtension(&control, extension);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
    EGifPutImageDesc(gif, 0, 0, 4, 3, false, nullptr);
    GifPixelType pixels[12] = {1, 2, 3, 0, 3, 2, 1, 0, 0, 1, 1, 2};
    for (int y = 0; y < 3; ++y) EGifPutLine(gif, pixels + y * 4, 4);
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

Bytes make_tiff(const fs::path& path, std::uint32_t width, std::uint32_t height, const Bytes& rgb) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(rgb.data() + y * width * 3), y, 0);
    }
    TIFFClose(tiff);
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A 3 × 2 24-bit BMP: rows stored bottom-up, blue first, padded to four bytes.
Bytes make_bmp(const Bytes& rgb_top_down) {
    const std::uint32_t width = 3, height = 2, stride = 12, size = 54 + stride * height;
    Bytes out(size, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    out[26] = 1;
    out[28] = 24;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = rgb_top_down.data() + ((height - 1 - y) * width + x) * 3;
            std::uint8_t* q = out.data() + 54 + y * stride + x * 3;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    }
    return out;
}

// A PNG that is only a header declaring `width` × `height`, with a valid checksum.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    for (std::uint8_t b : {8, 6, 0, 0, 0}) out.push_back(b);
    const std::uint32_t crc = crc32(0, out.data() + 12, 17);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
    return out;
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
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        ADD_FAILURE() << "the stored picture is no readable PNG";
        return Raster{};
    }
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        auto* rd = static_cast<Reader*>(png_get_io_ptr(p));
        if (rd->pos + n > rd->bytes->size()) png_error(p, "short");
        std::memcpy(out, rd->bytes->data() + rd->pos, n);
        rd->pos += n;
    });
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    r.width = png_get_image_width(png, info);
    r.height = png_get_image_height(png, info);
    r.color_type = png_get_color_type(png, info);
    r.bit_depth = png_get_bit_depth(png, info);
    const std::size_t stride = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (std::uint32_t y = 0; y < r.height; ++y) r.pixels.insert(r.pixels.end(), rows[y], rows[y] + stride);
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
    const std::size_t start = xml.find(" " + name + "=\"", from);
    if (start == std::string::npos) return {};
    const std::size_t value = start + name.size() + 3;
    return xml.substr(value, xml.find('"', value) - value);
}

std::vector<StoredPicture> pictures_of(const fs::path& docx) {
    auto entries = unzip(docx);
    const std::string document(entries["word/document.xml"].begin(), entries["word/document.xml"].end());
    const std::string rels(entries["word/_rels/document.xml.rels"].begin(),
                           entries["word/_rels/document.xml.rels"].end());
    std::vector<StoredPicture> out;
    for (std::size_t at = document.find("<wp:extent"); at != std::string::npos;
         at = document.find("<wp:extent", at + 1)) {
        const std::string embed = attribute(document, document.find("<a:blip", at), "r:embed");
        const std::size_t relationship = rels.find("Id=\"" + embed + "\"");
        EXPECT_NE(relationship, std::string::npos) << embed;
        const std::string target = attribute(rels, relationship, "Target");
        out.push_back({embed, std::stoull(attribute(document, at, "cx")), std::stoull(attribute(document, at, "cy")),
                       read_png(entries["word/" + target])});
    }
    return out;
}

class DocxPictures : public ::testing::Test {
protected:
    fs::path folder = fs::temp_directory_path() / ("docx-pictures-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(folder); }
    void TearDown() override { fs::remove_all(folder); }

    std::string file(const std::string& name, const Bytes& bytes) {
        const fs::path path = folder / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
};

Bytes pattern(std::size_t n, int seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return out;
}

TEST_F(DocxPictures, EveryFormatIsStoredAsPngWithItsPixels) {
    const Raster rgb{100, 50, PNG_COLOR_TYPE_RGB, 8, pattern(100 * 50 * 3, 1)};
    const Raster rgba16{7, 5, PNG_COLOR_TYPE_RGB_ALPHA, 16, pattern(7 * 5 * 8, 2)};
    const Raster grey{9, 4, PNG_COLOR_TYPE_GRAY, 8, pattern(9 * 4, 3)};
    const Raster grey_alpha{3, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8, pattern(3 * 3 * 2, 4)};
    const Bytes jpeg = make_jpeg(16, 8);
    const Bytes tiff_rgb = pattern(5 * 3 * 3, 5);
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
        // a decoder reads content, not names
        {file("photo.png", jpeg), decode_jpeg_rgb(jpeg)},
        {file("anim.gif", make_gif()), gif_expected},
        {make_tiff(folder / "scan.tif", 5, 3, tiff_rgb).empty() ? "" : (folder / "scan.tif").string(),
         Raster{5, 3, PNG_COLOR_TYPE_RGB, 8, tiff_rgb}},
        {file("icon.bmp", make_bmp(bmp_rgb)), Raster{3, 2, PNG_COLOR_TYPE_RGB, 8, bmp_rgb}},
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
    const std::string wide = file("wide.png", make_png({460000, 1, PNG_COLOR_TYPE_GRAY, 8, Bytes(460000, 7)}));
    const std::string small = file("small.png", make_png({2, 2, PNG_COLOR_TYPE_GRAY, 8, Bytes(4, 9)}));
    ASSERT_TRUE(images_to_docx("", {wide, small}, folder / "one.docx"));
    ASSERT_TRUE(images_to_docx("", {small, folder / "missing.png", small}, folder / "two.docx"));
    const auto one = pictures_of(folder / "one.docx");
    const auto two = pictures_of(folder / "two.docx");
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(two.size(), 2u);
    // 460,000 × 9,525 does not fit in 32 bits
    EXPECT_EQ(one[0].cx, 4294967295u);
    EXPECT_EQ(one[0].cy, 9525u);
    const auto number = [](const StoredPicture& p) { return std::stoul(p.embed.substr(std::strlen("rIdImage"))); };
    EXPECT_EQ(number(one[1]), number(one[0]) + 1);
    // the missing file took no number
    EXPECT_EQ(number(two[0]), number(one[1]) + 1);
    EXPECT_EQ(number(two[1]), number(two[0]) + 1);
}

TEST_F(DocxPictures, UndecodableContentIsAFaultAndWritesNothing) {
    Bytes truncated_png = make_png({4, 4, PNG_COLOR_TYPE_GRAY, 8, Bytes(16, 1)});
    truncated_png.resize(40);
    const std::vector<std::pair<std::string, Bytes>> table{
        {"text", {'h', 'e', 'l', 'l', 'o'}},
        {"empty", {}},
        {"truncated png", truncated_png},
        // a few bytes declaring more pixels than memory holds
        {"huge png", png_header_only(20000, 20000)},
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

}  // namespace
}  // namespace vandrelix::native
