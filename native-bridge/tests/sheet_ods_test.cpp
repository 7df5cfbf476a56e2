// ods: what the table of cases does not write.
#include <gtest/gtest.h>

#include "sheet/read_excel_col.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::read_excel_col;
using Texts = std::vector<std::string>;

namespace {

// Puts the given table markup into a new ods file and returns what read_excel_col makes of it,
// text list or error alike. The temporary directory is a local, so the read has to finish before
// the function returns.
std::expected<vandrelix::native::ColumnTexts, std::string> read_tables(const std::string& tables) {
  TempDir dir;
  auto file = dir.file("book.ods");
  write_ods(file, ods_content(tables));
  return read_excel_col(file);
}

// One table of nine rows with one cell each. Seven give a text, and the two that the expected list
// leaves out are the cell without a value type and the one of type "void", although both hold a
// paragraph.
TEST(Ods, ValueTypesAndTexts) {
  auto texts = read_tables(
      R"(<table:table table:name="S">)"
      R"(<table:table-row><table:table-cell office:value-type="percentage" office:value="0.25"><text:p>25%</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="currency" office:currency="EUR" office:value="-3"><text:p>-3 €</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="date" office:date-value="2024-01-02T03:04:05"><text:p>02.01.24</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="time" office:time-value="PT12H30M00S"><text:p>12:30</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>a<text:s text:c="3"/>b<text:tab/>c<text:line-break/>d <text:span text:style-name="T1">span</text:span><text:s/></text:p><text:p>second</text:p>)"
      R"(<office:annotation><text:p>a comment</text:p></office:annotation><draw:frame><draw:text-box><text:p>a shape</text:p></draw:text-box></draw:frame></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="string" office:string-value="from the attribute"><text:p>shown</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell><text:p>no value type</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="void"><text:p>void</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="float" office:value="1" calcext:value-type="error"><text:p>Err:502</text:p></table:table-cell></table:table-row>)"
      R"(</table:table>)");
  // The list may be dereferenced only after this check, since on failure the result holds an error
  // message instead.
  ASSERT_TRUE(texts) << texts.error();
  // Numbers come from office:value and not from the shown paragraph, so "25%" reads as 0.25 and
  // "-3 €" as -3. In the fifth text the space element with a count of 3 gives three spaces, the
  // one without a count gives one, and the second paragraph starts on a new line, while the
  // annotation and the shape add nothing. The error cell is the reverse case: its paragraph wins
  // over the stored value 1.
  EXPECT_EQ(*texts, (Texts{"0.25", "-3", R"(DateTimeIso("2024-01-02T03:04:05"))",
                           R"(DurationIso("PT12H30M00S"))", "a   b\tc\nd span \nsecond",
                           "from the attribute", "Err:502"}));
}

// The row counts add up to 3 + 1048000 + 1 + 1 + 1048000, far more than a sheet's 1048576 rows,
// and the read must still succeed because the surplus rows hold no value.
TEST(Ods, RepeatsAreCountedNotExpanded) {
  // The million empty rows office suites end a sheet with only move the row index; a repeated
  // valued row repeats its text; a repeated valued cell counts once, as the leftmost.
  auto texts = read_tables(
      R"(<table:table table:name="S">)"
      R"(<table:table-row table:number-rows-repeated="3"><table:table-cell table:number-columns-repeated="2" office:value-type="string"><text:p>same</text:p></table:table-cell><table:table-cell/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)"
      R"(<table:table-row><table:table-cell table:number-columns-spanned="2" office:value-type="float" office:value="7"><text:p>7</text:p></table:table-cell><table:covered-table-cell office:value-type="float" office:value="8"/></table:table-row>)"
      R"(<table:table-row><table:covered-table-cell office:value-type="float" office:value="9"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:style-name="ce1" table:number-columns-repeated="255"/></table:table-row>)"
      R"(</table:table>)");
  ASSERT_TRUE(texts) << texts.error();
  // The first row stands for three rows, and its doubled cell gives one text in each, hence three
  // times "same". The 8 lies under the span in the second column and is not read, but the 9 is a
  // covered cell in the first column and does count.
  EXPECT_EQ(*texts, (Texts{"same", "same", "same", "7", "9"}));
}

// The two empty cells push the value 1 into the third column. It is still read, because the column
// taken is the leftmost one that holds a value, not column A. The 2 of the second table must not
// appear.
TEST(Ods, OnlyTheFirstTableIsRead) {
  auto texts = read_tables(
      R"(<table:table table:name="First"><table:table-row><table:table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="float" office:value="1"/></table:table-row></table:table>)"
      R"(<table:table table:name="Second"><table:table-row><table:table-cell office:value-type="float" office:value="2"/></table:table-row></table:table>)");
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (Texts{"1"}));
}

// Each damaged cell fails the whole read with a message that names the sheet, so no partial list
// comes back.
TEST(Ods, DamagedCellsAreTheSheetsError) {
  // A decimal comma is refused outright; reading the value as 1 up to the comma would hide the
  // damage.
  EXPECT_EQ(error_of(read_tables(R"(<table:table table:name="S"><table:table-row><table:table-cell office:value-type="float" office:value="1,5"/></table:table-row></table:table>)")),
            "sheet \"S\": a cell whose value is no number");
  // A few bytes that would make gigabytes: a valued row repeated past the last row, a run of
  // four thousand million spaces.
  EXPECT_EQ(error_of(read_tables(R"(<table:table table:name="S"><table:table-row table:number-rows-repeated="1048577"><table:table-cell office:value-type="string"><text:p>x</text:p></table:table-cell></table:table-row></table:table>)")),
            "sheet \"S\": a cell past the sheet's last row or column");
  // The message repeats the count as written, 4000000000, a number that still fits an unsigned
  // 32-bit integer but not a signed one.
  EXPECT_EQ(error_of(read_tables(R"(<table:table table:name="S"><table:table-row><table:table-cell office:value-type="string"><text:p>a<text:s text:c="4000000000"/></text:p></table:table-cell></table:table-row></table:table>)")),
            "sheet \"S\": a run of 4000000000 spaces");
  // Here the content is refused for its DOCTYPE before there is a table to name, so the message
  // carries the file's path instead of a sheet.
  TempDir dir;
  auto file = dir.file("book.ods");
  write_ods(file, R"(<?xml version="1.0"?><!DOCTYPE x><x/>)");
  EXPECT_EQ(error_of(read_excel_col(file)), "open workbook: " + file);
}

}  // namespace
