// The texts of the first column of a workbook's first sheet, one per row whose cell has a
// non-blank text, top to bottom; each distinct text is held once, however many rows name it
// (see ColumnTexts). Calls no JNI function; the error is the top-level message only.
#pragma once

#include <expected>
#include <string>

#include "sheet/column.hpp"

namespace vandrelix::native {

using sheet::ColumnTexts;

std::expected<ColumnTexts, std::string> read_excel_col(const std::string& path);

}  // namespace vandrelix::native
