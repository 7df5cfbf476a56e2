// The first-column reader against a large workbook.
//   write FILE ROWS      makes an xlsx with libxlsxwriter (column A alternating shared-string
//                        texts and numbers, two more number columns);
//   write-ods FILE ROWS  makes an ods with the same cells;
//   read FILE            reads its first column with read_excel_col;
//   inflate FILE         only inflates the parts the reader needs (the first sheet and the shared
//                        strings, or content.xml), through libzip and zlib as the reader does: the
//                        floor no reader of the file can go below.
// Each of read and inflate prints one JSON line: cells (or bytes), seconds, peak memory. They run
// as separate processes so that the writer's memory does not count as the reader's.
#include <sys/resource.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sheet/read_excel_col.hpp"

namespace {

std::string first_text(long r) { return "name " + std::to_string(r); }

int write(const char* path, long rows) {
  lxw_workbook* wb = workbook_new(path);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
  for (long r = 0; r < rows; ++r) {
    auto row = static_cast<lxw_row_t>(r);
    if (r % 2 == 0) {
      worksheet_write_string(ws, row, 0, first_text(r).c_str(), nullptr);
    } else {
      worksheet_write_number(ws, row, 0, static_cast<double>(r) * 1.5, nullptr);
    }
    worksheet_write_number(ws, row, 1, static_cast<double>(r), nullptr);
    worksheet_write_number(ws, row, 2, static_cast<double>(r) / 7, nullptr);
  }
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

// content.xml as LibreOffice writes it: a value attribute and the shown text for each number.
int write_ods(const char* path, long rows) {
  std::string content_path = std::string(path) + ".content.xml";
  {
    std::ofstream out(content_path, std::ios::binary);
    out << R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3"><office:body><office:spreadsheet><table:table table:name="Data">)";
    auto number = [&](double v) {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", v);
      out << R"(<table:table-cell office:value-type="float" office:value=")" << text
          << R"("><text:p>)" << text << "</text:p></table:table-cell>";
    };
    for (long r = 0; r < rows; ++r) {
      out << "<table:table-row>";
      if (r % 2 == 0) {
        out << R"(<table:table-cell office:value-type="string"><text:p>)" << first_text(r)
            << "</text:p></table:table-cell>";
      } else {
        number(static_cast<double>(r) * 1.5);
      }
      number(static_cast<double>(r));
      number(static_cast<double>(r) / 7);
      out << "</table:table-row>";
    }
    out << "</table:table></office:spreadsheet></office:body></office:document-content>";
  }
  int error = 0;
  zip_t* archive = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return 1;
  static const char mimetype[] = "application/vnd.oasis.opendocument.spreadsheet";
  static const char manifest[] =
      R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>)";
  zip_file_add(archive, "mimetype", zip_source_buffer(archive, mimetype, sizeof mimetype - 1, 0), 0);
  zip_file_add(archive, "META-INF/manifest.xml",
               zip_source_buffer(archive, manifest, sizeof manifest - 1, 0), 0);
  zip_file_add(archive, "content.xml", zip_source_file(archive, content_path.c_str(), 0, -1), 0);
  bool closed = zip_close(archive) == 0;
  std::remove(content_path.c_str());
  return closed ? 0 : 1;
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

int read(const char* path) {
  auto start = std::chrono::steady_clock::now();
  auto texts = vandrelix::native::read_excel_col(path);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!texts) {
    std::fprintf(stderr, "read failed: %s\n", texts.error().c_str());
    return 1;
  }
  std::printf("{\"cells\": %zu, \"seconds\": %.3f, \"peak_mb\": %.1f}\n", texts->size(), seconds,
              peak_mb());
  return 0;
}

int inflate(const char* path) {
  auto start = std::chrono::steady_clock::now();
  int error = 0;
  zip_t* archive = zip_open(path, ZIP_RDONLY, &error);
  if (!archive) {
    std::fprintf(stderr, "inflate: %s is no zip archive\n", path);
    return 1;
  }
  std::vector<char> buffer(1 << 16);
  std::uint64_t bytes = 0;
  for (const char* part : {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "content.xml"}) {
    zip_file_t* file = zip_fopen(archive, part, 0);
    if (!file) continue;
    zip_int64_t n;
    while ((n = zip_fread(file, buffer.data(), buffer.size())) > 0) bytes += static_cast<std::uint64_t>(n);
    zip_fclose(file);
    if (n < 0) {
      std::fprintf(stderr, "inflate: %s is damaged\n", part);
      return 1;
    }
  }
  zip_discard(archive);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"bytes\": %llu, \"seconds\": %.3f, \"peak_mb\": %.1f}\n",
              static_cast<unsigned long long>(bytes), seconds, peak_mb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 4) return write(argv[2], std::atol(argv[3]));
  if (mode == "write-ods" && argc == 4) return write_ods(argv[2], std::atol(argv[3]));
  if (mode == "read" && argc == 3) return read(argv[2]);
  if (mode == "inflate" && argc == 3) return inflate(argv[2]);
  std::fprintf(stderr,
               "usage: sheet_column_bench write FILE ROWS | write-ods FILE ROWS | read FILE | "
               "inflate FILE\n");
  return 2;
}
