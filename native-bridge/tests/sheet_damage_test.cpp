// Truncated and byte-flipped copies of a fixture of each format: each gives a list or one of the
// reader's own messages, and nothing reads past a buffer (the test runs under AddressSanitizer
// and UBSan).
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "sheet/column.hpp"
#include "sheet/read_excel_col.hpp"
#include "sheet/xml_events.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::read_excel_col;
using vandrelix::native::sheet::max_markup_bytes;
using vandrelix::native::sheet::max_text_bytes;

namespace {

// What a damaged workbook may answer instead of its texts: read_excel_col's own two messages, or,
// when its first sheet cannot be read, a message of the readers (native-bridge/src/sheet) as they
// word it: where (a sheet, the shared strings, a part or stream of the file, a cell), then what.
// A reader's new message belongs in this list.
::testing::AssertionResult is_readers_own_message(const std::string& message, const std::string& path) {
  if (message == "open workbook: " + path || message == "workbook has no sheets") return ::testing::AssertionSuccess();
  static const std::string where =
      R"((?:sheet ".*"|shared strings|[\w./\[\]-]+\.(?:xml|bin|rels)|Workbook|directory|mini stream|)"
      R"(mini sector table|cell at row \d+, column \d+): )";
  static const char* const what[] = {
      // the package (xlsx, xlsb, ods)
      R"(not a zip archive: .+)", R"(missing part .+)", R"(cannot open part .+: .+)", R"(damaged part .+: .+)",
      R"(a DOCTYPE is not accepted)", R"([A-Za-z][\w ()'&;,-]* at line \d+)", R"(markup longer than \d+ bytes)",
      R"(needs more than \d+ bytes to parse)", R"(a relationship without Id, Type or Target)",
      R"(no workbook part in the package)", R"(sheet ".*" has no part)",
      // xlsx
      R"(a row numbered ".*")", R"(a cell named ".*")", R"(a cell past the sheet's last row or column)",
      R"(no shared string ".*")", R"(not a boolean ".*")", R"(not a number ".*")", R"(unknown cell type ".*")",
      R"(a sheet without its name or relationship)",
      // every format
      R"(a text longer than \d+ bytes)",
      // xlsb
      R"(a record header too long)", R"(the last record is cut short)", R"(a sheet record cut short)",
      R"(a shared string cut short)", R"(a row record cut short)", R"(a cell record cut short)",
      R"(a cell before its row)", R"(an unknown error code \d+)", R"(no shared string \d+)",
      // ods
      R"(a repeat count ".*")", R"(a cell whose .+ is no number)", R"(a cell whose boolean-value is no boolean)",
      R"(a date cell without its date-value)", R"(a time cell without its time-value)",
      R"(a cell of value type ".*")", R"(a run of \d+ spaces)",
      // xls and its compound file
      R"(a record cut short)", R"(the workbook stream ends before its last record)",
      R"(no sheet at its recorded offset)", R"(a cell past the sheet's last column)",
      R"(a formula's string cut short)", R"(a formula result of unknown kind)",
      R"(a shared string table cut short)", R"(no workbook at the stream's start)",
      R"(BIFF5 and earlier workbooks are not supported)", R"(encrypted workbooks are not supported)",
      R"(cannot open the file)", R"(not a compound file)", R"(a compound file header out of its rules)",
      R"(a compound file cut short)", R"(more sector tables than sectors)",
      R"(a sector table list that loops or leaves the file)", R"(a sector table past the file end)",
      R"(a compound file without its root)", R"(no stream .+)", R"(a stream shorter than its size)",
      R"(a chain past the file end)", R"(a chain that loops)", R"(a stream larger than the file)",
      R"(past the file end)", R"(cannot read the file)",
      // the format choice
      R"(Cannot detect file format)",
  };
  static const std::regex own = [] {
    std::string alternatives;
    for (const char* w : what) alternatives += std::string(alternatives.empty() ? "" : "|") + "(?:" + w + ")";
    return std::regex("(?:" + where + ")*(?:" + alternatives + ")");
  }();
  if (std::regex_match(message, own)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not a message of the reader: \"" << message << "\"";
}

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
    if (!result) {
      EXPECT_TRUE(is_readers_own_message(result.error(), file));
    }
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
    auto result = read_excel_col(file);
    if (!result) {
      EXPECT_TRUE(is_readers_own_message(result.error(), file));
    }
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
    auto result = read_excel_col(file);
    if (!result) {
      EXPECT_TRUE(is_readers_own_message(result.error(), file));
    }
  }
}

// A cell's tag of megabytes (an attribute no reader knows, an ods string value) is the damage of
// its part: of the first sheet in an xlsx, of the workbook in an ods, whose sheets all lie in
// one part. The longest such value a real cell needs, its text at the limit written as escapes,
// still reads.
TEST(DamageXml, MarkupOfMegabytesIsThePartsDamage) {
  const std::string huge(max_markup_bytes + max_markup_bytes / 4, 'a');
  const std::string ods_head =
      R"(<table:table table:name="S"><table:table-row><table:table-cell office:value-type="string" office:string-value=")";
  const std::string ods_tail = R"("><text:p>x</text:p></table:table-cell></table:table-row></table:table>)";
  TempDir dir;
  auto xlsx = dir.file("huge.xlsx");
  write_xlsx(xlsx, {{"S", worksheet_xml(R"(<row r="1"><c r="A1" unknown=")" + huge + R"("><v>1</v></c></row>)")}});
  EXPECT_EQ(error_of(read_excel_col(xlsx)),
            "sheet \"S\": xl/worksheets/sheet1.xml: markup longer than " + std::to_string(max_markup_bytes) + " bytes");
  auto ods = dir.file("huge.ods");
  write_ods(ods, ods_content(ods_head + huge + ods_tail));
  EXPECT_EQ(error_of(read_excel_col(ods)), "open workbook: " + ods);

  std::string quotes;
  for (std::size_t i = 0; i < max_text_bytes; ++i) quotes += "&quot;";
  auto largest = dir.file("largest.ods");
  write_ods(largest, ods_content(ods_head + quotes + ods_tail));
  auto texts = read_excel_col(largest);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, std::vector<std::string>{std::string(max_text_bytes, '"')});
}

}  // namespace
