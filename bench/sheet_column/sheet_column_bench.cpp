// The first-column reader against a large workbook. "write FILE ROWS" makes the workbook with
// libxlsxwriter (column A alternating shared-string texts and numbers, two more columns);
// "read FILE" reads its first column and prints one JSON line: cells, seconds, peak memory. The
// two run as separate processes so that the writer's memory does not count as the reader's.
#include <sys/resource.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sheet/read_excel_col.hpp"

namespace {

int write(const char* path, long rows) {
  lxw_workbook* wb = workbook_new(path);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
  for (long r = 0; r < rows; ++r) {
    auto row = static_cast<lxw_row_t>(r);
    if (r % 2 == 0) {
      worksheet_write_string(ws, row, 0, ("name " + std::to_string(r)).c_str(), nullptr);
    } else {
      worksheet_write_number(ws, row, 0, static_cast<double>(r) * 1.5, nullptr);
    }
    worksheet_write_number(ws, row, 1, static_cast<double>(r), nullptr);
    worksheet_write_number(ws, row, 2, static_cast<double>(r) / 7, nullptr);
  }
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

int read(const char* path) {
  auto start = std::chrono::steady_clock::now();
  auto texts = vandrelix::native::read_excel_col(path);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!texts) {
    std::fprintf(stderr, "read failed: %s\n", texts.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"cells\": %zu, \"seconds\": %.3f, \"peak_mb\": %.1f}\n", texts->size(), seconds,
              static_cast<double>(usage.ru_maxrss) / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 4) return write(argv[2], std::atol(argv[3]));
  if (mode == "read" && argc == 3) return read(argv[2]);
  std::fprintf(stderr, "usage: sheet_column_bench write FILE ROWS | read FILE\n");
  return 2;
}
