// xlsb: records the table of cases does not write.
#include <gtest/gtest.h>

#include "sheet/read_excel_col.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::read_excel_col;
using Texts = std::vector<std::string>;

namespace {

// The cell record holds only its column, so the row record must come first. In an RK value bit 0
// means divide by 100 and bit 1 means a signed integer in the upper 30 bits; without bit 1 those
// bits are the top of a double.
std::string rk(std::uint32_t row, std::uint32_t value) {
  return xlsb_row(row) + xlsb_record(2, xlsb_cell(0).u32(value).data);
}
// Only the top half of the double is kept, so v must have its lower 34 bits clear, or bits of the
// number would pass for flags. 2.5 packs to 0x40040000; 1234.0 with x100 packs to 0x40934801, read
// as 12.34.
std::uint32_t rk_double(double v, bool x100) {
  return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(v) >> 32) | (x100 ? 1 : 0);
}

TEST(Xlsb, CellRecordsAndFormulaResults) {
  std::string long_text(300, 'x');  // a record size that takes two varint bytes
  // Each of rows 0 to 9 yields one text. The formula records store their result ahead of the
  // zeroed trailing fields, and that result is the text. Row 10 has a blank in column 0 and a
  // number in column 1, so it adds nothing.
  std::string records =
      rk(0, (123u << 2) | 2) +                                  // integer
      rk(1, (static_cast<std::uint32_t>(-250) << 2) | 3) +      // integer / 100
      rk(2, rk_double(2.5, false)) +                            // high bits of a double
      rk(3, rk_double(1234.0, true)) +                          // double / 100
      xlsb_row(4) + xlsb_record(6, xlsb_cell(0).raw(xlsb_wide(long_text)).data) +
      xlsb_row(5) + xlsb_record(62, xlsb_cell(0).u8(1).raw(xlsb_wide("rich")).u32(0).data) +
      xlsb_row(6) + xlsb_record(8, xlsb_cell(0).raw(xlsb_wide("formula")).u16(0).u32(0).data) +
      xlsb_row(7) + xlsb_record(9, xlsb_cell(0).f64(0.5).u16(0).u32(0).data) +
      xlsb_row(8) + xlsb_record(10, xlsb_cell(0).u8(1).u16(0).u32(0).data) +
      xlsb_row(9) + xlsb_record(11, xlsb_cell(0).u8(0x2A).u16(0).u32(0).data) +
      xlsb_row(10) + xlsb_record(1, xlsb_cell(0).data) + xlsb_record(5, xlsb_cell(1).f64(1).data);
  TempDir dir;
  auto file = dir.file("book.xlsb");
  write_xlsb(file, {{"S", xlsb_sheet(records)}});
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (Texts{"123", "-2.5", "2.5", "12.34", long_text, "rich", "formula", "0.5", "true",
                           "ERROR(NA)"}));
}

TEST(Xlsb, DamagedRecordsAreTheSheetsError) {
  const std::string too_long = "sheet \"S\": a text longer than 262144 bytes";
  struct Case {
    const char* name;
    std::string sheet;
    std::string message;
  };
  // The first case states 127 bytes and only five follow. A size takes at most four bytes of seven
  // bits, so a fifth is refused and (1u << 28) - 1 is the largest size a header can state. The
  // short cells hold four bytes where a double needs eight, and one character where 1000 are
  // stated.
  const Case cases[] = {
      {"size past the end", xlsb_row(0) + std::string("\x05\x7f", 2) + "short",
       "sheet \"S\": xl/worksheets/sheet1.bin: the last record is cut short"},
      {"size varint of five bytes", std::string("\x05\xff\xff\xff\xff\x01", 6),
       "sheet \"S\": xl/worksheets/sheet1.bin: a record header too long"},
      {"payload shorter than its cell", xlsb_row(0) + xlsb_record(5, xlsb_cell(0).u32(1).data),
       "sheet \"S\": xl/worksheets/sheet1.bin: a cell record cut short"},
      {"string longer than its record", xlsb_row(0) + xlsb_record(6, xlsb_cell(0).u32(1000).u16('a').data),
       "sheet \"S\": xl/worksheets/sheet1.bin: a cell record cut short"},
      {"cell before any row", xlsb_record(5, xlsb_cell(0).f64(1).data),
       "sheet \"S\": xl/worksheets/sheet1.bin: a cell before its row"},
      {"shared string index", xlsb_row(0) + xlsb_record(7, xlsb_cell(0).u32(3).data),
       "sheet \"S\": xl/worksheets/sheet1.bin: no shared string 3"},
      // No record of a sheet is longer than a cell's text at the limit, its runs and phonetics
      // allow; a longer one is refused at its header, before its bytes are read.
      {"string cell longer than any text needs", xlsb_row(0) + xlsb_header(6, (1u << 28) - 1) + "short", too_long},
      {"record longer than any text needs", xlsb_row(0) + xlsb_header(300, (8u << 20) + 1), too_long},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto file = dir.file("book.xlsb");
    write_xlsb(file, {{"S", c.sheet}}, xlsb_sst({"one"}));
    EXPECT_EQ(error_of(read_excel_col(file)), c.message) << c.name;
  }
  // The same bound in the shared strings, and a record of the bound itself is read over.
  auto file = dir.file("book.xlsb");
  // Nothing follows this header, so the limit message can only come from checking the stated size
  // first. The error names the sheet although the record lies in the shared strings.
  write_xlsb(file, {{"S", xlsb_sheet(xlsb_row(0) + xlsb_record(7, xlsb_cell(0).u32(0).data))}},
             xlsb_header(19, (8u << 20) + 1));
  EXPECT_EQ(error_of(read_excel_col(file)), too_long);
  // Exactly 8 MiB is accepted, before the cell in the sheet and after "one" in the shared strings.
  write_xlsb(file, {{"S", xlsb_sheet(xlsb_row(0) + xlsb_record(300, std::string(8u << 20, '\0')) +
                                     xlsb_record(7, xlsb_cell(0).u32(0).data))}},
             xlsb_sst({"one"}) + xlsb_record(300, std::string(8u << 20, '\0')));
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (Texts{"one"}));
}

TEST(Xlsb, SharedStringsNamedInAnyOrderAndColumn) {
  auto shared = [](std::uint32_t col, std::uint32_t index) { return xlsb_record(7, xlsb_cell(col).u32(index).data); };
  // As in xlsx: B1 goes once A2 is read, and with it the string it names and B2's missing one.
  std::string records = xlsb_row(0) + shared(1, 3) + xlsb_row(1) + shared(0, 4) + shared(1, 99) + xlsb_row(3) +
                        shared(0, 1) + xlsb_row(2) + shared(0, 4) + xlsb_row(4) + shared(0, 5) + shared(0, 2);
  TempDir dir;
  auto file = dir.file("book.xlsb");
  write_xlsb(file, {{"S", xlsb_sheet(records)}}, xlsb_sst({"zero", "one", "two", "three", "four", "five"}));
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  // A2 and A3 both name string 4 and A4 names 1. A5 is given twice, and the later index 2 wins
  // over 5. Row 3 is written before row 2, yet the texts come in row order.
  EXPECT_EQ(*texts, (Texts{"four", "four", "one", "two"}));
  // Four rows hold three texts: "four" is kept once, and "three" and "five" are not kept.
  EXPECT_EQ(texts->texts().size(), 3u);
}

TEST(Xlsb, SharedStringFaultsGiveTheFirstMessage) {
  const std::string missing = xlsb_row(0) + xlsb_record(7, xlsb_cell(0).u32(3).data);
  const std::string cut = xlsb_row(1) + xlsb_record(5, xlsb_cell(0).u32(1).data);
  const std::string in_sheet = "sheet \"S\": xl/worksheets/sheet1.bin: ";
  // The record's own size is right, but it states ten characters and holds none, so the fault is
  // in the string and not in the record's framing.
  const std::string damaged_sst = xlsb_record(19, Bytes().u8(0).u32(10).data);
  struct Case {
    const char* name;
    std::string records;
    std::optional<std::string> sst;
    std::string message;
  };
  // A fault in the shared strings outranks one in the sheet, even when no cell names the string at
  // fault. Between two faults in the sheet the earlier record decides. With std::nullopt there is
  // no strings part, so even index 0 is missing.
  const Case cases[] = {
      {"missing string, then damage", missing + cut, xlsb_sst({"one"}), in_sheet + "no shared string 3"},
      {"damage, then missing string", xlsb_row(0) + xlsb_record(5, xlsb_cell(0).u32(1).data) + missing,
       xlsb_sst({"one"}), in_sheet + "a cell record cut short"},
      {"no shared strings part", xlsb_row(0) + xlsb_record(7, xlsb_cell(0).u32(0).data), std::nullopt,
       in_sheet + "no shared string 0"},
      {"damaged strings, then a missing string", missing, damaged_sst,
       "shared strings: xl/sharedStrings.bin: a shared string cut short"},
      {"damaged strings, sheet damaged too", cut, damaged_sst,
       "shared strings: xl/sharedStrings.bin: a shared string cut short"},
      {"a string past the limit that nothing names, sheet damaged", cut, xlsb_sst({"one", std::string(262145, 'x')}),
       "sheet \"S\": a text longer than 262144 bytes"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto file = dir.file("book.xlsb");
    write_xlsb(file, {{"S", xlsb_sheet(c.records)}}, c.sst);
    EXPECT_EQ(error_of(read_excel_col(file)), c.message) << c.name;
  }
}

}  // namespace
