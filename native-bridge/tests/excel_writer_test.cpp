// The streaming spreadsheet writer on its own, without a JVM: the cells a saved workbook holds,
// read back from the package's XML, and how a save treats the file it replaces.
#include "excel_writer.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vandrelix::native {
namespace {

namespace fs = std::filesystem;

class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/excel-writer-test-XXXXXX";
        if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    ~Scratch() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs one writer to its end: the headers, one batch of `rows`, the finish signal. The answer is
// what the writer printed on standard error.
std::string write_book(const fs::path& path, const std::vector<std::string>& headers,
                       const std::vector<std::vector<std::string>>& rows, WriterPlaces places = {}) {
    ::testing::internal::CaptureStderr();
    const std::uint64_t handle = open_excel_writer(path, "Sheet", headers, std::move(places));
    RowBatch batch;
    for (const auto& row : rows) {
        batch.add_row();
        for (const std::string& cell : row) batch.add_cell(cell);
    }
    send_batch(*find_excel_writer(handle), std::move(batch));
    close_excel_writer(handle);
    return ::testing::internal::GetCapturedStderr();
}

std::optional<std::string> zip_entry(zip_t* zip, const char* name) {
    zip_stat_t stat;
    zip_file_t* file = zip_fopen(zip, name, 0);
    if (file == nullptr || zip_stat(zip, name, 0, &stat) != 0) return std::nullopt;
    std::string bytes(stat.size, '\0');
    const zip_int64_t n = zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    if (n != static_cast<zip_int64_t>(bytes.size())) return std::nullopt;
    return bytes;
}

// The text between the first `open` at or after `from` and the `close` after it; advances `from`.
std::optional<std::string> between(const std::string& xml, std::size_t& from, std::string_view open,
                                   std::string_view close) {
    const std::size_t start = xml.find(open, from);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = xml.find(close, start + open.size());
    if (end == std::string::npos) return std::nullopt;
    from = end + close.size();
    return xml.substr(start + open.size(), end - start - open.size());
}

// {cell reference: text} of the only sheet; a cell without a shared string reads as empty. Plain
// string search: the writer's XML holds no markup of other kinds, and texts of 200,000 bytes
// are past what a regular expression of the standard library takes.
std::map<std::string, std::string> text_cells(const fs::path& book) {
    int error = 0;
    zip_t* zip = zip_open(book.c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr) {
        ADD_FAILURE() << book << " is no zip (libzip error " << error << ")";
        return {};
    }
    const std::string sheet = zip_entry(zip, "xl/worksheets/sheet1.xml").value_or("");
    const std::string shared = zip_entry(zip, "xl/sharedStrings.xml").value_or("");
    zip_close(zip);

    std::vector<std::string> strings;
    for (std::size_t at = 0; auto item = between(shared, at, "<si>", "</si>");) {
        std::size_t inner = 0;
        between(*item, inner, "<t", ">");
        strings.push_back(item->substr(inner, item->rfind("</t>") - inner));
    }
    std::map<std::string, std::string> cells;
    for (std::size_t at = 0; auto cell = between(sheet, at, "<c r=\"", "</c>");) {
        const std::string reference = cell->substr(0, cell->find('"'));
        std::size_t value_at = 0;
        const auto value = between(*cell, value_at, "<v>", "</v>");
        cells[reference] = value ? strings.at(std::stoul(*value)) : "";
    }
    return cells;
}

std::string text_of(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text.append(piece);
    return text;
}

// ---- the length of a cell's text ----------------------------------------------------------

// A cell holds up to 32,767 characters, each code point one, U+0000 like any other; a longer text
// is dropped and the rest of the sheet is still written.
TEST(ExcelWriterText, EveryCharacterCountsOnceTowardTheCellLimit) {
    struct Case {
        const char* what;
        std::string text;
        const char* stored;  // the text as the package holds it, or null when the cell is dropped
    };
    const std::string nul(1, '\0');
    const std::vector<Case> cases = {
        {"ordinary text at the limit", text_of("a", 32767), ""},
        {"ordinary text past it", text_of("a", 32768), nullptr},
        {"one U+0000 at the limit", text_of("a", 32766) + nul, ""},
        {"one U+0000 past it", text_of("a", 32767) + nul, nullptr},
        {"only U+0000 at the limit", text_of(nul, 32767), ""},
        {"only U+0000 past it", text_of(nul, 32768), nullptr},
        {"one U+0001 at the limit", text_of("a", 32766) + "\x01", ""},
        {"one U+0001 past it", text_of("a", 32767) + "\x01", nullptr},
        {"three-byte characters at the limit", text_of("山", 32767), ""},
        {"three-byte characters past it", text_of("山", 32768), nullptr},
        // what looks like the escape is seven characters of text
        {"the escape's own letters past the limit", "_x0000_" + text_of("a", 32761), nullptr},
    };
    const auto stored = [&](const Case& c) {
        std::string text = c.text;
        for (std::size_t at; (at = text.find('\0')) != std::string::npos;) text.replace(at, 1, "_x0000_");
        for (std::size_t at; (at = text.find('\x01')) != std::string::npos;) text.replace(at, 1, "_x0001_");
        return text;
    };
    Scratch scratch;
    const fs::path book = scratch.path() / "limits.xlsx";
    std::vector<std::vector<std::string>> rows;
    for (const Case& c : cases) rows.push_back({c.text, "after"});
    EXPECT_EQ(write_book(book, {"H"}, rows), "");

    const auto cells = text_cells(book);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string row = std::to_string(i + 2);
        EXPECT_EQ(cells.count("B" + row), 1u);
        if (cases[i].stored == nullptr) {
            EXPECT_EQ(cells.count("A" + row), 0u);
        } else if (cells.count("A" + row) == 0) {
            ADD_FAILURE() << "dropped";
        } else {
            EXPECT_EQ(cells.at("A" + row), stored(cases[i]));
        }
    }
}

// A refused header is the whole workbook's failure, so a miscounted one costs the file.
TEST(ExcelWriterText, AHeaderWithANulAtTheLimitIsWrittenBold) {
    Scratch scratch;
    const fs::path book = scratch.path() / "header.xlsx";
    const std::string header = text_of("h", 32766) + std::string(1, '\0');
    EXPECT_EQ(write_book(book, {header, "next"}, {{"v"}}), "");
    const auto cells = text_cells(book);
    ASSERT_EQ(cells.count("A1"), 1u);
    EXPECT_EQ(cells.at("A1"), text_of("h", 32766) + "_x0000_");
    EXPECT_EQ(cells.at("B1"), "next");
    EXPECT_EQ(cells.at("A2"), "v");
    int error = 0;
    zip_t* zip = zip_open(book.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr);
    const std::string sheet = zip_entry(zip, "xl/worksheets/sheet1.xml").value_or("");
    zip_close(zip);
    // both headers carry the bold format, the body cell none
    EXPECT_NE(sheet.find("<c r=\"A1\" s=\"1\" t=\"s\">"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<c r=\"B1\" s=\"1\" t=\"s\">"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<c r=\"A2\" t=\"s\">"), std::string::npos) << sheet;
}

// ---- saving over a file -------------------------------------------------------------------

// A package in memory, as the writer thread hands it to the save.
class Package {
public:
    explicit Package(const std::string& bytes) : fd_(::memfd_create("package", MFD_CLOEXEC)) {
        if (fd_ < 0 || ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("memfd");
        }
    }
    ~Package() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string pattern(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
    return bytes;
}

ino_t inode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The file keeps its identity (links, owners, other programs' open descriptors) and ends up
// holding exactly the new package, whether the old one was shorter, longer or absent.
TEST(ExcelWriterSave, TheNewPackageReplacesTheOldFileInPlace) {
    struct Case {
        const char* what;
        std::optional<std::size_t> old_size;
        std::size_t new_size;
    };
    for (const Case& c : {Case{"no file before", std::nullopt, 300'000}, Case{"a shorter file", 1'000, 300'000},
                          Case{"a longer file", 3'000'000, 300'000}, Case{"an empty package", 5'000, 0}}) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        const fs::path target = scratch.path() / "book.xlsx";
        if (c.old_size) write_file(target, pattern(*c.old_size, 'o'));
        const ino_t before = inode(target);
        const std::string bytes = pattern(c.new_size, 'n');
        EXPECT_EQ(save_package(Package(bytes).fd(), target), std::nullopt);
        EXPECT_EQ(read_file(target), bytes);
        if (c.old_size) {
            EXPECT_EQ(inode(target), before);
        }
    }
}

// The process may grow no file past 64 KiB, which the system reports as it reports a full
// device: the write is refused (with SIGXFSZ, ignored here).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int);
};

// A save that cannot have the room for the whole package leaves the old file as it was, rather
// than truncated to a piece of the new one that no program reads.
TEST(ExcelWriterSave, ASaveWithoutRoomLeavesTheOldFileAsItWas) {
    for (const std::size_t old_size : {std::size_t{1'000}, std::size_t{60'000}}) {
        SCOPED_TRACE(old_size);
        Scratch scratch;
        const fs::path target = scratch.path() / "book.xlsx";
        const std::string old_bytes = pattern(old_size, 'o');
        write_file(target, old_bytes);
        const ino_t before = inode(target);
        const Package package(pattern(300'000, 'n'));
        std::optional<std::string> failure;
        {
            const FileSizeLimit limit(64 * 1024);
            failure = save_package(package.fd(), target);
        }
        EXPECT_EQ(failure, "Error writing '" + target.string() + "': File too large");
        EXPECT_EQ(inode(target), before);
        EXPECT_TRUE(read_file(target) == old_bytes) << "the old file is now " << fs::file_size(target) << " bytes";
    }
}

// Runs `body` in a child process whose fallocate(2) answers EOPNOTSUPP, as on a filesystem that
// cannot reserve room; glibc then stands in for it by writing. The answer is the body's.
template <class Body>
int without_fallocate(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Without a filesystem's own reservation the old file is still kept: glibc's stand-in writes
// only over bytes that are zero already, and what it added before failing is taken back.
TEST(ExcelWriterSave, WithoutReservationsByTheFilesystemTheOldFileIsStillKept) {
    struct Case {
        const char* what;
        std::size_t old_size;
        std::optional<rlim_t> limit;
    };
    for (const Case& c : {Case{"room enough, a shorter file before", 60'000, std::nullopt},
                          Case{"room enough, a longer file before", 3'000'000, std::nullopt},
                          Case{"no room", 1'000, 64 * 1024}}) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        const fs::path target = scratch.path() / "book.xlsx";
        const std::string old_bytes = pattern(c.old_size, 'o');
        write_file(target, old_bytes);
        const ino_t before = inode(target);
        const std::string new_bytes = pattern(300'000, 'n');
        const Package package(new_bytes);
        const int status = without_fallocate([&] {
            std::optional<FileSizeLimit> limit;
            if (c.limit) limit.emplace(*c.limit);
            const std::optional<std::string> failure = save_package(package.fd(), target);
            limit.reset();
            write_file(scratch.path() / "failure", failure.value_or("none"));
            return 0;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(inode(target), before);
        if (c.limit) {
            EXPECT_EQ(read_file(scratch.path() / "failure"), "Error writing '" + target.string() + "': File too large");
            EXPECT_TRUE(read_file(target) == old_bytes) << "the old file is now " << fs::file_size(target) << " bytes";
        } else {
            EXPECT_EQ(read_file(scratch.path() / "failure"), "none");
            EXPECT_TRUE(read_file(target) == new_bytes) << "the file is " << fs::file_size(target) << " bytes";
        }
    }
}

// ---- where the package is made ------------------------------------------------------------

// Where descriptors cannot be opened by name (no /proc mounted), the package goes through a
// temporary file instead, which is gone afterwards; nothing is reported.
TEST(ExcelWriterPackage, WithoutNamesForDescriptorsTheBookIsStillWritten) {
    Scratch scratch;
    const fs::path book = scratch.path() / "book.xlsx";
    const fs::path temporary = scratch.path() / "tmp";
    fs::create_directory(temporary);
    WriterPlaces places;
    places.descriptor_folder = (scratch.path() / "no-proc").string() + "/";
    places.temporary_folder = temporary.string() + "/";
    EXPECT_EQ(write_book(book, {"H"}, {{"a", "b"}, {std::string("n\0l", 3)}}, places), "");
    EXPECT_EQ(text_cells(book),
              (std::map<std::string, std::string>{{"A1", "H"}, {"A2", "a"}, {"B2", "b"}, {"A3", "n_x0000_l"}}));
    EXPECT_TRUE(fs::is_empty(temporary));
}

}  // namespace
}  // namespace vandrelix::native
