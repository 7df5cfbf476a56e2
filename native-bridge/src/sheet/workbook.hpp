// The spreadsheet reader: opens an xls, xlsx, xlsb or ods workbook read-only, lists its sheets in
// the workbook's order, and reads the first column of the first sheet's range.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sheet/column.hpp"

namespace vandrelix::native::sheet {

class Workbook {
 public:
  virtual ~Workbook() = default;

  // Every sheet of the workbook, whatever its kind or visibility.
  const std::vector<std::string>& sheet_names() const { return names_; }

  // The texts of the first column of the first sheet's range (see ColumnCollector), top to
  // bottom; a sheet that holds no cells (a chart sheet among them) gives none. Only for a
  // workbook with at least one sheet, and only once.
  virtual std::expected<ColumnTexts, std::string> read_first_sheet() = 0;

 protected:
  std::vector<std::string> names_;
};

using OpenResult = std::expected<std::unique_ptr<Workbook>, std::string>;

// Chooses the reader by the extension as written ("xls", "xla"; "xlsx", "xlsm", "xlam"; "xlsb";
// "ods"); any other tries xls, xlsx, xlsb and ods in turn and keeps the first that opens.
OpenResult open_workbook(const std::string& path);

OpenResult open_xls(const std::string& path);
OpenResult open_xlsx(const std::string& path);
OpenResult open_xlsb(const std::string& path);
OpenResult open_ods(const std::string& path);

}  // namespace vandrelix::native::sheet
