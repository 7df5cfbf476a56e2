// Truncated and byte-flipped copies of a fixture of each format: each gives a list or an error,
// and nothing reads past a buffer (the test runs under AddressSanitizer and UBSan).
#include <gtest/gtest.h>

#include <random>

#include "sheet/read_excel_col.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::read_excel_col;

namespace {

TestBook fixture_book() {
  TestSheet sheet{{0, 0, std::string(" text ")}, {1, 0, 2.5},           {2, 0, true},
                  {3, 0, Error{"#N/A"}},         {4, 0, Blank{}},       {5, 1, std::string("b")},
                  {6, 0, std::string("line\nbreak")}, {7, 2, 1e23}};
  return {{{"First", sheet}, {"Second", {{0, 0, std::string("x")}}}}};
}

class Damage : public testing::TestWithParam<Format> {};

TEST_P(Damage, TruncatedAndFlippedCopiesFailCleanly) {
  TempDir dir;
  auto original_path = dir.file(std::string("original.") + extension(GetParam()));
  write_test_book(GetParam(), original_path, fixture_book());
  const std::string original = read_file(original_path);
  ASSERT_TRUE(read_excel_col(original_path));

  std::mt19937 random(20240101u + static_cast<unsigned>(GetParam()));
  auto file = dir.file(std::string("damaged.") + extension(GetParam()));
  int opened = 0, failed = 0;
  auto check = [&](const std::string& bytes) {
    write_file(file, bytes);
    auto result = read_excel_col(file);
    (result ? opened : failed)++;
  };
  for (int i = 0; i < 80; ++i) check(original.substr(0, random() % original.size()));
  for (int i = 0; i < 160; ++i) {
    std::string bytes = original;
    int flips = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < flips; ++k) bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
    check(bytes);
  }
  EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Sheet, Damage,
                         testing::Values(Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods),
                         [](const auto& info) { return std::string(extension(info.param)); });

// The xls readers' longer paths: a regular stream, strings over CONTINUE records, formulas.
TEST(DamageXls, FlippedBytesOfTheRecordsThemselves) {
  Bytes sst;
  sst.u32(2).u32(2).u16(4).u8(0).raw("abcd").u16(3).u8(1).utf16(u"xyz");
  std::string stream = xls_stream(
      {{"S", biff(0x00FD, biff_cell(0, 0).u32(1).data) +
                 biff(0x0006, biff_cell(1, 0).u8(0).u8(0).u8(0).u8(0).u16(0).u16(0xFFFF).u16(0).u32(0).u16(0).data) +
                 biff(0x0207, biff_string("computed")) + biff(0x00BD, Bytes().u16(2).u16(0).u16(15).u32((9u << 2) | 2).u16(0).data)}},
      biff(0x00FC, sst.data.substr(0, 15)) + biff(0x003C, sst.data.substr(15)) + biff(0x0012, std::string(4200, '\0')));
  const std::string original = compound_file("Workbook", stream);
  TempDir dir;
  auto file = dir.file("book.xls");
  write_file(file, original);
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (std::vector<std::string>{"xyz", "computed", "9"}));
  std::mt19937 random(7);
  // Flips in the header, the directory and the FAT sector (the file's last), and anywhere.
  for (int i = 0; i < 200; ++i) {
    std::string bytes = original;
    std::size_t at = i % 4 == 0   ? random() % 512
                     : i % 4 == 1 ? bytes.size() - 1024 + random() % 1024
                                  : random() % bytes.size();
    bytes[at] ^= static_cast<char>(1 + random() % 255);
    write_file(file, bytes);
    (void)read_excel_col(file);
  }
}

// Inside a zip, flipped bytes mostly stop the inflate; flipped bytes of the xlsb parts
// themselves reach the record reader.
TEST(DamageXlsb, FlippedBytesOfTheRecordsThemselves) {
  const std::string sheet = xlsb_sheet(
      xlsb_row(0) + xlsb_record(7, xlsb_cell(0).u32(0).data) + xlsb_row(1) +
      xlsb_record(2, xlsb_cell(0).u32((5u << 2) | 2).data) + xlsb_row(2) +
      xlsb_record(6, xlsb_cell(0).raw(xlsb_wide("inline")).data) + xlsb_row(3) +
      xlsb_record(8, xlsb_cell(0).raw(xlsb_wide("formula")).u16(0).u32(0).data));
  const std::string sst = xlsb_sst({"one", std::string(200, 'x')});
  TempDir dir;
  auto file = dir.file("book.xlsb");
  write_xlsb(file, {{"S", sheet}}, sst);
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (std::vector<std::string>{"one", "5", "inline", "formula"}));
  std::mt19937 random(11);
  for (int i = 0; i < 300; ++i) {
    std::string s = sheet, t = sst;
    std::string& target = i % 3 == 0 ? t : s;
    for (int k = 0; k < 1 + i % 3; ++k) target[random() % target.size()] ^= static_cast<char>(1 + random() % 255);
    if (i % 5 == 0) target.resize(random() % target.size());
    write_xlsb(file, {{"S", s}}, t);
    (void)read_excel_col(file);
  }
}

}  // namespace
