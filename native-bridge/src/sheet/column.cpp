#include "sheet/column.hpp"

#include <algorithm>
#include <numeric>

namespace vandrelix::native::sheet {

bool ColumnCollector::add(std::uint32_t row, std::uint32_t column, Cell cell,
                          std::uint32_t count) {
  if (std::holds_alternative<std::monostate>(cell) || count == 0) return true;
  if (row >= max_rows || count > max_rows - row || column >= max_columns) return false;
  if (column > min_column_) return true;
  min_column_ = column;
  if (!keys_.empty() && row < keys_.back().row) sorted_ = false;
  std::string text = render(std::move(cell));
  for (std::uint32_t i = 0; i + 1 < count; ++i) {
    keys_.push_back({row + i, column});
    texts_.push_back(text);
  }
  keys_.push_back({row + count - 1, column});
  texts_.push_back(std::move(text));
  return true;
}

std::vector<std::string> ColumnCollector::take() && {
  if (!sorted_) {
    std::vector<std::size_t> order(keys_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys_[a].row < keys_[b].row; });
    std::vector<Key> keys;
    std::vector<std::string> texts;
    keys.reserve(order.size());
    texts.reserve(order.size());
    for (auto i : order) {
      keys.push_back(keys_[i]);
      texts.push_back(std::move(texts_[i]));
    }
    keys_ = std::move(keys);
    texts_ = std::move(texts);
  }
  // Keep, per row, the last cell given in the smallest column; compacted in place.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].column != min_column_) continue;
    if (kept > 0 && keys_[kept - 1].row == keys_[i].row) --kept;
    keys_[kept] = keys_[i];
    if (kept != i) texts_[kept] = std::move(texts_[i]);
    ++kept;
  }
  texts_.resize(kept);
  return std::move(texts_);
}

}  // namespace vandrelix::native::sheet
