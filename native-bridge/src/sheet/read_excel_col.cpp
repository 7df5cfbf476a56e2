#include "sheet/read_excel_col.hpp"

#include "sheet/workbook.hpp"
#include "support/text.hpp"

namespace vandrelix::native {

std::expected<ColumnTexts, std::string> read_excel_col(const std::string& path) {
  // The reader's own error is the cause, which never reaches the caller: a missing file and a
  // damaged one read alike.
  auto workbook = sheet::open_workbook(path);
  if (!workbook) return std::unexpected("open workbook: " + path);
  if ((*workbook)->sheet_names().empty()) return std::unexpected("workbook has no sheets");
  auto texts = (*workbook)->read_first_sheet();
  if (!texts) return std::unexpected(texts.error());
  texts->trim([](std::string& text) {
    auto trimmed = support::trim_white_space(text);
    auto start = static_cast<std::size_t>(trimmed.data() - text.data());
    text.erase(start + trimmed.size());
    text.erase(0, start);
  });
  return std::move(*texts);
}

}  // namespace vandrelix::native
