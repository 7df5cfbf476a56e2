/*
 * Turns a list of picture files and a text into a Word package. Each file is read whole, decoded
 * and re-encoded as PNG, and gets a number that ties its drawing in the document XML to a
 * relationship and to a media part in the archive; all three must agree. The XML parts and the
 * PNGs are then zipped into a memory buffer, through views that borrow from the caller's strings
 * and pictures. The output file is opened last, so a picture that fails to decode leaves an
 * existing file at that path untouched.
 */
#include "docx.hpp"

#include "image.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

namespace vandrelix::native {

namespace {

// 914,400 EMU to the inch at 96 pixels per inch.
constexpr std::uint64_t emu_per_pixel = 9525;

// One numbering for the whole process, so pictures of different documents never share a number.
std::atomic<std::uint32_t> next_picture_number{1};

struct Picture {
    std::uint32_t number;
    std::uint32_t width_emu;
    std::uint32_t height_emu;
    std::vector<std::uint8_t> png;
};

// The constant is 64 bits wide, so the product is too and cannot wrap before the clamp: 100 pixels
// give 952,500, and from 450,916 pixels on the result stays at 4,294,967,295.
std::uint32_t to_emu(std::uint32_t pixels) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pixels * emu_per_pixel, UINT32_MAX));
}

// None when the file cannot be opened or read; a folder opens but fails to read.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        // End of file. An empty file therefore yields an empty vector, not none, and goes on to
        // decode_image instead of being left out.
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

std::expected<Picture, DocxFailure> make_picture(const std::vector<std::uint8_t>& bytes) {
    // Taken before decoding, so a picture that fails uses up its number; numbers are unique in the
    // process, but a document's need not start at 1 or be consecutive.
    const std::uint32_t number = next_picture_number.fetch_add(1);
    const std::optional<Image> image = decode_image(bytes);
    if (!image) return std::unexpected(DocxFailure{DocxFailure::Kind::fault, "Should load image from memory."});
    std::optional<std::vector<std::uint8_t>> png = encode_png(*image);
    if (!png) return std::unexpected(DocxFailure{DocxFailure::Kind::fault, "Unable to write dynamic image"});
    return Picture{number, to_emu(image->width()), to_emu(image->height()), std::move(*png)};
}

// Text for a w:t element: the five entities, carriage returns dropped, and the characters XML 1.0
// forbids dropped too (tab, line feed aside), since one of them makes the whole document unreadable.
std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // This break leaves the switch, dropping the character. The cast matters: where
                // char is signed, UTF-8 bytes from 0x80 up would be negative and be dropped as
                // control characters.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') break;
                // U+FFFE and U+FFFF.
                if (static_cast<unsigned char>(c) == 0xEF && i + 2 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                    (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
                    // In UTF-8 the two are EF BF BE and EF BF BF, and masking the last bit matches
                    // both. Skipping 2 here and 1 in the loop header passes over all three bytes.
                    i += 2;
                    break;
                }
                out += c;
        }
    }
    return out;
}

// The r:embed value has to equal the relationship Id that document_rels writes for the same
// picture; the number also serves as the drawing's id, which should be unique within the document.
std::string picture_paragraph(const Picture& picture) {
    const std::string n = std::to_string(picture.number);
    const std::string cx = std::to_string(picture.width_emu);
    const std::string cy = std::to_string(picture.height_emu);
    return "<w:p><w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">"
           "<wp:extent cx=\"" + cx + "\" cy=\"" + cy + "\"/>"
           "<wp:docPr id=\"" + n + "\" name=\"Picture " + n + "\"/>"
           "<wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
           "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
           "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"" + n + "\" name=\"image" + n + ".png\"/><pic:cNvPicPr/></pic:nvPicPr>"
           "<pic:blipFill><a:blip r:embed=\"rIdImage" + n + "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
           "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" + cx + "\" cy=\"" + cy + "\"/></a:xfrm>"
           "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic>"
           "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
}

std::string document_xml(const std::vector<Picture>& pictures, const std::optional<std::string>& text) {
    std::string body;
    for (const Picture& picture : pictures) body += picture_paragraph(picture);
    // xml:space keeps leading and trailing blanks, which a reader may otherwise strip. A present
    // but empty text still gives a paragraph.
    if (text) body += "<w:p><w:r><w:t xml:space=\"preserve\">" + escape_text(*text) + "</w:t></w:r></w:p>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
           " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
           " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
           " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
           " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
           "<w:body>" + body + "</w:body></w:document>";
}

std::string document_rels(const std::vector<Picture>& pictures) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const Picture& picture : pictures) {
        const std::string n = std::to_string(picture.number);
        // The target is relative to the word folder: picture 7 is found at media/image7.png from
        // here and is stored as word/media/image7.png by images_to_docx.
        out += "<Relationship Id=\"rIdImage" + n +
               "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\""
               " Target=\"media/image" + n + ".png\"/>";
    }
    return out + "</Relationships>";
}

constexpr std::string_view content_types =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Default Extension=\"png\" ContentType=\"image/png\"/>"
    "<Override PartName=\"/word/document.xml\""
    " ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "</Types>";

constexpr std::string_view package_rels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\""
    " Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\""
    " Target=\"word/document.xml\"/></Relationships>";

// data only borrows its bytes, so their owner must stay alive and unchanged until the archive is
// closed. PNG parts go in uncompressed, being deflated already.
struct Entry {
    std::string name;
    std::string_view data;
    bool compress;
};

// The zip archive of `entries`, built in memory; the entries' data must outlive the call.
std::expected<std::vector<std::uint8_t>, std::string> zip_in_memory(const std::vector<Entry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) return std::unexpected(std::string(zip_error_strerror(&error)));
    struct Free {
        zip_source_t* source;
        ~Free() { zip_source_free(source); }
    } free_buffer{buffer};
    // The archive takes over one reference to the buffer and drops it in zip_close or zip_discard.
    // This second one keeps the buffer alive for reading the result afterwards, and free_buffer
    // releases it on return.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(message);
    }
    for (const Entry& entry : entries) {
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        const zip_int64_t index =
            source == nullptr ? -1 : zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0 ||
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                     entry.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
            // zip_file_add takes over the source only when it succeeds. After a later failure the
            // archive owns it, and freeing it here as well would be a double free.
            if (index < 0 && source != nullptr) zip_source_free(source);
            std::string message = zip_strerror(archive);
            zip_discard(archive);
            return std::unexpected(message);
        }
    }
    // The compression and writing happen here, not in the loop. A failed close leaves the archive
    // open, so it still has to be discarded.
    if (zip_close(archive) != 0) {
        std::string message = zip_strerror(archive);
        zip_discard(archive);
        return std::unexpected(message);
    }
    if (zip_source_open(buffer) != 0) return std::unexpected(std::string("cannot read the built package"));
    zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::vector<std::uint8_t> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
    const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    // size is negative when zip_source_tell fails; the vector was then made empty, and the failure
    // is reported here once the source is closed.
    if (size < 0 || read != size) return std::unexpected(std::string("cannot read the built package"));
    return bytes;
}

std::expected<void, DocxFailure> write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // Reads errno when called, so it has to run before any other call that may change errno.
    const auto io_failure = [&](const char* what) {
        return std::unexpected(DocxFailure{DocxFailure::Kind::io, std::string(what) + " '" + path + "': " +
                                                                      std::strerror(errno)});
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return io_failure("cannot create");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno; EIO gives the message a reason instead of a
            // stale one.
            if (n == 0) errno = EIO;
            auto failure = io_failure("cannot write");
            ::close(fd);
            return failure;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as part of
    // writing.
    if (::close(fd) != 0) return io_failure("cannot write");
    return {};
}

}  // namespace

std::expected<void, DocxFailure> images_to_docx(std::string_view text, std::vector<std::string> image_paths,
                                                const std::string& output_path) {
    std::vector<Picture> pictures;
    for (const std::string& path : image_paths) {
        const std::optional<std::vector<std::uint8_t>> bytes = read_whole_file(path);
        if (!bytes) continue;  // an unreadable file is left out and takes no picture number
        auto picture = make_picture(*bytes);
        // Unlike an unreadable file, one that is read but cannot be decoded or encoded ends the
        // whole call, before anything is written.
        if (!picture) return std::unexpected(picture.error());
        pictures.push_back(std::move(*picture));
    }
    std::optional<std::string> paragraph_text;
    // Line feeds are removed, not turned into breaks: "a\nb" becomes "ab". A text of line feeds
    // alone still gets an empty paragraph, while an empty text gets none.
    if (!text.empty()) {
        paragraph_text.emplace();
        std::remove_copy(text.begin(), text.end(), std::back_inserter(*paragraph_text), '\n');
    }

    const std::string document = document_xml(pictures, paragraph_text);
    const std::string rels = document_rels(pictures);
    std::vector<Entry> entries{{"[Content_Types].xml", content_types, true},
                               {"_rels/.rels", package_rels, true},
                               {"word/document.xml", document, true},
                               {"word/_rels/document.xml.rels", rels, true}};
    for (const Picture& picture : pictures) {
        entries.push_back({"word/media/image" + std::to_string(picture.number) + ".png",
                           std::string_view(reinterpret_cast<const char*>(picture.png.data()), picture.png.size()),
                           false});
    }
    auto package = zip_in_memory(entries);
    if (!package) return std::unexpected(DocxFailure{DocxFailure::Kind::io, package.error()});
    return write_file(output_path, *package);
}

}  // namespace vandrelix::native
