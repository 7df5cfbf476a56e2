#include "excel_writer.hpp"

#include "frame.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vandrelix::native {

namespace {

constexpr lxw_col_t column_count = 16384;
constexpr lxw_row_t row_count = 1048576;

// Many senders, one receiver, no bound. An absent batch is the finish signal. Once the receiver
// has closed it every send is dropped and whatever was queued is gone.
class WriterChannel {
public:
    void send(std::optional<RowBatch> message) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.push_back(std::move(message));
        }
        ready_.notify_one();
    }

    // The next message; an absent batch once the finish signal has come.
    std::optional<RowBatch> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        std::optional<RowBatch> message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }

    // dropped is declared before the lock, so it is destroyed after the mutex is released, and
    // freeing a long queue holds up no sender.
    void close() {
        std::deque<std::optional<RowBatch>> dropped;
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::optional<RowBatch>> queue_;
    bool closed_ = false;
};

struct FileDescriptor {
    int fd;
    explicit FileDescriptor(int fd) : fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The file libxlsxwriter writes the package into, by its name: a file in memory, or where that
// cannot be opened by name (no /proc mounted) a temporary file, whose name goes with this.
class PackageFile {
public:
    static std::expected<PackageFile, std::string> open(const WriterPlaces& places) {
        FileDescriptor memory(::memfd_create("xlsx-package", MFD_CLOEXEC));
        if (memory.fd >= 0) {
            std::string name = places.descriptor_folder + std::to_string(memory.fd);
            // libxlsxwriter opens the name only once the whole workbook is built, and then
            // cannot try another.
            if (FileDescriptor(::open(name.c_str(), O_WRONLY | O_CLOEXEC)).fd >= 0) {
                return PackageFile(std::move(memory), std::move(name), false);
            }
        }
        std::string name = places.temporary_folder + "vandrelix-xlsx-XXXXXX";
        FileDescriptor temporary(::mkostemp(name.data(), O_CLOEXEC));
        if (temporary.fd < 0) {
            return std::unexpected("Error creating a temporary file for the package in '" +
                                   places.temporary_folder + "': " + std::strerror(errno));
        }
        return PackageFile(std::move(temporary), std::move(name), true);
    }
    PackageFile(PackageFile&& other) noexcept
        : file_(std::move(other.file_)), name_(std::move(other.name_)),
          temporary_(std::exchange(other.temporary_, false)) {}
    ~PackageFile() {
        if (temporary_) ::unlink(name_.c_str());
    }

    int fd() const { return file_.fd; }
    const std::string& name() const { return name_; }

private:
    PackageFile(FileDescriptor file, std::string name, bool temporary)
        : file_(std::move(file)), name_(std::move(name)), temporary_(temporary) {}

    FileDescriptor file_;
    std::string name_;
    bool temporary_;
};

}  // namespace

// The old file stays as it was until the room for the whole package is sure: the file is opened
// without truncating it and the package's size reserved before its first byte is written, and
// only at the end is the file cut to the package's size. The file keeps its identity (its links,
// owner and mode, the descriptors other programs hold), so nothing is renamed over it. Devices
// and pipes, which have no room to reserve, take the package as a stream.
std::optional<std::string> save_package(int from, const std::string& path) {
    const auto failure = [&](const char* what, int error) {
        return what + ("'" + path + "': ") + std::strerror(error);
    };
    struct stat package {};
    if (::fstat(from, &package) != 0) return failure("Error reading the package for ", errno);
    // Read as well as write: where the filesystem reserves no room itself, glibc's stand-in reads
    // the file to leave its bytes as they are. A file this user may write but not read is still
    // written, without that stand-in.
    FileDescriptor to(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    const bool write_only = to.fd < 0 && errno == EACCES;
    if (write_only) to.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (to.fd < 0) return failure("Error creating ", errno);
    struct stat old {};
    if (::fstat(to.fd, &old) != 0) return failure("Error writing ", errno);
    const bool regular = S_ISREG(old.st_mode);
    if (regular && package.st_size > 0) {
        int error;
        while ((error = ::posix_fallocate(to.fd, 0, package.st_size)) == EINTR) {}
        if (error != 0 && !(write_only && error == EBADF)) {
            // A reservation that failed part way may have grown the file by what it got.
            struct stat now {};
            if (::fstat(to.fd, &now) == 0 && now.st_size != old.st_size) ::ftruncate(to.fd, old.st_size);
            return failure("Error writing ", error);
        }
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("Error reading the package for ", errno);
        if (n == 0) break;
        offset += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = ::write(to.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return failure("Error writing ", errno);
            done += written;
        }
    }
    if (regular && ::ftruncate(to.fd, package.st_size) != 0) return failure("Error writing ", errno);
    if (::close(std::exchange(to.fd, -1)) != 0) return failure("Error writing ", errno);
    return std::nullopt;
}

namespace {

struct WorkbookFree {
    void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};
using Workbook = std::unique_ptr<lxw_workbook, WorkbookFree>;

// Characters as libxlsxwriter counts them against a cell's limit: code points, U+0000 among them.
std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

constexpr std::size_t text_limit = 32767;

// Writes a text cell as libxlsxwriter does; `text` is followed by a NUL in memory. XML cannot hold
// U+0000: it is stored as _x0000_, the form libxlsxwriter gives the other control characters, yet
// counts as the one character it is. libxlsxwriter would count the seven of its escape against
// the limit, so a text holding U+0000 gets its cell here: a number cell in its place, turned into
// the shared-string cell that libxlsxwriter makes of a text.
lxw_error write_text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, std::string_view text,
                     lxw_format* format) {
    if (text.find('\0') == std::string_view::npos) {
        return worksheet_write_string(sheet, row, column, text.data(), format);
    }
    if (code_points(text) > text_limit) return LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED;
    std::string escaped;
    for (std::size_t nul; (nul = text.find('\0')) != std::string_view::npos; text.remove_prefix(nul + 1)) {
        escaped.append(text.substr(0, nul)).append("_x0000_");
    }
    escaped.append(text);

    if (const lxw_error error = worksheet_write_number(sheet, row, column, 0, format); error != LXW_NO_ERROR) {
        return error;
    }
    lxw_cell* cell = lxw_worksheet_find_cell_in_row(lxw_worksheet_find_row(sheet, row), column);
    if (cell == nullptr || cell->type != NUMBER_CELL) return LXW_ERROR_MEMORY_MALLOC_FAILED;
    const sst_element* shared = lxw_get_sst_index(sheet->sst, escaped.c_str(), LXW_FALSE);
    if (shared == nullptr) {
        cell->type = BLANK_CELL;
        return LXW_ERROR_SHARED_STRING_INDEX_NOT_FOUND;
    }
    cell->type = STRING_CELL;
    cell->u.string_id = static_cast<std::int32_t>(shared->index);
    cell->sst_string = shared->string;
    return LXW_NO_ERROR;
}

// The body of the writer thread; the answer is the failure text of the error line, if any.
std::optional<std::string> build_and_save(WriterChannel& channel, const std::string& path,
                                          const std::string& sheet_name,
                                          const std::vector<std::string>& headers,
                                          const WriterPlaces& places) {
    // Checked here rather than left to libxlsxwriter, so refusals and their order are ours and
    // libxlsxwriter prints nothing of its own.
    if (auto refusal = sheet_name_refusal(sheet_name)) return refusal;
    // libxlsxwriter reports a file it cannot create or write on standard error itself, without
    // the system's reason: it writes the package into a file of ours, and the target is written
    // here.
    const std::expected<PackageFile, std::string> package = PackageFile::open(places);
    if (!package) return package.error();
    Workbook workbook(workbook_new(package->name().c_str()));
    if (!workbook) return std::string(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), sheet_name.c_str());
    if (sheet == nullptr) return "Sheet name '" + sheet_name + "' is refused";
    lxw_format* bold = workbook_add_format(workbook.get());
    if (bold == nullptr) return std::string(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
    format_set_bold(bold);

    for (std::size_t i = 0; i < headers.size(); ++i) {
        const lxw_error error = i < column_count
                                    ? write_text(sheet, 0, static_cast<lxw_col_t>(i), headers[i], bold)
                                    : LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
        if (error != LXW_NO_ERROR) {
            return "Header at row 0, column " + std::to_string(i) + ": " + lxw_strerror(error);
        }
    }

    // Refused cells (past the sheet's last row or column, texts over 32,767 characters) are
    // dropped silently; the rest of their row is still written.
    std::uint32_t row = 1;
    while (std::optional<RowBatch> batch = channel.receive()) {
        for (std::size_t r = 0; r < batch->rows(); ++r, ++row) {
            if (row >= row_count) continue;
            const std::size_t used = std::min<std::size_t>(batch->cells_in_row(r), column_count);
            for (std::size_t j = 0; j < used; ++j) {
                write_text(sheet, row, static_cast<lxw_col_t>(j), batch->cell(r, j), nullptr);
            }
        }
    }

    const lxw_error error = workbook_close(workbook.release());
    if (error != LXW_NO_ERROR) return std::string(lxw_strerror(error));
    return save_package(package->fd(), path);
}

void run_writer(const std::shared_ptr<WriterChannel>& channel, const std::string& path,
                const std::string& sheet_name, const std::vector<std::string>& headers,
                const WriterPlaces& places) {
    std::optional<std::string> failure;
    try {
        failure = build_and_save(*channel, path, sheet_name, headers, places);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    channel->close();
    if (failure) write_standard_error("Excel 写入失败: " + *failure + "\n");
}

}  // namespace

// The thread must be joined or detached before this object dies, since destroying a joinable
// std::thread calls std::terminate.
class ExcelWriterHandle {
public:
    std::shared_ptr<WriterChannel> sender;
    std::optional<std::thread> thread;
};

namespace {

std::mutex table_mutex;
// The table is never destroyed: a writer still open at process exit would otherwise have its
// joinable thread destroyed, which terminates the program.
std::map<std::uint64_t, std::shared_ptr<ExcelWriterHandle>>& live_writers() {
    static auto* table = new std::map<std::uint64_t, std::shared_ptr<ExcelWriterHandle>>;
    return *table;
}
std::atomic<std::uint64_t> next_handle{1};

}  // namespace

std::uint64_t open_excel_writer(std::string file_path, std::string sheet_name,
                                std::vector<std::string> headers, WriterPlaces places) {
    auto writer = std::make_shared<ExcelWriterHandle>();
    writer->sender = std::make_shared<WriterChannel>();
    writer->thread.emplace([channel = writer->sender, path = std::move(file_path),
                            name = std::move(sheet_name), headers = std::move(headers),
                            places = std::move(places)] {
        run_writer(channel, path, name, headers, places);
    });
    const std::uint64_t handle = next_handle.fetch_add(1);
    try {
        std::lock_guard lock(table_mutex);
        live_writers().emplace(handle, writer);
    } catch (...) {
        writer->sender->send(std::nullopt);
        writer->thread->join();
        throw;
    }
    return handle;
}

// The shared pointer keeps the writer valid if another thread closes it meanwhile. A batch sent
// after the finish signal is never written.
std::shared_ptr<ExcelWriterHandle> find_excel_writer(std::uint64_t handle) {
    std::lock_guard lock(table_mutex);
    const auto found = live_writers().find(handle);
    return found == live_writers().end() ? nullptr : found->second;
}

void send_batch(ExcelWriterHandle& writer, RowBatch batch) { writer.sender->send(std::move(batch)); }

bool close_excel_writer(std::uint64_t handle) {
    std::shared_ptr<ExcelWriterHandle> writer;
    {
        std::lock_guard lock(table_mutex);
        const auto found = live_writers().find(handle);
        if (found == live_writers().end()) return false;
        // Taken out under the lock but joined outside it, so saving a large file does not block
        // other writers; of two closes of one handle, the second gets false.
        writer = std::move(found->second);
        live_writers().erase(found);
    }
    writer->sender->send(std::nullopt);
    try {
        writer->thread->join();
    } catch (...) {
        writer->thread->detach();
        throw;
    }
    return true;
}

std::optional<std::string> sheet_name_refusal(std::string_view name) {
    const std::string quoted = "Sheet name '" + std::string(name) + "'";
    // Has to come first: front() and back() below are undefined on an empty string.
    if (name.empty()) return std::string("Sheet name must not be empty");
    if (code_points(name) > 31) return quoted + " is longer than 31 characters";
    if (name.find_first_of("[]:*?/\\") != std::string_view::npos) {
        return quoted + " contains one of the characters [ ] : * ? / \\";
    }
    if (name.front() == '\'' || name.back() == '\'') {
        return quoted + " begins or ends with an apostrophe";
    }
    return std::nullopt;
}

}  // namespace vandrelix::native
