// xlsx: files written by libxlsxwriter, and minimal packages for what it cannot write.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "sheet/read_excel_col.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::read_excel_col;
using Texts = std::vector<std::string>;

namespace {

// Returns void because ASSERT_EQ leaves the function with a bare return. That ends only this
// helper, so after a failed close the caller still goes on to read the file. Column A is written
// from row 0 down to row 9, an order that constant-memory mode needs, as libxlsxwriter flushes a
// row once a later one begins.
void write_with_xlsxwriter(const std::string& path, bool constant_memory) {
  lxw_workbook_options options{};
  options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd hh:mm");
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  // The spaces at both ends are there to be trimmed: the reader is expected to give "shared text".
  worksheet_write_string(ws, 0, 0, " shared text ", nullptr);
  worksheet_write_number(ws, 1, 0, 2.5, nullptr);
  worksheet_write_number(ws, 2, 0, 3, nullptr);
  worksheet_write_boolean(ws, 3, 0, 1, nullptr);
  // The last argument is the result stored with the formula. The expected text "2" is that number,
  // as nothing here calculates 1+1.
  worksheet_write_formula_num(ws, 4, 0, "=1+1", nullptr, 2);
  lxw_datetime when{2024, 1, 2, 12, 0, 0};
  // A date is stored as a day count with a number format. 2024-01-02 is day 45293 and noon adds
  // half a day, so the texts are "45293.5" and "45293": the format does not turn them into dates.
  worksheet_write_datetime(ws, 5, 0, &when, date);
  lxw_datetime day{2024, 1, 2, 0, 0, 0};
  worksheet_write_datetime(ws, 6, 0, &day, date);
  lxw_rich_string_tuple a{bold, const_cast<char*>("rich ")};
  lxw_rich_string_tuple b{nullptr, const_cast<char*>("text")};
  // The null pointer ends the list of runs; libxlsxwriter finds the end by it, so it must stay
  // last. The two runs come back joined as "rich text".
  lxw_rich_string_tuple* runs[] = {&a, &b, nullptr};
  worksheet_write_rich_string(ws, 7, 0, runs, nullptr);
  // A cell with a format and no value gives no text, so ten rows yield nine texts and
  // "line\nbreak" follows "rich text" directly.
  worksheet_write_blank(ws, 8, 0, bold);
  worksheet_write_string(ws, 9, 0, "line\nbreak", nullptr);
  worksheet_write_string(ws, 0, 1, "not read", nullptr);
  // A second sheet, so that the test also covers a workbook with more than the one sheet that is
  // read.
  workbook_add_worksheet(wb, "Later");
  // Closing is what writes the file and frees the workbook, so neither wb nor ws may be used after
  // it.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

TEST(Xlsx, ReadsWhatLibxlsxwriterWrites) {
  // Shared strings in the usual mode; inline strings in its constant-memory mode.
  for (bool constant_memory : {false, true}) {
    TempDir dir;
    auto file = dir.file("book.xlsx");
    write_with_xlsxwriter(file, constant_memory);
    auto texts = read_excel_col(file);
    ASSERT_TRUE(texts) << texts.error();
    EXPECT_EQ(*texts, (Texts{"shared text", "2.5", "3", "true", "2", "45293.5", "45293",
                             "rich text", "line\nbreak"}))
        << "constant memory " << constant_memory;
  }
}

std::string sheet_with(const std::string& data) { return worksheet_xml(data); }

// Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. A failed
// read is recorded there and then gives an empty list, so the caller's comparison fails too
// instead of reaching into a missing result. The texts are copied into strings of their own, since
// the read result ends with this function.
Texts read_sheet(const std::string& data, const std::optional<std::string>& sst = std::nullopt) {
  TempDir dir;
  auto file = dir.file("book.xlsx");
  write_xlsx(file, {{"S", sheet_with(data)}}, sst);
  auto texts = read_excel_col(file);
  EXPECT_TRUE(texts) << texts.error();
  return texts ? Texts(texts->begin(), texts->end()) : Texts{};
}

// Seven cells give six texts, as A4 has a formula without a stored value. A known error code is
// renamed, "#REF!" to "ERROR(Ref)", while "#SPILL!" passes through as written. An ISO date keeps
// its text inside a DateTimeIso wrapper, and the runs of an inline string are joined.
TEST(Xlsx, CellKindsThatOnlyHandWrittenSheetsShow) {
  EXPECT_EQ(read_sheet(R"(<row r="1"><c r="A1" t="e"><v>#REF!</v></c></row>)"
                       R"(<row r="2"><c r="A2" t="d"><v>2024-01-02T03:04:05Z</v></c></row>)"
                       R"(<row r="3"><c r="A3" t="str"><v>from a formula</v></c></row>)"
                       R"(<row r="4"><c r="A4"><f>A1</f></c></row>)"
                       R"(<row r="5"><c r="A5" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c></row>)"
                       R"(<row r="6"><c r="A6" t="b"><v>0</v></c></row>)"
                       R"(<row r="7"><c r="A7" t="e"><v>#SPILL!</v></c></row>)"),
            (Texts{"ERROR(Ref)", R"(DateTimeIso("2024-01-02T03:04:05Z"))", "from a formula", "inline",
                   "false", "#SPILL!"}));
}

TEST(Xlsx, RowsAndCellsWithoutReferencesFollowTheirPredecessors) {
  // The dimension claims more than the cells hold: the range comes from the cells alone.
  TempDir dir;
  auto file = dir.file("book.xlsx");
  // Without references the first cell is A1. In the second row the empty cell still takes column
  // A, which puts 7 in B2, and row 5 has only C5 and D5. Column A therefore holds one text, "r1".
  write_xlsx(file, {{"S", worksheet_xml(R"(<row><c t="inlineStr"><is><t>r1</t></is></c></row>)"
                                         R"(<row><c/><c><v>7</v></c></row>)"
                                         R"(<row r="5"><c r="C5"><v>1</v></c><c><v>2</v></c></row>)",
                                         R"(<dimension ref="A1:Z100"/>)")}});
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (Texts{"r1"}));
  // The column read is the first one used, here B and not A. The cell after B1 takes C1, so its 2
  // is not among the texts, and the second row, without a number, follows as row 2.
  EXPECT_EQ(read_sheet(R"(<row><c r="B1"><v>1</v></c><c><v>2</v></c></row><row><c r="B2"><v>3</v></c></row>)"),
            (Texts{"1", "3"}));
  // Rows out of order come back sorted by their index; row 2 starts right of the range's first
  // column and is skipped.
  EXPECT_EQ(read_sheet(R"(<row r="9"><c r="B9"><v>9</v></c></row><row r="2"><c r="C2"><v>2</v></c></row>)"
                       R"(<row r="4"><c r="B4"><v>4</v></c></row><row r="1"><c r="B1"><v>1</v></c></row>)"),
            (Texts{"1", "4", "9"}));
}

TEST(Xlsx, SharedStringsJoinRunsAndLeavePhoneticsOut) {
  std::string sst = R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                    R"(<si><r><t>東京</t></r><r><t>都</t></r><rPh sb="0" eb="2"><t>トウキョウ</t></rPh></si>)"
                    R"(<si><t>a_x000D_b_x005F_x0041_c_xD83D__xDE00_</t></si>)"
                    R"(<si><t>plain</t></si></sst>)";
  // Each _xHHHH_ stands for one UTF-16 unit. _x005F_ is an escaped underscore, so the x0041_
  // behind it stays literal and does not become "A". D83D and DE00 are a surrogate pair and must
  // be joined into the one character U+1F600. Inline strings follow the same rules: _x0009_
  // becomes a tab and the phonetic "no" is dropped.
  EXPECT_EQ(read_sheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row><row r="2"><c r="A2" t="s"><v>1</v></c></row>)"
                       R"(<row r="3"><c r="A3" t="inlineStr"><is><t>x_x0009_y</t><rPh><t>no</t></rPh></is></c></row>)",
                       sst),
            (Texts{"東京都", "a\rb_x0041_c\U0001F600", "x\ty"}));
}

// The order of the sheet list in the workbook decides, not the relationship ids or the part names.
// rId9 is listed first, and its target resolves through ".." to xl/worksheets/zz.xml, so the text
// is "9"; a "1" would mean that sheet1.xml was picked.
TEST(Xlsx, FirstSheetIsTheWorkbooksFirstWhereverItsPartLies) {
  TempDir dir;
  auto file = dir.file("book.xlsx");
  // Listed first but stored as "zz.xml", behind an absolute target; sheet1.xml comes second.
  write_zip(file, {{"_rels/.rels", root_rels("/xl/workbook.xml")},
                   {"xl/workbook.xml", workbook_xml({{"Hidden first", "rId9"}, {"Second", "rId1"}})},
                   {"xl/_rels/workbook.xml.rels",
                    rels_xml({{"rId1", "worksheet", "worksheets/sheet1.xml"},
                              {"rId9", "worksheet", "/xl/other/../worksheets/zz.xml"}})},
                   {"xl/worksheets/sheet1.xml", worksheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c></row>)")},
                   {"xl/worksheets/zz.xml", worksheet_xml(R"(<row r="1"><c r="A1"><v>9</v></c></row>)")}});
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (Texts{"9"}));
}

// The elements carry the prefix x, the relationship id is written rel:id and the namespaces are
// the strict ones, so a reader that matched prefixes or the usual namespace URIs would find no
// sheet here.
TEST(Xlsx, StrictNamespaceFilesReadByLocalName) {
  TempDir dir;
  auto file = dir.file("strict.xlsx");
  const std::string rel_type = "http://purl.oclc.org/ooxml/officeDocument/relationships/";
  // Builds a part with a single relationship, whose id is fixed as rId1. That serves both the root
  // part and the workbook part, and the sheet's rel:id must match it.
  auto rel = [&](const std::string& type, const std::string& target) {
    return R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
           rel_type + type + R"(" Target=")" + target + R"("/></Relationships>)";
  };
  write_zip(file, {{"_rels/.rels", rel("officeDocument", "xl/workbook.xml")},
                   {"xl/workbook.xml", R"(<x:workbook xmlns:x="http://purl.oclc.org/ooxml/spreadsheetml/main" xmlns:rel="http://purl.oclc.org/ooxml/officeDocument/relationships"><x:sheets><x:sheet name="S" sheetId="1" rel:id="rId1"/></x:sheets></x:workbook>)"},
                   {"xl/_rels/workbook.xml.rels", rel("worksheet", "worksheets/sheet1.xml")},
                   {"xl/worksheets/sheet1.xml", R"(<x:worksheet xmlns:x="http://purl.oclc.org/ooxml/spreadsheetml/main"><x:sheetData><x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:t>strict</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>)"}});
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (Texts{"strict"}));
}

// A chart sheet has no cells, so the read succeeds with an empty result. It must not move on to
// "Data", whose A1 would give "1".
TEST(Xlsx, AChartSheetFirstGivesNoTexts) {
  TempDir dir;
  auto file = dir.file("chart.xlsx");
  write_zip(file, {{"_rels/.rels", root_rels("xl/workbook.xml")},
                   {"xl/workbook.xml", workbook_xml({{"Chart", "rId2"}, {"Data", "rId1"}})},
                   {"xl/_rels/workbook.xml.rels", rels_xml({{"rId1", "worksheet", "worksheets/sheet1.xml"},
                                                            {"rId2", "chartsheet", "chartsheets/sheet1.xml"}})},
                   {"xl/worksheets/sheet1.xml", worksheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c></row>)")},
                   {"xl/chartsheets/sheet1.xml", "<chartsheet/>"}});
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_TRUE(texts->empty());
}

TEST(Xlsx, RefusedAndUnreadableParts) {
  TempDir dir;
  // Brings its own XML declaration, which may stand only at the very start of a document. The
  // cases therefore cut the first 38 characters from the helpers' output with substr; that count
  // has to follow the helpers if their opening changes.
  auto doctype = std::string(R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaa">]>)");
  struct Case {
    const char* name;
    std::string sheet;
    std::optional<std::string> sst;
    std::string message;
  };
  // Index 1 is the first one past a list of one string. "2,5" is refused because a comma is no
  // decimal separator in a cell's number, and "1A" because the column letters must come before the
  // row. Faults in a cell's value name the row and column, counted from 1.
  const Case cases[] = {
      {"doctype in the sheet", doctype + worksheet_xml("").substr(38), std::nullopt,
       "sheet \"S\": xl/worksheets/sheet1.xml: a DOCTYPE is not accepted"},
      {"doctype in the strings", worksheet_xml(""), doctype + "<sst/>",
       "shared strings: xl/sharedStrings.xml: a DOCTYPE is not accepted"},
      {"index past the strings", worksheet_xml(R"(<row r="1"><c r="A1" t="s"><v>1</v></c></row>)"),
       sst_xml({"only"}), "sheet \"S\": xl/worksheets/sheet1.xml: cell at row 1, column 1: no shared string \"1\""},
      {"no number", worksheet_xml(R"(<row r="1"><c r="A1"><v>2,5</v></c></row>)"), std::nullopt,
       "sheet \"S\": xl/worksheets/sheet1.xml: cell at row 1, column 1: not a number \"2,5\""},
      {"bad reference", worksheet_xml(R"(<row r="1"><c r="1A"><v>1</v></c></row>)"), std::nullopt,
       "sheet \"S\": xl/worksheets/sheet1.xml: a cell named \"1A\""},
      {"not XML", "<worksheet><sheetData>", std::nullopt,
       "sheet \"S\": xl/worksheets/sheet1.xml: no element found at line 1"},
  };
  for (const auto& c : cases) {
    auto file = dir.file("book.xlsx");
    write_xlsx(file, {{"S", c.sheet}}, c.sst);
    EXPECT_EQ(error_of(read_excel_col(file)), c.message) << c.name;
  }
  // A DOCTYPE in the workbook part, or a sheet without its part, stops the open or the read.
  auto file = dir.file("book.xlsx");
  write_zip(file, {{"_rels/.rels", root_rels("xl/workbook.xml")},
                   {"xl/workbook.xml", doctype + workbook_xml({{"S", "rId1"}}).substr(38)}});
  // A fault in the workbook part shows up as a failed open, which names the file and not the
  // DOCTYPE.
  EXPECT_EQ(error_of(read_excel_col(file)), "open workbook: " + file);
  write_zip(file, {{"_rels/.rels", root_rels("xl/workbook.xml")},
                   {"xl/workbook.xml", workbook_xml({{"S", "rId1"}})},
                   {"xl/_rels/workbook.xml.rels", rels_xml({{"rId1", "worksheet", "worksheets/gone.xml"}})}});
  // The message gives the target resolved against the workbook's folder, not as the relationship
  // writes it.
  EXPECT_EQ(error_of(read_excel_col(file)), "sheet \"S\": missing part xl/worksheets/gone.xml");
  // No relationships part is written at all, so rId7 leads nowhere. This differs from the case
  // above, where the relationship exists and its part does not.
  write_zip(file, {{"_rels/.rels", root_rels("xl/workbook.xml")}, {"xl/workbook.xml", workbook_xml({{"S", "rId7"}})}});
  EXPECT_EQ(error_of(read_excel_col(file)), "sheet \"S\" has no part");
}

// Only the shared strings of the rows kept are held, whatever order the cells name them in.
TEST(Xlsx, SharedStringsNamedInAnyOrderAndColumn) {
  // Rows are numbered from 1 here, as in the sheet's own references, while the string index counts
  // from 0.
  auto shared = [](std::uint32_t row, const char* column, int index) {
    return R"(<c r=")" + std::string(column) + std::to_string(row) + R"(" t="s"><v>)" + std::to_string(index) + "</v></c>";
  };
  auto row = [](std::uint32_t r, const std::string& cells) {
    return R"(<row r=")" + std::to_string(r) + R"(">)" + cells + "</row>";
  };
  // Row 1 names a string from column B, which column A later leaves out, and B1 names one that does
  // not exist, which nothing looks at once A2 is read; row 3 comes late; A6 is given twice.
  std::string data = row(1, shared(1, "B", 3)) + row(2, shared(2, "A", 4) + shared(2, "B", 99)) +
                     row(4, shared(4, "A", 1)) + row(3, shared(3, "A", 4)) +
                     row(5, R"(<c r="A5" t="inlineStr"><is><t>inline</t></is></c>)") +
                     row(6, shared(6, "A", 5) + shared(6, "A", 2));
  TempDir dir;
  auto file = dir.file("book.xlsx");
  write_xlsx(file, {{"S", worksheet_xml(data)}},
             sst_xml({"zero", "one", "two", "three", "four", "five", std::string(100000, 'x')}));
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  // Column A is the first used, so row 1 with only B1 gives nothing. A2 and A3 name "four", A4
  // names "one", A5 is inline, and for A6 the later cell wins, "two" over "five".
  EXPECT_EQ(*texts, (Texts{"four", "four", "one", "inline", "two"}));
  // Five rows hold four texts, as "four" is kept once and the inline text counts as well. The
  // 100000-byte string, which no cell names, must not be among them.
  EXPECT_EQ(texts->texts().size(), 4u);
}

// Each fault gives the message of the first one in the workbook's order, the shared strings
// before the sheet, and a cell naming a string that does not exist where it stands.
TEST(Xlsx, SharedStringFaultsGiveTheFirstMessage) {
  // One byte over the limit of 262144, the smallest length that is refused.
  const std::string over(262145, 'x');
  const std::string missing = R"(<row r="1"><c r="A1" t="s"><v>5</v></c></row>)";
  const std::string not_a_number = R"(<row r="2"><c r="A2"><v>2,5</v></c></row>)";
  const std::string long_inline = R"(<row r="3"><c r="A3" t="inlineStr"><is><t>)" + over + "</t></is></c></row>";
  const std::string sst = sst_xml({"zero", "one"});
  // The string itself is complete and only the closing sst tag is absent, so the damage shows at
  // the end of the part, after "zero" has been read.
  const std::string damaged_sst = R"(<sst><si><t>zero</t></si>)";
  const std::string in_sheet = "sheet \"S\": xl/worksheets/sheet1.xml: ";
  const std::string too_long = "sheet \"S\": a text longer than 262144 bytes";
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> sst;
    std::string message;
  };
  // The list has strings 0 and 1. "0002" is therefore index 2 and missing, and the message quotes
  // it as the cell writes it. Row 1048577 is one past the last row of a sheet, yet its string is
  // still checked. The last case pairs a bad number with an overlong string that no cell names,
  // and the string's error is the one given.
  const Case cases[] = {
      {"missing string, then damage", missing + not_a_number, sst,
       in_sheet + "cell at row 1, column 1: no shared string \"5\""},
      {"damage, then missing string", R"(<row r="1"><c r="A1"><v>2,5</v></c></row><row r="2"><c r="A2" t="s"><v>5</v></c></row>)",
       sst, in_sheet + "cell at row 1, column 1: not a number \"2,5\""},
      {"missing string, then a text past the limit", missing + long_inline, sst,
       in_sheet + "cell at row 1, column 1: no shared string \"5\""},
      {"a text past the limit, then a missing string",
       long_inline + R"(<row r="4"><c r="A4" t="s"><v>5</v></c></row>)", sst, too_long},
      {"missing string written with leading zeros", R"(<row r="1"><c r="A1" t="s"><v>0002</v></c></row>)", sst,
       in_sheet + "cell at row 1, column 1: no shared string \"0002\""},
      {"missing string in a cell past the last row", R"(<row r="1048577"><c r="A1048577" t="s"><v>9</v></c></row>)",
       sst, in_sheet + "cell at row 1048577, column 1: no shared string \"9\""},
      {"no shared strings part", R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)", std::nullopt,
       in_sheet + "cell at row 1, column 1: no shared string \"0\""},
      {"damaged strings, then a missing string", missing, damaged_sst,
       "shared strings: xl/sharedStrings.xml: no element found at line 1"},
      {"damaged strings, sheet damaged too", not_a_number, damaged_sst,
       "shared strings: xl/sharedStrings.xml: no element found at line 1"},
      {"a text past the limit in the sheet, damaged strings", long_inline, damaged_sst,
       "shared strings: xl/sharedStrings.xml: no element found at line 1"},
      {"a string past the limit that nothing names, sheet damaged", not_a_number, sst_xml({"zero", over}), too_long},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto file = dir.file("book.xlsx");
    write_xlsx(file, {{"S", worksheet_xml(c.data)}}, c.sst);
    EXPECT_EQ(error_of(read_excel_col(file)), c.message) << c.name;
  }
}

}  // namespace
