// One table of cases, each written as xls, xlsx, xlsb and ods by the builders and read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sheet/read_excel_col.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::read_excel_col;

namespace {

// One workbook and the texts expected from its first sheet. The name also becomes the file's stem
// in TableOfCases, so it has to be usable in a file name.
struct Case {
  const char* name;
  TestBook book;
  std::vector<std::string> texts;
};

// Rows and columns count from zero, so rows 1 to 8 and columns 1 to 3 are B2 to D9. Each cell
// holds its own reference as text, which lets a failure show which column was read.
TestSheet block_b2_d9() {
  TestSheet sheet;
  for (std::uint32_t r = 1; r <= 8; ++r)
    for (std::uint32_t c = 1; c <= 3; ++c) sheet.push_back({r, c, ref(r, c)});
  return sheet;
}

// Puts the values in column A from row 1 down; a value's index is its row, so a Blank still takes
// up a row.
TestSheet column(std::vector<Value> values) {
  TestSheet sheet;
  for (std::uint32_t r = 0; r < values.size(); ++r) sheet.push_back({r, 0, values[r]});
  return sheet;
}

std::vector<Case> cases() {
  auto with_a20 = block_b2_d9();
  // Row 19, column 0 is A20. It comes after the block, yet it makes A the leftmost valued column,
  // so the B texts drop out and only "a20" is expected.
  with_a20.push_back({19, 0, std::string("a20")});
  // The empty first sheet must give an empty list, not the texts of the second. Numbers are
  // expected as the shortest digits that read back to the same double, and without an exponent:
  // 5e-324 needs 323 zeros after the point before its 5, and the largest double is 17 digits
  // followed by 292 zeros. Blank and all-space cells leave no entry behind, and trimming covers
  // U+00A0 and U+3000 as well as plain spaces.
  return {
      {"RangeStartsAtTheLeftmostValuedColumn", {{{"S", block_b2_d9()}}},
       {"B2", "B3", "B4", "B5", "B6", "B7", "B8", "B9"}},
      {"ALaterCellFurtherLeftMovesTheRange", {{{"S", with_a20}}}, {"a20"}},
      {"EmptyFirstSheetBeforeAFullOne", {{{"Empty", {}}, {"Full", column({std::string("x")})}}}, {}},
      {"TrimAndSkip",
       {{{"S", column({std::string(" 12 "), Blank{}, std::string("   "), 3.0, 2.5, true})}}},
       {"12", "3", "2.5", "true"}},
      {"Numbers",
       {{{"S", column({0.1, 0.1 + 0.2, 1e21, 1e23, 1e-7, -0.0, 5e-324, 1.7976931348623157e308})}}},
       {"0.1", "0.30000000000000004", "1000000000000000000000", "100000000000000000000000",
        "0.0000001", "-0", "0." + std::string(323, '0') + "5",
        "17976931348623157" + std::string(292, '0')}},
      {"Errors",
       {{{"S", column({Error{"#DIV/0!"}, Error{"#N/A"}, Error{"#NAME?"}, Error{"#NULL!"},
                       Error{"#NUM!"}, Error{"#REF!"}, Error{"#VALUE!"}, Error{"#GETTING_DATA"}})}}},
       {"ERROR(Div0)", "ERROR(NA)", "ERROR(Name)", "ERROR(Null)", "ERROR(Num)", "ERROR(Ref)",
        "ERROR(Value)", "ERROR(GettingData)"}},
      {"Serials", {{{"S", column({45000.0, 45000.75})}}}, {"45000", "45000.75"}},
      {"LineBreakKeptTrailingNbspTrimmed",
       {{{"S", column({std::string("two\nlines"), std::string("nbsp\u00a0"), std::string("\u3000wide")})}}},
       {"two\nlines", "nbsp", "wide"}},
      // A blank with a style is no value: it does not pull the range to column A.
      {"StyledBlanksDoNotCount",
       {{{"S", {{0, 0, Blank{}}, {5, 0, Blank{}}, {1, 1, std::string("b")}, {2, 1, 1.5}}}}},
       {"b", "1.5"}},
      // An empty text is a value: the range starts at its column even though its row is skipped.
      {"AnEmptyTextCounts", {{{"S", {{0, 0, std::string("")}, {0, 1, std::string("b")}}}}}, {}},
  };
}

// The parameter is the format to write, so each TEST_P body runs once per format with a temporary
// directory of its own.
class Formats : public testing::TestWithParam<Format> {
 protected:
  TempDir dir;
  // Gives the file the extension that belongs to the format under test, so the reader picked by
  // extension is the matching one.
  std::string path(const std::string& stem) { return dir.file(stem + "." + extension(GetParam())); }
};

TEST_P(Formats, TableOfCases) {
  for (const auto& c : cases()) {
    auto file = path(c.name);
    write_test_book(GetParam(), file, c.book);
    auto texts = read_excel_col(file);
    // A failed read ends the whole table for this format, because the dereference below needs a
    // value. A mere difference in texts lets the remaining cases run. The error is only evaluated
    // when the assertion fails.
    ASSERT_TRUE(texts) << c.name << ": " << texts.error();
    EXPECT_EQ(*texts, c.texts) << c.name;
  }
}

TEST_P(Formats, NoSheetsIsItsOwnError) {
  auto file = path("none");
  write_test_book(GetParam(), file, TestBook{});
  // A workbook without sheets is an error, unlike a sheet without cells, which reads as an empty
  // list.
  EXPECT_EQ(error_of(read_excel_col(file)), "workbook has no sheets");
}

TEST_P(Formats, OpensByTrialWhateverTheExtension) {
  const TestBook book{{{"S", column({std::string("x"), 2.0})}}};
  // None of these names picks a reader: the upper-case ones do not count as known extensions, and
  // the others are absent or unknown. So "upper.XLS" must open even when it holds an ods workbook.
  for (std::string name : {"upper.XLSX", "upper.XLS", "none", "other.txt"}) {
    auto file = dir.file(name);
    write_test_book(GetParam(), file, book);
    auto texts = read_excel_col(file);
    ASSERT_TRUE(texts) << name << ": " << texts.error();
    EXPECT_EQ(*texts, (std::vector<std::string>{"x", "2"})) << name;
  }
}

TEST_P(Formats, TheLowerCaseExtensionsChooseTheReaderWithoutATrial) {
  const std::pair<const char*, Format> extensions[] = {
      {"xls", Format::Xls},   {"xla", Format::Xls},   {"xlsx", Format::Xlsx}, {"xlsm", Format::Xlsx},
      {"xlam", Format::Xlsx}, {"xlsb", Format::Xlsb}, {"ods", Format::Ods}};
  for (auto [ext, format] : extensions) {
    auto file = dir.file(std::string("book.") + ext);
    write_test_book(GetParam(), file, TestBook{{{"S", column({std::string("x")})}}});
    auto texts = read_excel_col(file);
    // A known extension is binding: xlsx content in "book.xlsm" opens, but the same content in
    // "book.ods" fails instead of being tried with the other readers.
    if (format == GetParam()) {
      EXPECT_TRUE(texts) << ext;
    } else {
      EXPECT_EQ(error_of(texts), "open workbook: " + file) << ext;
    }
  }
}

// The extension serves as the suffix of the test name, so it must be alphanumeric and differ
// between formats.
INSTANTIATE_TEST_SUITE_P(Sheet, Formats,
                         testing::Values(Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods),
                         [](const auto& info) { return std::string(extension(info.param)); });

TEST(OpenFailures, MissingAndDamagedFilesGiveTheSameMessage) {
  TempDir dir;
  auto file = dir.file("book.xlsx");
  // Read before anything is written to the path; the same path then serves for the damaged file,
  // so the two messages can be compared exactly.
  auto missing = read_excel_col(file);
  write_file(file, "PK\x03\x04 not really a zip");
  auto damaged = read_excel_col(file);
  EXPECT_EQ(error_of(missing), "open workbook: " + file);
  EXPECT_EQ(error_of(damaged), "open workbook: " + file);
  // With no extension to choose a reader, this goes through the trial of formats, and the message
  // must be the same once all of them have failed.
  auto odd = dir.file("not a book");
  write_file(odd, "hello");
  EXPECT_EQ(error_of(read_excel_col(odd)), "open workbook: " + odd);
}

}  // namespace
