// The texts of the first column of a workbook's first sheet, one per row whose cell has a
// non-blank text, top to bottom. Calls no JNI function; the error is the top-level message only.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace vandrelix::native {

std::expected<std::vector<std::string>, std::string> read_excel_col(const std::string& path);

}  // namespace vandrelix::native
