// xls: BIFF8 records and compound-file layouts that the table of cases does not write.
#include <gtest/gtest.h>

#include "sheet/read_excel_col.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::read_excel_col;
using Texts = std::vector<std::string>;

namespace {

std::string formula(std::uint32_t row, const std::string& result) {
  return biff(0x0006, biff_cell(row, 0).raw(result).u16(0).u32(0).u16(0).data);
}
std::string special(std::uint8_t kind, std::uint8_t value) {
  return Bytes().u8(kind).u8(0).u8(value).u8(0).u16(0).u16(0xFFFF).data;
}

std::expected<vandrelix::native::ColumnTexts, std::string> read_stream(const std::string& stream, const std::string& name = "Workbook") {
  TempDir dir;
  auto file = dir.file("book.xls");
  write_file(file, compound_file(name, stream));
  return read_excel_col(file);
}

// Shared strings split across CONTINUE records: the second string's characters break into the
// next record, which restates the flag byte (here switching from one byte to two a character).
std::string split_sst() {
  std::string first = Bytes().u16(5).u8(0).raw("plain").data;
  std::string second_head = Bytes().u16(6).u8(0).raw("abc").data;
  std::string second_tail = Bytes().u8(1).utf16(u"déf").data;
  std::string third = Bytes().u16(2).u8(8).u16(1).raw("ok").u32(0).data;  // with one rich run
  return biff(0x00FC, Bytes().u32(3).u32(3).raw(first).raw(second_head).data) +
         biff(0x003C, second_tail + third.substr(0, 4)) + biff(0x003C, third.substr(4));
}

std::string cells() {
  return biff(0x00FD, biff_cell(0, 0).u32(1).data) +
         biff(0x0204, biff_cell(1, 0).raw(biff_string("label")).data) +
         biff(0x027E, biff_cell(2, 0).u32((7u << 2) | 2).data) +
         biff(0x00BD, biff_cell(3, 0).data.substr(0, 4) + Bytes().u16(15).u32((250u << 2) | 3).u16(15).u32(1).u16(1).data) +
         biff(0x0205, biff_cell(4, 0).u8(0x07).u8(1).data) +
         formula(5, Bytes().f64(0.25).data) +
         formula(6, special(0, 0)) + biff(0x0207, biff_string("computed")) +
         formula(7, special(1, 1)) + formula(8, special(2, 0x17)) + formula(9, special(3, 0)) +
         biff(0x00FD, biff_cell(10, 0).u32(2).data) +
         // An embedded chart is a substream of its own: its EOF does not end the sheet.
         biff_bof(0x0020) + biff(0x0203, biff_cell(11, 0).f64(99).data) + biff_eof() +
         biff(0x00FD, biff_cell(12, 0).u32(0).data);
}

TEST(Xls, RecordsOfASheet) {
  const Texts expected{"abcdéf", "label", "7", "2.5", "ERROR(Div0)",
                       "0.25", "computed", "true", "ERROR(Ref)", "ok", "plain"};
  // Under 4,096 bytes the stream lives in the mini stream; padded past it, in regular sectors.
  std::string stream = xls_stream({{"S", cells()}}, split_sst());
  ASSERT_LT(stream.size(), 4096u);
  auto small = read_stream(stream);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(*small, expected);
  std::string padding = biff(0x0012, std::string(2000, '\0'));  // PROTECT records, ignored
  auto large = read_stream(xls_stream({{"S", cells()}}, split_sst() + padding + padding + padding));
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(*large, expected);
}

TEST(Xls, AChartOrModuleFirstGivesNoTexts) {
  std::string chart = xls_stream({{"Chart", ""}}, "", 2);
  auto texts = read_stream(chart);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_TRUE(texts->empty());
}

TEST(Xls, WorkbooksThatDoNotOpen) {
  std::string biff5 = biff(0x0809, Bytes().u16(0x0500).u16(5).u32(0).data) + biff_eof();
  std::string encrypted = xls_stream({{"S", ""}}, biff(0x002F, std::string(54, '\0')));
  std::string truncated = xls_stream({{"S", ""}}).substr(0, 30);
  for (auto file : {read_stream(biff5), read_stream(encrypted), read_stream(truncated),
                    read_stream(xls_stream({{"S", ""}}), "Book"), read_stream(xls_stream({{"S", ""}}), "Other")}) {
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().rfind("open workbook: ", 0), 0u);
  }
}

TEST(Xls, UnreadableFirstSheet) {
  std::string stream = xls_stream({{"S", biff(0x00FD, biff_cell(0, 0).u32(5).data)}});
  EXPECT_EQ(error_of(read_stream(stream)), "sheet \"S\": no shared string 5");
  std::string cut = xls_stream({{"S", biff(0x0203, biff_cell(0, 0).data)}});
  EXPECT_EQ(error_of(read_stream(cut)), "sheet \"S\": a cell record cut short");
}

// Compound files whose sector chains loop or point past the file's end fail to open.
TEST(Xls, BrokenSectorChains) {
  // Past 4,096 bytes, so that the stream's chain runs through the FAT.
  std::string stream =
      xls_stream({{"S", biff(0x0203, biff_cell(0, 0).f64(1).data)}}, biff(0x0012, std::string(5000, '\0')));
  std::string good = compound_file("Workbook", stream);
  ASSERT_TRUE(read_stream(stream));
  auto fat_at = good.size() - 512;  // the FAT is the last sector
  auto set_fat = [&](std::uint32_t index, std::uint32_t value) {
    std::string bad = good;
    for (int i = 0; i < 4; ++i) bad[fat_at + 4 * index + i] = static_cast<char>(value >> (8 * i));
    return bad;
  };
  TempDir dir;
  auto file = dir.file("book.xls");
  for (auto bad : {set_fat(3, 1), set_fat(3, 5000), set_fat(0, 0)}) {
    write_file(file, bad);
    EXPECT_EQ(error_of(read_excel_col(file)), "open workbook: " + file);
  }
}

}  // namespace
