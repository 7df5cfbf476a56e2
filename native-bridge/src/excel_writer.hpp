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

// The rows of one `write` call, each row its cell texts in column order.
using RowBatch = std::vector<std::vector<std::string>>;

class ExcelWriterHandle;

// Starts a writer thread; throws std::system_error when the thread cannot be started, and then no
// writer remains.
std::uint64_t open_excel_writer(std::string file_path, std::string sheet_name,
                                std::vector<std::string> headers);

// The live writer behind `handle`, or null when it names none.
std::shared_ptr<ExcelWriterHandle> find_excel_writer(std::uint64_t handle);

// Hands a batch to the writer thread without waiting; discarded when the thread has ended.
void send_batch(ExcelWriterHandle& writer, RowBatch batch);

// Removes the writer from the table, sends the finish signal and waits for its thread; false
// when `handle` names no live writer.
bool close_excel_writer(std::uint64_t handle);

// Why a sheet name is refused, in the order the checks are made; none for a usable name.
std::optional<std::string> sheet_name_refusal(std::string_view name);

}  // namespace vandrelix::native
