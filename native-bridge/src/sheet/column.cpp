#include "sheet/column.hpp"

#include <algorithm>

namespace vandrelix::native::sheet {

std::expected<ColumnTexts, std::string> read_sheet_and_shared(const SheetPass& sheet,
                                                              const TablePass& table) {
  ColumnCollector column;
  auto sheet_error = sheet(column, SIZE_MAX);
  // After a fault of the sheet the table is still read, for its own faults come first, but
  // none of its strings is kept.
  if (!sheet_error) column.name_shared();
  if (table) {
    if (auto table_error = table(column)) return std::unexpected(std::move(*table_error));
  }
  if (column.names_past_offered()) {
    // The same sheet read knowing the table's size stops at the first cell that names a string
    // past it, or at a fault before that cell (so `error` is always there).
    const std::size_t count = column.shared_offered();
    column = {};
    ColumnCollector again;
    auto error = sheet(again, count);
    return std::unexpected(error ? std::move(*error) : "no shared string " + std::to_string(count));
  }
  if (sheet_error) return std::unexpected(std::move(*sheet_error));
  return std::move(column).take();
}

std::string text_too_long(std::string_view sheet_name) {
  return "sheet \"" + std::string(sheet_name) + "\": a text longer than " +
         std::to_string(max_text_bytes) + " bytes";
}

void ColumnCollector::adopt_shared(std::vector<std::string> strings) {
  shared_ = std::move(strings);
  shared_count_ = shared_.size();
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
  push(row, column, static_cast<std::uint32_t>(texts_.size() - 1), false, count);
  return true;
}

bool ColumnCollector::add_shared(std::uint32_t row, std::uint32_t column, std::size_t index) {
  // Noted before the cell's place is judged: a reader that knows the table refuses the index
  // first.
  shared_named_end_ = std::max(shared_named_end_, index == SIZE_MAX ? index : index + 1);
  if (!place(row, column, 1)) return false;
  if (column <= min_column_) push(row, column, static_cast<std::uint32_t>(index), true, 1);
  return true;
}

void ColumnCollector::name_shared() {
  settle();
  named_.clear();
  for (const auto& key : keys_)
    if (key.shared) named_.push_back(key.text);
  // Rows mostly name their strings in the table's order, so the sort is mostly a check, and a
  // key's place is mostly its predecessor's or the next.
  if (!std::is_sorted(named_.begin(), named_.end())) std::sort(named_.begin(), named_.end());
  named_.erase(std::unique(named_.begin(), named_.end()), named_.end());
  named_.shrink_to_fit();
  // Each key now names its string's place among those kept, which arrive in index order.
  std::size_t at = 0;
  for (auto& key : keys_) {
    if (!key.shared) continue;
    if (named_[at] != key.text) {
      if (at + 1 < named_.size() && named_[at + 1] == key.text)
        ++at;
      else
        at = static_cast<std::size_t>(
            std::lower_bound(named_.begin(), named_.end(), key.text) - named_.begin());
    }
    key.text = static_cast<std::uint32_t>(at);
  }
  shared_.clear();
  shared_.reserve(named_.size());
  shared_offered_ = 0;
}

void ColumnCollector::offer_shared(std::string& text) {
  std::size_t kept = shared_.size();
  if (kept < named_.size() && named_[kept] == shared_offered_) shared_.push_back(std::move(text));
  ++shared_offered_;
}

bool ColumnCollector::place(std::uint32_t row, std::uint32_t column, std::uint32_t count) {
  return row < max_rows && count <= max_rows - row && column < max_columns;
}

void ColumnCollector::push(std::uint32_t row, std::uint32_t column, std::uint32_t text,
                           bool shared, std::uint32_t count) {
  min_column_ = column;
  if (!keys_.empty() && row < keys_.back().row) sorted_ = false;
  for (std::uint32_t i = 0; i < count; ++i)
    keys_.push_back({row + i, static_cast<std::uint16_t>(column), shared, text});
}

// Keeps, per row, the last cell given in the smallest column, in row order; compacted in place.
void ColumnCollector::settle() {
  if (!sorted_) {
    std::stable_sort(keys_.begin(), keys_.end(),
                     [](const Key& a, const Key& b) { return a.row < b.row; });
    sorted_ = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].column != min_column_) continue;
    if (kept > 0 && keys_[kept - 1].row == keys_[i].row) --kept;
    keys_[kept++] = keys_[i];
  }
  keys_.resize(kept);
}

ColumnTexts ColumnCollector::take() && {
  settle();
  // Only the texts that kept rows name are handed on, in the order of their first row. The
  // lists are built one after the other and each released once used, to keep the peak low.
  constexpr std::uint32_t unused = UINT32_MAX;
  std::vector<std::uint32_t> renumbered(texts_.size() + shared_.size(), unused);
  auto slot = [&](const Key& key) -> std::uint32_t& {
    return renumbered[key.shared ? texts_.size() + key.text : key.text];
  };
  std::vector<std::uint32_t> rows;
  rows.reserve(keys_.size());
  std::uint32_t distinct = 0;
  for (const auto& key : keys_) {
    auto& to = slot(key);
    if (to == unused) to = distinct++;
    rows.push_back(to);
  }
  keys_ = {};
  std::vector<std::string> texts(distinct);
  for (std::size_t i = 0; i < renumbered.size(); ++i) {
    if (renumbered[i] == unused) continue;
    texts[renumbered[i]] =
        std::move(i < texts_.size() ? texts_[i] : shared_[i - texts_.size()]);
  }
  texts_ = {};
  shared_ = {};
  return ColumnTexts(std::move(texts), std::move(rows));
}

}  // namespace vandrelix::native::sheet
