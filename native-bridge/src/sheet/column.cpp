#include "sheet/column.hpp"

#include <algorithm>
#include <numeric>

namespace vandrelix::native::sheet {

std::string text_too_long(std::string_view sheet_name) {
  return "sheet \"" + std::string(sheet_name) + "\": a text longer than " +
         std::to_string(max_text_bytes) + " bytes";
}

void ColumnCollector::adopt_shared(std::vector<std::string> strings) {
  // Before any cell: the shared strings take the first text indexes.
  texts_ = std::move(strings);
  shared_count_ = texts_.size();
}

bool ColumnCollector::add(std::uint32_t row, std::uint32_t column, Cell cell,
                          std::uint32_t count) {
  if (std::holds_alternative<std::monostate>(cell) || count == 0) return true;
  if (!place(row, column, count)) return false;
  if (column > min_column_) return true;
  std::string text = render(std::move(cell));
  if (text.size() > max_text_bytes) {
    too_long_ = true;
    return false;
  }
  texts_.push_back(std::move(text));
  push(row, column, static_cast<std::uint32_t>(texts_.size() - 1), count);
  return true;
}

bool ColumnCollector::add_shared(std::uint32_t row, std::uint32_t column, std::size_t index) {
  if (!place(row, column, 1)) return false;
  if (column <= min_column_) push(row, column, static_cast<std::uint32_t>(index), 1);
  return true;
}

bool ColumnCollector::place(std::uint32_t row, std::uint32_t column, std::uint32_t count) {
  return row < max_rows && count <= max_rows - row && column < max_columns;
}

void ColumnCollector::push(std::uint32_t row, std::uint32_t column, std::uint32_t text,
                           std::uint32_t count) {
  min_column_ = column;
  if (!keys_.empty() && row < keys_.back().row) sorted_ = false;
  for (std::uint32_t i = 0; i < count; ++i) keys_.push_back({row + i, column, text});
}

ColumnTexts ColumnCollector::take() && {
  if (!sorted_) {
    std::stable_sort(keys_.begin(), keys_.end(),
                     [](const Key& a, const Key& b) { return a.row < b.row; });
  }
  // Keep, per row, the last cell given in the smallest column; compacted in place.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].column != min_column_) continue;
    if (kept > 0 && keys_[kept - 1].row == keys_[i].row) --kept;
    keys_[kept++] = keys_[i];
  }
  keys_.resize(kept);
  // Only the texts that kept rows name are handed on, in the order of their first row. The
  // lists are built one after the other and each released once used, to keep the peak low.
  constexpr std::uint32_t unused = UINT32_MAX;
  std::vector<std::uint32_t> renumbered(texts_.size(), unused);
  std::vector<std::uint32_t> rows;
  rows.reserve(keys_.size());
  std::uint32_t distinct = 0;
  for (const auto& key : keys_) {
    auto& to = renumbered[key.text];
    if (to == unused) to = distinct++;
    rows.push_back(to);
  }
  keys_ = {};
  std::vector<std::string> texts(distinct);
  for (std::size_t i = 0; i < texts_.size(); ++i)
    if (renumbered[i] != unused) texts[renumbered[i]] = std::move(texts_[i]);
  texts_ = {};
  return ColumnTexts(std::move(texts), std::move(rows));
}

}  // namespace vandrelix::native::sheet
