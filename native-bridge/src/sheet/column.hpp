// Collects the first column of a sheet's range while a reader streams the sheet's valued cells.
// The range's leftmost column is the smallest column of any valued cell; a row's text counts only
// when its leftmost valued cell lies in that column. So only cells at or left of the smallest
// column seen so far are kept, one text per row, whatever the sheet's width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sheet/cell.hpp"

namespace vandrelix::native::sheet {

// The largest sheet that Excel and LibreOffice write (1,048,576 rows of 16,384 columns); a valued
// cell past it is damage. This also bounds what a repeated row of an OpenDocument sheet, a few
// bytes in the file, can expand to.
inline constexpr std::uint32_t max_rows = 1u << 20;
inline constexpr std::uint32_t max_columns = 1u << 14;

class ColumnCollector {
 public:
  // Rows and columns count from 0. An empty cell is no value and is ignored. `count` repeats the
  // cell down that many rows. False when the cell lies past the sheet's limits.
  bool add(std::uint32_t row, std::uint32_t column, Cell cell, std::uint32_t count = 1);

  // Whether a cell in `column` could still be part of the result; lets a reader skip work.
  bool wants(std::uint32_t column) const { return column <= min_column_; }

  // The rendered texts of the range's first column, top to bottom, untrimmed.
  std::vector<std::string> take() &&;

 private:
  struct Key {
    std::uint32_t row;
    std::uint32_t column;
  };
  std::vector<Key> keys_;
  std::vector<std::string> texts_;
  std::uint32_t min_column_ = UINT32_MAX;
  bool sorted_ = true;
};

}  // namespace vandrelix::native::sheet
