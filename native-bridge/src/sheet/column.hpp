// Collects the first column of a sheet's range while a reader streams the sheet's valued cells.
// The range's leftmost column is the smallest column of any valued cell; a row's text counts only
// when its leftmost valued cell lies in that column. So only cells at or left of the smallest
// column seen so far are kept, one text per row, whatever the sheet's width.
//
// A workbook file is outside input: a text that stands for many cells (a shared string, a
// repeated row) is held once however many rows name it, and no text may pass `max_text_bytes`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheet/cell.hpp"

namespace vandrelix::native::sheet {

// The largest sheet that Excel and LibreOffice write (1,048,576 rows of 16,384 columns); a valued
// cell past it is damage. This also bounds what a repeated row of an OpenDocument sheet, a few
// bytes in the file, can expand to.
inline constexpr std::uint32_t max_rows = 1u << 20;
inline constexpr std::uint32_t max_columns = 1u << 14;

// The longest text of one cell, in UTF-8 bytes. Excel and LibreOffice write at most 32,767
// UTF-16 units into a cell (98,301 bytes at the most), Google Sheets 50,000 characters (150,000
// bytes at the most): a longer text is damage, refused before it is collected further.
inline constexpr std::size_t max_text_bytes = 256 * 1024;

// The sheet error of a text past the limit, the same for every format.
std::string text_too_long(std::string_view sheet_name);

// Appends `piece` unless that takes `text` past max_text_bytes; false then, `text` unchanged.
inline bool append_limited(std::string& text, std::string_view piece) {
  if (piece.size() > max_text_bytes - std::min(text.size(), max_text_bytes)) return false;
  text += piece;
  return true;
}

// The texts of a column, top to bottom, each distinct text held once: row i reads
// texts()[text_index(i)]. Reads like a list of strings.
class ColumnTexts {
 public:
  ColumnTexts() = default;
  ColumnTexts(std::vector<std::string> texts, std::vector<std::uint32_t> rows)
      : texts_(std::move(texts)), rows_(std::move(rows)) {}

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const std::string& operator[](std::size_t row) const { return texts_[rows_[row]]; }
  std::uint32_t text_index(std::size_t row) const { return rows_[row]; }
  const std::vector<std::string>& texts() const { return texts_; }

  // Trims every distinct text once, then drops the rows whose text is left empty.
  template <class Trim>
  void trim(Trim&& trim) {
    for (auto& text : texts_) trim(text);
    std::erase_if(rows_, [&](std::uint32_t i) { return texts_[i].empty(); });
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    const_iterator() = default;
    const_iterator(const ColumnTexts* owner, std::size_t at) : owner_(owner), at_(at) {}
    reference operator*() const { return (*owner_)[at_]; }
    pointer operator->() const { return &(*owner_)[at_]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return {owner_, at_++}; }
    bool operator==(const const_iterator&) const = default;

   private:
    const ColumnTexts* owner_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, rows_.size()}; }

  friend bool operator==(const ColumnTexts& a, const std::vector<std::string>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::vector<std::string> texts_;
  std::vector<std::uint32_t> rows_;
};

class ColumnCollector {
 public:
  // Shared strings, which cells name by index (add_shared). A reader that has the workbook's
  // table before the sheet hands it over first (adopt_shared) and refuses an index past it. One
  // that meets the table after the sheet (see read_sheet_and_shared) lets every index pass, then
  // offers the table's strings in turn (name_shared, offer_shared): only those that kept rows
  // name are held.
  void adopt_shared(std::vector<std::string> strings);
  std::size_t shared_count() const { return shared_count_; }

  // Rows and columns count from 0. An empty cell is no value and is ignored. `count` repeats the
  // cell down that many rows, holding its text once. False when the cell lies past the sheet's
  // limits, or its text past max_text_bytes (then too_long()).
  bool add(std::uint32_t row, std::uint32_t column, Cell cell, std::uint32_t count = 1);
  // A cell holding shared string `index`.
  bool add_shared(std::uint32_t row, std::uint32_t column, std::size_t index);

  // Once the sheet is read, before the table is offered: settles which strings kept rows name.
  void name_shared();
  // The table's next string: taken from `text` when a kept row names it, else left there.
  void offer_shared(std::string& text);
  std::size_t shared_offered() const { return shared_offered_; }
  // Whether a cell named a string at or past the end of what was offered.
  bool names_past_offered() const { return shared_named_end_ > shared_offered_; }

  // Whether a cell in `column` could still be part of the result; lets a reader skip work.
  bool wants(std::uint32_t column) const { return column <= min_column_; }

  // Set by a reader that met a text past max_text_bytes, and by add().
  void refuse_long_text() { too_long_ = true; }
  bool too_long() const { return too_long_; }

  // The rendered texts of the range's first column, top to bottom, untrimmed; texts that no
  // kept row names are dropped.
  ColumnTexts take() &&;

 private:
  bool place(std::uint32_t row, std::uint32_t column, std::uint32_t count);
  void push(std::uint32_t row, std::uint32_t column, std::uint32_t text, bool shared,
            std::uint32_t count);
  void settle();

  struct Key {
    std::uint32_t row;
    std::uint16_t column;  // below max_columns
    bool shared;           // `text` indexes shared_, else texts_
    std::uint32_t text;
  };
  std::vector<Key> keys_;
  std::vector<std::string> texts_;   // the texts of cells
  std::vector<std::string> shared_;  // the shared strings adopted, or those offered and kept
  std::vector<std::uint32_t> named_;  // the indexes that kept rows name, ascending, while offered
  std::size_t shared_count_ = 0;
  std::size_t shared_named_end_ = 0;  // one past the largest index a cell named
  std::size_t shared_offered_ = 0;
  std::uint32_t min_column_ = UINT32_MAX;
  bool sorted_ = true;
  bool too_long_ = false;
};

// Reads a sheet whose shared strings lie in a part of their own (xlsx, xlsb) so that memory
// follows the answer: the sheet first, no shared index refused; then the table streams past
// once and only the strings of kept rows are held. The answer, and every message, stays that of
// reading the table first: a fault of the table comes before any of the sheet, and where a cell
// names a string past the table, the sheet is read again knowing the table's size, so that the
// first fault in its order is the one given.
//   sheet(column, shared_count) reads the sheet into `column`, refusing a cell that names a
//     shared string at or past shared_count; it answers the sheet's error, if any;
//   table(column) (empty when the workbook has no table) offers each string to column in turn
//     (offer_shared) and answers the table's error, if any.
using SheetPass = std::function<std::optional<std::string>(ColumnCollector&, std::size_t)>;
using TablePass = std::function<std::optional<std::string>(ColumnCollector&)>;
std::expected<ColumnTexts, std::string> read_sheet_and_shared(const SheetPass& sheet,
                                                              const TablePass& table);

}  // namespace vandrelix::native::sheet
