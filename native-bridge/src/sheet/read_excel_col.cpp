#include "sheet/read_excel_col.hpp"

#include <algorithm>

#include "sheet/workbook.hpp"
#include "support/text.hpp"

namespace vandrelix::native {

std::expected<std::vector<std::string>, std::string> read_excel_col(const std::string& path) {
  // The reader's own error is the cause, which never reaches the caller: a missing file and a
  // damaged one read alike.
  auto workbook = sheet::open_workbook(path);
  if (!workbook) return std::unexpected("open workbook: " + path);
  if ((*workbook)->sheet_names().empty()) return std::unexpected("workbook has no sheets");
  auto texts = (*workbook)->read_first_sheet();
  if (!texts) return std::unexpected(texts.error());
  for (auto& text : *texts) {
    auto trimmed = support::trim_white_space(text);
    if (trimmed.size() != text.size()) text = std::string(trimmed);
  }
  std::erase_if(*texts, [](const std::string& text) { return text.empty(); });
  return std::move(*texts);
}

}  // namespace vandrelix::native
