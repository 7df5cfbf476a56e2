// What a small file may cost: every text stops at the limit, in every format, and a text that
// stands for many cells (a shared string, a repeated row) is held once.
#include <gtest/gtest.h>

#include <fstream>

#include "sheet/read_excel_col.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::read_excel_col;
using vandrelix::native::sheet::max_text_bytes;

namespace {

// Every book whose error is compared with this names its sheet S, so one message serves all three
// formats. Its number has to stay equal to max_text_bytes.
const std::string too_long = "sheet \"S\": a text longer than 262144 bytes";

// The content goes in as raw XML at A1, so the caller supplies the child elements that suit the
// type: a v holding an index for "s", an is element for "inlineStr".
std::string xlsx_cell(const std::string& inside, const std::string& type) {
  return R"(<row r="1"><c r="A1" t=")" + type + R"(">)" + inside + "</c></row>";
}

// The extra attributes are pasted straight after a closing quote, so they must begin with a space,
// as the string-value case does.
std::string ods_cell(const std::string& inside, const std::string& attributes = "") {
  return ods_content(R"(<table:table table:name="S"><table:table-row><table:table-cell office:value-type="string")" +
                     attributes + ">" + inside + "</table:table-cell></table:table-row></table:table>");
}

// The count before the text is in UTF-16 units, not bytes, so a text of n units takes 2n bytes
// after it.
std::string xlsb_text_cell(const std::u16string& text) {
  return xlsb_sheet(xlsb_row(0) + xlsb_record(6, xlsb_cell(0).u32(static_cast<std::uint32_t>(text.size())).utf16(text).data));
}

TEST(Limits, EveryTextPastTheLimitIsTheSheetsError) {
  // One byte past the limit, the smallest text that must be refused.
  const std::string over(max_text_bytes + 1, 'a');
  // Either run alone is well within the limit; the two joined make 2 × 131073 = 262146 bytes, so
  // the sum over runs has to be checked.
  const std::string half(max_text_bytes / 2 + 1, 'a');
  std::string escaped;  // each escape decodes to one byte
  // The loop runs max_text_bytes + 1 times, so the decoded text is one byte too long although each
  // escape takes seven characters in the file.
  for (std::size_t i = 0; i <= max_text_bytes; ++i) escaped += "_x0041_";
  std::string space_runs;  // nine runs of 30,000 spaces: each within the run's own cap
  // Eight runs would give 240,000 bytes and pass; the ninth makes 270,000.
  for (int i = 0; i < 9; ++i) space_runs += R"(<text:s text:c="30000"/>)";
  std::string paragraphs;  // line feeds between paragraphs count too
  // 131,073 letters are only half the limit, but the 131,072 line feeds between them bring the
  // total to 262,145, one byte over.
  for (std::size_t i = 0; i <= max_text_bytes / 2; ++i) paragraphs += "<text:p>a</text:p>";
  // 131,073 units would pass if units were counted, but they become 393,219 bytes.
  std::u16string wide(max_text_bytes / 2 + 1, u'\u5c71');  // three bytes each in UTF-8

  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    const char* extension;
  };
  // The writers capture the texts above by reference and run in the loop below, within the same
  // scope. In the case of the string not named by the column, the cell asks for index 0 and the
  // long text is at index 1: it still fails the sheet.
  const Case cases[] = {
      {"xlsx shared string", [&](auto& f) { write_xlsx(f, {{"S", worksheet_xml(xlsx_cell("<v>0</v>", "s"))}}, sst_xml({over})); }, "xlsx"},
      {"xlsx shared string of two runs",
       [&](auto& f) {
         write_xlsx(f, {{"S", worksheet_xml(xlsx_cell("<v>0</v>", "s"))}},
                    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><r><t>)" + half +
                        "</t></r><r><t>" + half + "</t></r></si></sst>");
       },
       "xlsx"},
      {"xlsx shared string not named by the column",
       [&](auto& f) { write_xlsx(f, {{"S", worksheet_xml(xlsx_cell("<v>0</v>", "s"))}}, sst_xml({"kept", over})); }, "xlsx"},
      {"xlsx inline string", [&](auto& f) { write_xlsx(f, {{"S", worksheet_xml(xlsx_cell("<is><t>" + over + "</t></is>", "inlineStr"))}}); }, "xlsx"},
      {"xlsx escaped inline string", [&](auto& f) { write_xlsx(f, {{"S", worksheet_xml(xlsx_cell("<is><t>" + escaped + "</t></is>", "inlineStr"))}}); }, "xlsx"},
      {"xlsx formula string", [&](auto& f) { write_xlsx(f, {{"S", worksheet_xml(xlsx_cell("<v>" + over + "</v>", "str"))}}); }, "xlsx"},
      {"xlsx number", [&](auto& f) { write_xlsx(f, {{"S", worksheet_xml(xlsx_cell("<v>" + std::string(max_text_bytes + 1, '1') + "</v>", "n"))}}); }, "xlsx"},
      {"ods paragraph", [&](auto& f) { write_ods(f, ods_cell("<text:p>" + over + "</text:p>")); }, "ods"},
      {"ods runs of spaces", [&](auto& f) { write_ods(f, ods_cell("<text:p>" + space_runs + "</text:p>")); }, "ods"},
      {"ods paragraphs", [&](auto& f) { write_ods(f, ods_cell(paragraphs)); }, "ods"},
      {"ods string value", [&](auto& f) { write_ods(f, ods_cell("", R"( office:string-value=")" + over + R"(")")); }, "ods"},
      {"xlsb shared string",
       [&](auto& f) { write_xlsb(f, {{"S", xlsb_sheet(xlsb_row(0) + xlsb_record(7, xlsb_cell(0).u32(0).data))}}, xlsb_sst({over})); }, "xlsb"},
      {"xlsb inline string", [&](auto& f) { write_xlsb(f, {{"S", xlsb_text_cell(wide)}}); }, "xlsb"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto file = dir.file(std::string("book.") + c.extension);
    c.write(file);
    // A non-fatal check, so that one failing case does not hide those after it.
    EXPECT_EQ(error_of(read_excel_col(file)), too_long) << c.name;
  }
}

TEST(Limits, TextsUpToTheLimitAreKept) {
  TempDir dir;
  auto file = dir.file("book.xlsx");
  const std::string exact(max_text_bytes, 'a');
  write_xlsx(file, {{"S", worksheet_xml(xlsx_cell("<is><t>" + exact + "</t></is>", "inlineStr"))}});
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (std::vector<std::string>{exact}));

  // Three bytes a character in UTF-8: the limit counts bytes, not characters.
  std::u16string wide(max_text_bytes / 3, u'\u5c71');
  // 262144 / 3 rounds down to 87,381 characters, or 262,143 bytes, the most whole three-byte
  // characters that fit.
  file = dir.file("book.xlsb");
  write_xlsb(file, {{"S", xlsb_text_cell(wide)}});
  texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  ASSERT_EQ(texts->size(), 1u);
  EXPECT_EQ((*texts)[0].size(), wide.size() * 3);
}

// The parser hands a long text over in pieces, which cut escapes and surrogate pairs anywhere.
TEST(Limits, EscapesCutBetweenPiecesDecodeWhole) {
  // Each round is 26 bytes raw and 10 decoded: 520,000 bytes in the file become 200,000. The raw
  // text is past the limit and must still be accepted, since the decoded length is what counts.
  std::string raw, expected;
  for (int i = 0; i < 20000; ++i) {
    raw += "a_x0041__xD83D__xDE00__x00";  // the last is no escape: it ends with a letter
    expected += "aA\xF0\x9F\x98\x80_x00";
  }
  TempDir dir;
  auto file = dir.file("book.xlsx");
  write_xlsx(file, {{"S", worksheet_xml(xlsx_cell("<v>0</v>", "s"))}}, sst_xml({raw}));
  auto texts = read_excel_col(file);
  ASSERT_TRUE(texts) << texts.error();
  ASSERT_EQ(texts->size(), 1u);
  EXPECT_EQ((*texts)[0], expected);
}

TEST(Limits, ATextStandingForManyRowsIsHeldOnce) {
  TempDir dir;
  // Within the limit for one text, but a copy for each of 2,000 rows would take 400 MB.
  const std::string text(200000, 'x');
  struct Case {
    const char* name;
    std::string extension;
    std::function<void(const std::string&)> write;
    std::size_t rows;
  };
  std::string xlsx_rows, xls_cells, xlsb_records;
  // Cell references in xlsx count rows from 1, the binary records from 0, hence r + 1 in the XML
  // alone. All the cells name shared string 0.
  for (std::uint32_t r = 0; r < 2000; ++r) {
    xlsx_rows += R"(<row r=")" + std::to_string(r + 1) + R"("><c r="A)" + std::to_string(r + 1) + R"(" t="s"><v>0</v></c></row>)";
    xls_cells += biff(0x00FD, biff_cell(r, 0).u32(0).data);
    xlsb_records += xlsb_row(r) + xlsb_record(7, xlsb_cell(0).u32(0).data);
  }
  Bytes sst;
  // The table's head gives the total uses, then the number of distinct strings: 2,000 cells share
  // one.
  sst.u32(2000).u32(1).raw(biff_string("named"));
  const Case cases[] = {
      {"ods repeated row", "ods",
       [&](auto& f) {
         write_ods(f, ods_content(R"(<table:table table:name="S"><table:table-row table:number-rows-repeated="1048575"><table:table-cell office:value-type="string"><text:p>x<text:s text:c="30000"/><text:s text:c="2766"/>x</text:p></table:table-cell></table:table-row></table:table>)"));
       },
       1048575},
      {"xlsx shared string", "xlsx", [&](auto& f) { write_xlsx(f, {{"S", worksheet_xml(xlsx_rows)}}, sst_xml({text})); }, 2000},
      {"xlsb shared string", "xlsb", [&](auto& f) { write_xlsb(f, {{"S", xlsb_sheet(xlsb_records)}}, xlsb_sst({text})); }, 2000},
      {"xls shared string", "xls",
       [&](auto& f) { write_file(f, compound_file("Workbook", xls_stream({{"S", xls_cells}}, biff(0x00FC, sst.data)))); }, 2000},
  };
  for (const auto& c : cases) {
    auto file = dir.file("book." + c.extension);
    c.write(file);
    auto texts = read_excel_col(file);
    ASSERT_TRUE(texts) << c.name << ": " << texts.error();
    EXPECT_EQ(texts->size(), c.rows) << c.name;
    // size() counts rows while texts() holds the stored strings, so 2,000 rows over one string
    // give 2000 and 1.
    EXPECT_EQ(texts->texts().size(), 1u) << c.name;
  }
}

// How far the resident set grows past its size when this is made: the kernel's high-water mark
// is first brought down to the present size, so that an earlier case's peak hides nothing.
class PeakGrowth {
 public:
  PeakGrowth() {
    // The temporary stream is flushed and closed at the end of this statement, so the mark is
    // reset before the next line reads it.
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = high_water_kib();
  }
  // The mark does not fall when memory is freed, so buffers already released by the time of the
  // call still count.
  long kib() const { return high_water_kib() - start_; }

 private:
  static long high_water_kib() {
    std::ifstream status("/proc/self/status");
    // The line looks like "VmHWM:    5120 kB": six characters of label are cut, and stol skips the
    // blanks and stops before the unit.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
  }
  long start_;
};

// A record used to be buffered at its declared size before its text was looked at: 64 MiB here,
// 256 MiB from a file of a few hundred kilobytes.
TEST(Limits, ARecordLongerThanAnyTextNeedsIsRefusedAtItsHeader) {
  TempDir dir;
  auto file = dir.file("book.xlsb");
  write_xlsb(file, {{"S", ""}});
  // 33,554,432 characters of two bytes each, the 64 MiB that the header declares.
  const std::uint32_t units = 32u << 20;
  // The part is built from pieces with repeat counts: 16,384 bytes written 4,096 times fill the
  // declared size exactly.
  replace_part(file, "xl/worksheets/sheet1.bin",
               {{xlsb_record(129, "") + xlsb_record(145, "") + xlsb_row(0) + xlsb_header(6, 12 + 2 * units) +
                 xlsb_cell(0).u32(units).data},
                {std::string(8192, 'a') + std::string(8192, '\0'), 2 * units / 16384},
                {xlsb_record(146, "") + xlsb_record(130, "")}});
  // Made after the book is written, so that building it does not count as growth.
  PeakGrowth growth;
  EXPECT_EQ(error_of(read_excel_col(file)), too_long);
  EXPECT_LT(growth.kib(), 16 * 1024);
}

// The shared strings used to be read whole before the sheet: here 100 MiB of strings for the two
// that the column names.
TEST(Limits, OnlyTheSharedStringsTheColumnNamesAreHeld) {
  // 255 KiB leaves 1,024 bytes under the limit for the prefix, so no string is refused for its
  // length.
  const std::size_t count = 400, padding = 255 * 1024;
  // The number makes each string different, so a mix-up of indexes shows in the result.
  auto prefix = [](std::size_t i) { return "s" + std::to_string(i) + " "; };
  std::vector<Piece> xml{{R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"}};
  std::vector<Piece> records{{xlsb_record(159, Bytes().u32(count).u32(count).data)}};
  for (std::size_t i = 0; i < count; ++i) {
    xml.push_back({"<si><t>" + prefix(i)});
    xml.push_back({std::string(1024, 'a'), padding / 1024});
    xml.push_back({"</t></si>"});
    auto units = static_cast<std::uint32_t>(prefix(i).size() + padding);
    // The size covers one flag byte, a four-byte count and the characters. For string 7 the prefix
    // "s7 " gives 3 + 261,120 = 261,123 units and a record of 522,251 bytes.
    records.push_back({xlsb_header(19, 5 + 2 * units) + Bytes().u8(0).u32(units).utf16(to_utf16(prefix(i))).data});
    // One UTF-16 "a", low byte first; the explicit length keeps the zero byte.
    records.push_back({std::string("a\0", 2), padding});
  }
  xml.push_back({"</sst>"});
  records.push_back({xlsb_record(160, "")});

  TempDir dir;
  auto xlsx = dir.file("book.xlsx");
  // Row 1 names 321 and row 2 names 7, against the order of the table, so the texts must come back
  // by row and not as they were met.
  write_xlsx(xlsx, {{"S", worksheet_xml(R"(<row r="1"><c r="A1" t="s"><v>321</v></c></row>)"
                                        R"(<row r="2"><c r="A2" t="s"><v>7</v></c></row>)")}}, "");
  replace_part(xlsx, "xl/sharedStrings.xml", xml);
  auto xlsb = dir.file("book.xlsb");
  write_xlsb(xlsb, {{"S", xlsb_sheet(xlsb_row(0) + xlsb_record(7, xlsb_cell(0).u32(321).data) + xlsb_row(1) +
                                     xlsb_record(7, xlsb_cell(0).u32(7).data))}}, "");
  replace_part(xlsb, "xl/sharedStrings.bin", records);
  for (const auto& file : {xlsx, xlsb}) {
    SCOPED_TRACE(file);
    PeakGrowth growth;
    auto texts = read_excel_col(file);
    // Checked before the expected strings are built, which would add to the peak; 32 MiB is about
    // a third of the strings' total.
    EXPECT_LT(growth.kib(), 32 * 1024);
    ASSERT_TRUE(texts) << texts.error();
    ASSERT_EQ(texts->size(), 2u);
    EXPECT_EQ((*texts)[0], prefix(321) + std::string(padding, 'a'));
    EXPECT_EQ((*texts)[1], prefix(7) + std::string(padding, 'a'));
  }
}

}  // namespace
