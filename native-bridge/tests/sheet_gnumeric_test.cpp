// Files written by a real spreadsheet program (gnumeric's ssconvert) from one small workbook:
// the readers must agree with it, not only with our own builders.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sheet/read_excel_col.hpp"
#include "sheet_fixtures.hpp"

using namespace sheet_fixtures;
using vandrelix::native::read_excel_col;

namespace {

// Texts, numbers, a boolean and errors from B2 down, a text in C3, and a second sheet.
constexpr const char* workbook = R"(<?xml version="1.0" encoding="UTF-8"?>
<gnm:Workbook xmlns:gnm="http://www.gnumeric.org/v10.dtd">
  <gnm:SheetNameIndex><gnm:SheetName>Data</gnm:SheetName><gnm:SheetName>More</gnm:SheetName></gnm:SheetNameIndex>
  <gnm:Sheets>
    <gnm:Sheet>
      <gnm:Name>Data</gnm:Name><gnm:MaxCol>2</gnm:MaxCol><gnm:MaxRow>7</gnm:MaxRow>
      <gnm:Cells>
        <gnm:Cell Row="1" Col="1" ValueType="60"> hello </gnm:Cell>
        <gnm:Cell Row="2" Col="1" ValueType="40">2.5</gnm:Cell>
        <gnm:Cell Row="3" Col="1" ValueType="30">7</gnm:Cell>
        <gnm:Cell Row="4" Col="1" ValueType="20">TRUE</gnm:Cell>
        <gnm:Cell Row="5" Col="1" ValueType="50">#N/A</gnm:Cell>
        <gnm:Cell Row="6" Col="1" ValueType="50">#DIV/0!</gnm:Cell>
        <gnm:Cell Row="7" Col="1" ValueType="60">日本語 text</gnm:Cell>
        <gnm:Cell Row="2" Col="2" ValueType="60">other</gnm:Cell>
      </gnm:Cells>
    </gnm:Sheet>
    <gnm:Sheet><gnm:Name>More</gnm:Name><gnm:Cells><gnm:Cell Row="0" Col="0" ValueType="60">x</gnm:Cell></gnm:Cells></gnm:Sheet>
  </gnm:Sheets>
</gnm:Workbook>
)";

TEST(Gnumeric, ReadsWhatSsconvertWrites) {
  TempDir dir;
  auto source = dir.file("book.gnumeric");
  write_file(source, workbook);
  for (std::string extension : {"xls", "xlsx", "ods"}) {
    auto target = dir.file("book." + extension);
    // Our own temporary paths: no character in them needs quoting beyond the quotes.
    std::string command = "ssconvert '" + source + "' '" + target + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "ssconvert (gnumeric) is needed: " << extension;
    auto texts = read_excel_col(target);
    ASSERT_TRUE(texts) << extension << ": " << texts.error();
    EXPECT_EQ(*texts, (std::vector<std::string>{"hello", "2.5", "7", "true", "ERROR(NA)", "ERROR(Div0)",
                                                "日本語 text"}))
        << extension;
  }
}

}  // namespace
