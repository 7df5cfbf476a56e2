// The first column of the first sheet of a spreadsheet file, as trimmed texts, top to bottom.
// Calls no JNI function; the error text is the top-level message only.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace vandrelix::native {

std::expected<std::vector<std::string>, std::string> read_excel_col(const std::string& path);

}  // namespace vandrelix::native
