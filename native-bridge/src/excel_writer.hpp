// Streaming spreadsheet writers: each open writer owns one writer thread that builds an xlsx
// workbook from the row batches it receives over an unbounded channel and saves it when told to
// finish. Nothing here calls the JVM: callers hand over texts they have already copied.
//
// Writers are named by handles from one process-wide table of live writers; a handle is never
// 0 and never reused, so a closed, stale or made-up handle names nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelix::native {

// The rows of one `write` call, each row its cell texts in column order. The texts lie one after
// the other in one buffer, each followed by a NUL so that libxlsxwriter takes it in place, so a
// batch costs a few allocations however many cells it holds. A text may hold U+0000 itself.
class RowBatch {
public:
    void add_row() { row_starts_.push_back(cells_.size()); }
    // Appends a cell to the last row.
    void add_cell(std::string_view text) {
        cells_.push_back(text_.size());
        text_.append(text).push_back('\0');
    }

    std::size_t rows() const { return row_starts_.size(); }
    std::size_t cells_in_row(std::size_t row) const {
        return (row + 1 < row_starts_.size() ? row_starts_[row + 1] : cells_.size()) - row_starts_[row];
    }
    // Cell `column` of `row`; a NUL follows it in memory.
    std::string_view cell(std::size_t row, std::size_t column) const {
        const std::size_t index = row_starts_[row] + column;
        const std::size_t end = index + 1 < cells_.size() ? cells_[index + 1] : text_.size();
        return std::string_view(text_).substr(cells_[index], end - 1 - cells_[index]);
    }

private:
    std::string text_;
    std::vector<std::size_t> cells_;       // where each cell's text starts in text_
    std::vector<std::size_t> row_starts_;  // each row's first cell in cells_
};

class ExcelWriterHandle;

// Where a writer thread finds what it needs of the system besides the target; tests point these
// elsewhere.
struct WriterPlaces {
    // The folder in which a descriptor of this process opens again by its number.
    std::string descriptor_folder = "/proc/self/fd/";
    // Where the package is made when a file in memory cannot be opened by name, as libxlsxwriter
    // opens it: the folder that libxlsxwriter keeps its own temporary files in.
    std::string temporary_folder = "/tmp/";
};

// Starts a writer thread; throws std::system_error when the thread cannot be started, and then no
// writer remains.
std::uint64_t open_excel_writer(std::string file_path, std::string sheet_name,
                                std::vector<std::string> headers, WriterPlaces places = {});

// The live writer behind `handle`, or null when it names none.
std::shared_ptr<ExcelWriterHandle> find_excel_writer(std::uint64_t handle);

// Hands a batch to the writer thread without waiting; discarded when the thread has ended.
void send_batch(ExcelWriterHandle& writer, RowBatch batch);

// Removes the writer from the table, sends the finish signal and waits for its thread; false
// when `handle` names no live writer.
bool close_excel_writer(std::uint64_t handle);

// Writes the whole of the file open as `package` to `path`, in place: a file already there keeps
// its identity, and keeps its content where the package cannot have the room it needs. The
// failure text names the file and the system's reason.
std::optional<std::string> save_package(int package, const std::string& path);

// Why a sheet name is refused, in the order the checks are made; none for a usable name.
std::optional<std::string> sheet_name_refusal(std::string_view name);

}  // namespace vandrelix::native
