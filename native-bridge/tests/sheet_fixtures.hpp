// Builders of workbook files for the reader's tests: a zip writer over libzip, and small
// writers of xlsx (sheet XML by hand, for what libxlsxwriter cannot write), ods (content.xml),
// xlsb (records) and xls (BIFF8 records in a compound file). Each writes only what it is given.
#pragma once

#include <zip.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sheet_fixtures {

namespace fs = std::filesystem;

// Owns one directory under the system's temporary path and removes it with its contents on
// destruction. Paths from file() are plain strings, so they must not be used after the object's
// scope ends.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Two draws of the random device make it unlikely that tests running at the same time share a
    // directory.
    path_ = fs::temp_directory_path() / ("sheet-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing, since an exception leaving a
    // destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The error of a result, or "" when it has none.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed when this statement ends and the caller
  // may open the file at once. An existing file is replaced, which lets the damage loops reuse one
  // path.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using Parts = std::vector<std::pair<std::string, std::string>>;

inline void write_zip(const std::string& path, const Parts& parts) {
  int error = 0;
  // ZIP_TRUNCATE starts from an empty archive even when the file exists, so rewriting the same
  // path keeps no parts of the previous round.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open");
  // libzip reads the contents at zip_close; `parts` lives until then.
  for (const auto& [name, content] : parts) {
    // The last argument, 0, leaves the buffer owned by the caller: libzip neither copies nor frees
    // it.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // With ZIP_FL_OVERWRITE a name given twice replaces its earlier entry instead of failing.
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0)
      throw std::runtime_error("zip_file_add");
  }
  // The archive is compressed and written here, so most write errors show up at this call and not
  // at zip_file_add.
  if (zip_close(archive) < 0) throw std::runtime_error("zip_close");
}

// Works byte by byte, so UTF-8 passes through unchanged. The apostrophe is not escaped, so in an
// attribute the result must stand between double quotes, as the builders here put it.
inline std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Shortest round-trip text of a double, as the programs write numbers into XML.
inline std::string number_text(double v) {
  // to_chars writes no terminating null, hence the end pointer. 2.5 gives "2.5" and 1e23 gives
  // "1e+23"; the shortest form of a double fits well within 64 characters.
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

// ---- The cells of the table of cases, written the same way by every builder.

struct Blank {};  // a styled cell without a value
// The xls and xlsb builders turn the code into a byte through error_byte, so a book meant for all
// formats may use just the codes listed there.
struct Error {
  std::string code;  // "#N/A" and the like
};
using Value = std::variant<std::string, double, bool, Error, Blank>;
struct TestCell {
  std::uint32_t row, col;  // from 0
  Value value;
};
using TestSheet = std::vector<TestCell>;
struct TestBook {
  std::vector<std::pair<std::string, TestSheet>> sheets;
};

// Column letters are a base 26 without a zero digit, so col is first made to count from 1 and 1 is
// taken off before each division. Column 25 gives "Z"; column 27 becomes 28, gives 'B', then 1
// gives 'A', so "AB".
inline std::string column_name(std::uint32_t col) {
  std::string name;
  for (++col; col > 0; col = (col - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (col - 1) % 26));
  return name;
}
// Both arguments count from 0 and the row is written from 1: row 6, column 2 is "C7".
inline std::string ref(std::uint32_t row, std::uint32_t col) {
  return column_name(col) + std::to_string(row + 1);
}

// The nested maps put rows and columns in ascending order whatever the order of the test's list,
// which the ods builder needs to compute its gaps. Of two cells at one position the later one
// wins, and rows without cells do not appear.
inline std::map<std::uint32_t, std::map<std::uint32_t, Value>> by_rows(const TestSheet& sheet) {
  std::map<std::uint32_t, std::map<std::uint32_t, Value>> rows;
  for (const auto& c : sheet) rows[c.row][c.col] = c.value;
  return rows;
}

// ---- xlsx

inline std::string content_types() {
  return R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>)";
}
// The target is a path from the package root, such as xl/workbook.xml. It is how a reader finds
// the workbook part, so it must match the name under which that part is stored.
inline std::string root_rels(const std::string& target) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target=")" +
         target + R"("/></Relationships>)";
}

// The type is just the last segment of the relationship's type URI, which rels_xml completes, and
// the target is relative to the xl folder. The xlsb builder uses the same struct.
struct XlsxRel {
  std::string id, type, target;
};
// Values go into the attributes unescaped, so callers pass text that is already valid there.
inline std::string rels_xml(const std::vector<XlsxRel>& rels) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& r : rels)
    out += R"(<Relationship Id=")" + r.id +
           R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" +
           r.type + R"(" Target=")" + r.target + R"("/>)";
  return out + "</Relationships>";
}

// Each pair is a sheet's name and its relationship id. The order of the pairs is the workbook's
// sheet order; the id must also occur in the workbook's relationships, or the sheet leads to no
// part.
inline std::string workbook_xml(const std::vector<std::pair<std::string, std::string>>& sheets) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  int id = 1;
  for (const auto& [name, rid] : sheets)
    out += R"(<sheet name=")" + xml_escape(name) + R"(" sheetId=")" + std::to_string(id++) +
           R"(" r:id=")" + rid + R"("/>)";
  return out + "</sheets></workbook>";
}

// Both arguments are inserted as raw XML, so a test can write rows that are unusual or malformed;
// `before` lands between the worksheet tag and sheetData.
inline std::string worksheet_xml(const std::string& sheet_data, const std::string& before = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
         before + "<sheetData>" + sheet_data + "</sheetData></worksheet>";
}

inline std::string sst_xml(const std::vector<std::string>& items) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // xml:space="preserve" marks leading and trailing spaces as content, which texts such as " text
  // " depend on. An item's position is the index that cells refer to.
  for (const auto& s : items) out += R"(<si><t xml:space="preserve">)" + xml_escape(s) + "</t></si>";
  return out + "</sst>";
}

// A package with the given sheets' XML (in workbook order) and shared strings.
inline void write_xlsx(const std::string& path, const std::vector<std::pair<std::string, std::string>>& sheets,
                       const std::optional<std::string>& shared_strings = std::nullopt) {
  Parts parts{{"[Content_Types].xml", content_types()}, {"_rels/.rels", root_rels("xl/workbook.xml")}};
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<XlsxRel> rels;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // The id ties three places together: the workbook's sheet entry, the relationship and, through
    // its target, the part. The first sheet is rId1 with target worksheets/sheet1.xml, stored as
    // xl/worksheets/sheet1.xml.
    std::string id = "rId" + std::to_string(i + 1);
    names.emplace_back(sheets[i].first, id);
    rels.push_back({id, "worksheet", "worksheets/sheet" + std::to_string(i + 1) + ".xml"});
    parts.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheets[i].second);
  }
  // Without shared strings neither the part nor its relationship is written, so the package stays
  // consistent.
  if (shared_strings) {
    rels.push_back({"rIdS", "sharedStrings", "sharedStrings.xml"});
    parts.emplace_back("xl/sharedStrings.xml", *shared_strings);
  }
  parts.emplace_back("xl/workbook.xml", workbook_xml(names));
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels_xml(rels));
  write_zip(path, parts);
}

// Gathers the strings of all sheets into one shared table while it writes the cells, and so can
// write the table only after the last sheet. Equal strings are not merged; each string cell gets
// its own entry.
inline void write_test_xlsx(const std::string& path, const TestBook& book) {
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, std::string>> sheets;
  for (const auto& [name, sheet] : book.sheets) {
    std::string data;
    for (const auto& [r, cells] : by_rows(sheet)) {
      data += R"(<row r=")" + std::to_string(r + 1) + R"(">)";
      for (const auto& [c, value] : cells) {
        std::string at = R"( r=")" + ref(r, c) + R"(")";
        if (auto s = std::get_if<std::string>(&value)) {
          // The size before push_back is the index the string is about to get, so these two
          // statements must keep their order. In a book whose first two strings are " text " and
          // "b", the cells hold 0 and 1.
          data += "<c" + at + R"( t="s"><v>)" + std::to_string(strings.size()) + "</v></c>";
          strings.push_back(*s);
        } else if (auto d = std::get_if<double>(&value)) {
          data += "<c" + at + "><v>" + number_text(*d) + "</v></c>";
        } else if (auto b = std::get_if<bool>(&value)) {
          data += "<c" + at + R"( t="b"><v>)" + (*b ? "1" : "0") + "</v></c>";
        } else if (auto e = std::get_if<Error>(&value)) {
          data += "<c" + at + R"( t="e"><v>)" + xml_escape(e->code) + "</v></c>";
        } else {
          // A blank keeps its reference and a style but has no v element, so the cell exists in
          // the XML without a value.
          data += "<c" + at + R"( s="1"/>)";
        }
      }
      data += "</row>";
    }
    sheets.emplace_back(name, worksheet_xml(data));
  }
  write_xlsx(path, sheets, sst_xml(strings));
}

// ---- ods

inline std::string ods_content(const std::string& tables) {
  // Declares the namespace prefixes that the tables may use. The tables are inserted raw, so a
  // prefix not declared here would make the whole part ill-formed.
  return R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" office:version="1.3"><office:body><office:spreadsheet>)" +
         tables + "</office:spreadsheet></office:body></office:document-content>";
}

inline void write_ods(const std::string& path, const std::string& content) {
  // The parts are added in this order, so mimetype is the first entry, where OpenDocument packages
  // have it.
  write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
}

// A line break within a cell is written as separate paragraphs: "line\nbreak" becomes two text:p
// elements. Empty text still gives one empty paragraph, and a trailing newline adds one more.
inline std::string ods_paragraphs(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    // On the last line nl is npos, and nl - start is then still at least the length that remains,
    // so substr stops at the end of the text.
    out += "<text:p>" + xml_escape(text.substr(start, nl - start)) + "</text:p>";
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

inline void write_test_ods(const std::string& path, const TestBook& book) {
  std::string tables;
  for (const auto& [name, sheet] : book.sheets) {
    tables += R"(<table:table table:name=")" + xml_escape(name) + R"(">)";
    std::uint32_t next_row = 0;
    for (const auto& [r, cells] : by_rows(sheet)) {
      // Rows in ods carry no number; their position follows from what precedes them. Skipped rows
      // are therefore written as one repeated empty row: after row 0, a cell in row 3 finds
      // next_row at 1 and gets a repeat of 2.
      if (r > next_row)
        tables += R"(<table:table-row table:number-rows-repeated=")" + std::to_string(r - next_row) +
                  R"("><table:table-cell/></table:table-row>)";
      tables += "<table:table-row>";
      std::uint32_t next_col = 0;
      for (const auto& [c, value] : cells) {
        // Columns work the same way: a first cell in column 2 is preceded by one empty cell
        // repeated twice.
        if (c > next_col)
          tables += R"(<table:table-cell table:number-columns-repeated=")" + std::to_string(c - next_col) + R"("/>)";
        if (auto s = std::get_if<std::string>(&value)) {
          tables += R"(<table:table-cell office:value-type="string">)" + ods_paragraphs(*s) + "</table:table-cell>";
        } else if (auto d = std::get_if<double>(&value)) {
          // The paragraph holds "x" and not the number, so a reader that took the displayed text
          // instead of office:value would return a visibly wrong result. Booleans below do the
          // same.
          tables += R"(<table:table-cell office:value-type="float" office:value=")" + number_text(*d) +
                    R"("><text:p>x</text:p></table:table-cell>)";
        } else if (auto b = std::get_if<bool>(&value)) {
          tables += R"(<table:table-cell office:value-type="boolean" office:boolean-value=")" +
                    std::string(*b ? "true" : "false") + R"("><text:p>x</text:p></table:table-cell>)";
        } else if (auto e = std::get_if<Error>(&value)) {
          // Here the paragraph is what counts: the cell claims to be a float of 0, and just
          // calcext:value-type and the paragraph show the error and its code.
          tables += R"(<table:table-cell table:formula="of:=X" office:value-type="float" office:value="0" calcext:value-type="error"><text:p>)" +
                    xml_escape(e->code) + "</text:p></table:table-cell>";
        } else {
          tables += R"(<table:table-cell table:style-name="ce1"/>)";
        }
        next_col = c + 1;
      }
      tables += "</table:table-row>";
      next_row = r + 1;
    }
    tables += "</table:table>";
  }
  write_ods(path, ods_content(tables));
}

// ---- bytes of the binary formats

struct Bytes {
  std::string data;
  // The writers return the object itself so that fields can be chained in file order; each call
  // appends to data in place.
  Bytes& u8(std::uint8_t v) { data += static_cast<char>(v); return *this; }
  // Low byte first, as these formats store integers: 0x0809 becomes 09 08. u32 and f64 build on
  // this, low half first.
  Bytes& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& f64(double v) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    return u32(static_cast<std::uint32_t>(bits)).u32(static_cast<std::uint32_t>(bits >> 32));
  }
  Bytes& raw(const std::string& s) { data += s; return *this; }
  // UTF-16LE code units of ASCII or Latin-1 text, or of UTF-8 text decoded simply.
  Bytes& utf16(const std::u16string& s) {
    for (char16_t c : s) u16(c);
    return *this;
  }
};

// Expects whole, valid UTF-8: the lead byte alone decides how many bytes are read, and
// continuation bytes are not checked. Callers use the size of the result as a count of code units,
// which differs from the byte count for non-ASCII text.
inline std::u16string to_utf16(const std::string& utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    char32_t v;
    int n;
    if (c < 0x80) { v = c; n = 1; }
    else if (c < 0xE0) { v = c & 0x1F; n = 2; }
    else if (c < 0xF0) { v = c & 0x0F; n = 3; }
    else { v = c & 0x07; n = 4; }
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 << 6 | 0x29 = 0xE9.
    for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    // Values beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which splits into D83D
    // and DE00, so one character counts as two units.
    if (v >= 0x10000) {
      v -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(v));
    }
  }
  return out;
}

inline std::uint8_t error_byte(const std::string& code) {
  static const std::map<std::string, std::uint8_t> codes{
      {"#NULL!", 0x00}, {"#DIV/0!", 0x07}, {"#VALUE!", 0x0F}, {"#REF!", 0x17},
      {"#NAME?", 0x1D}, {"#NUM!", 0x24},   {"#N/A", 0x2A},    {"#GETTING_DATA", 0x2B}};
  // at() throws std::out_of_range for a code not in the table, so a mistyped error fails in the
  // fixture instead of producing a wrong byte.
  return codes.at(code);
}

// ---- xlsb

inline std::string xlsb_record(std::uint32_t type, const std::string& payload) {
  Bytes b;
  for (;;) {  // type: 7 bits a byte
    std::uint8_t low = type & 0x7F;
    type >>= 7;
    // The low seven bits go first and the high bit says that another byte follows. Type 156 is
    // written as 9C 01, type 7 as the single byte 07.
    b.u8(type ? low | 0x80 : low);
    if (!type) break;
  }
  // The payload size is coded in the same way: 200 bytes give C8 01. An empty payload gives one
  // zero byte, which xlsb_header relies on.
  auto size = static_cast<std::uint32_t>(payload.size());
  for (;;) {
    std::uint8_t low = size & 0x7F;
    size >>= 7;
    b.u8(size ? low | 0x80 : low);
    if (!size) break;
  }
  return b.data + payload;
}

inline std::string xlsb_wide(const std::string& utf8) {
  auto units = to_utf16(utf8);
  // The prefix counts UTF-16 code units, not bytes: "one" is the number 3 in four bytes followed
  // by six bytes of text.
  return Bytes().u32(static_cast<std::uint32_t>(units.size())).utf16(units).data;
}

// The cell header of the sheet records: column, then style and flags.
inline Bytes xlsb_cell(std::uint32_t col) { return std::move(Bytes().u32(col).u32(0)); }

inline void write_xlsb(const std::string& path, const std::vector<std::pair<std::string, std::string>>& sheets,
                       const std::optional<std::string>& shared_strings = std::nullopt) {
  Parts parts{{"[Content_Types].xml", content_types()}, {"_rels/.rels", root_rels("xl/workbook.bin")}};
  std::string workbook = xlsb_record(131, "");  // BrtBeginBook
  std::vector<XlsxRel> rels;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string id = "rId" + std::to_string(i + 1);
    // The relationship id comes before the name, the reverse of the pair in `sheets`. Both are
    // length-prefixed, so swapping them would still parse but name the sheet by its id.
    workbook += xlsb_record(156, Bytes().u32(0).u32(static_cast<std::uint32_t>(i + 1)).raw(xlsb_wide(id)).raw(xlsb_wide(sheets[i].first)).data);
    rels.push_back({id, "worksheet", "worksheets/sheet" + std::to_string(i + 1) + ".bin"});
    parts.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".bin", sheets[i].second);
  }
  workbook += xlsb_record(132, "");
  if (shared_strings) {
    rels.push_back({"rIdS", "sharedStrings", "sharedStrings.bin"});
    parts.emplace_back("xl/sharedStrings.bin", *shared_strings);
  }
  parts.emplace_back("xl/workbook.bin", workbook);
  parts.emplace_back("xl/_rels/workbook.bin.rels", rels_xml(rels));
  write_zip(path, parts);
}

inline std::string xlsb_sst(const std::vector<std::string>& items) {
  // The count is written twice, for the uses of strings and for the distinct ones. The two are
  // equal here because the builder does not merge duplicates.
  std::string out = xlsb_record(159, Bytes().u32(static_cast<std::uint32_t>(items.size())).u32(static_cast<std::uint32_t>(items.size())).data);
  for (const auto& s : items) out += xlsb_record(19, Bytes().u8(0).raw(xlsb_wide(s)).data);
  return out + xlsb_record(160, "");
}

inline std::string xlsb_sheet(const std::string& records) {
  // Two nested pairs surround the rows: 129 and 130 enclose the sheet, 145 and 146 its cell data.
  return xlsb_record(129, "") + xlsb_record(145, "") + records + xlsb_record(146, "") + xlsb_record(130, "");
}
// An xlsb cell header has a column but no row, so a cell belongs to the last row record before it.
// This record must therefore precede the cells of its row.
inline std::string xlsb_row(std::uint32_t row) {
  return xlsb_record(0, Bytes().u32(row).u32(0).u16(0).u8(0).u8(0).data);
}

inline void write_test_xlsb(const std::string& path, const TestBook& book) {
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, std::string>> sheets;
  for (const auto& [name, sheet] : book.sheets) {
    std::string records;
    for (const auto& [r, cells] : by_rows(sheet)) {
      records += xlsb_row(r);
      for (const auto& [c, value] : cells) {
        // A fresh header for each cell, because the writers called on it below append the value to
        // this same object.
        auto cell = xlsb_cell(c);
        if (auto s = std::get_if<std::string>(&value)) {
          records += xlsb_record(7, cell.u32(static_cast<std::uint32_t>(strings.size())).data);
          strings.push_back(*s);
        } else if (auto d = std::get_if<double>(&value)) {
          records += xlsb_record(5, cell.f64(*d).data);
        } else if (auto b = std::get_if<bool>(&value)) {
          records += xlsb_record(4, cell.u8(*b).data);
        } else if (auto e = std::get_if<Error>(&value)) {
          records += xlsb_record(3, cell.u8(error_byte(e->code)).data);
        } else {
          records += xlsb_record(1, cell.data);
        }
      }
    }
    sheets.emplace_back(name, xlsb_sheet(records));
  }
  write_xlsb(path, sheets, xlsb_sst(strings));
}

// ---- xls: BIFF8 records in a compound file

inline std::string biff(std::uint16_t type, const std::string& payload) {
  // The size field has 16 bits and the payload is not split, so a caller with a long payload must
  // divide it and add the CONTINUE records itself.
  return Bytes().u16(type).u16(static_cast<std::uint16_t>(payload.size())).data + payload;
}
inline std::string biff_bof(std::uint16_t kind) {
  return biff(0x0809, Bytes().u16(0x0600).u16(kind).u16(0).u16(0).u32(0).u32(0).data);
}
inline std::string biff_eof() { return biff(0x000A, ""); }
// XLUnicodeString with a 16-bit count, stored wide (two bytes a character).
inline std::string biff_string(const std::string& utf8) {
  auto units = to_utf16(utf8);
  return Bytes().u16(static_cast<std::uint16_t>(units.size())).u8(1).utf16(units).data;
}
// Every BIFF cell record carries its own row, so unlike the xlsb builder the xls one writes no row
// records. Row and column are cut to 16 bits.
inline Bytes biff_cell(std::uint32_t row, std::uint32_t col) {
  return std::move(Bytes().u16(static_cast<std::uint16_t>(row)).u16(static_cast<std::uint16_t>(col)).u16(15));
}

// A workbook stream from its globals (after BOF, before BOUNDSHEET) and its sheets' records.
inline std::string xls_stream(const std::vector<std::pair<std::string, std::string>>& sheets,
                              const std::string& globals = "", std::uint8_t sheet_kind = 0) {
  // The offset takes four bytes whatever its value, so a call with offset 0 gives the record's
  // final length. The name's length has one byte, which limits it to 255 code units.
  auto boundsheet = [&](std::uint32_t offset, const std::string& name) {
    auto units = to_utf16(name);
    return biff(0x0085, Bytes().u32(offset).u8(0).u8(sheet_kind).u8(static_cast<std::uint8_t>(units.size())).u8(1).utf16(units).data);
  };
  std::string head = biff_bof(0x0005) + globals;
  // A BOUNDSHEET record holds the absolute position of its sheet's BOF, so everything before the
  // first sheet is measured first. Without globals and with one sheet "S" that is 20 for BOF, 4
  // for EOF and 14 for BOUNDSHEET, so the sheet starts at 38.
  std::size_t size = head.size() + biff_eof().size();
  for (const auto& s : sheets) size += boundsheet(0, s.first).size();
  std::string body, bounds;
  for (const auto& s : sheets) {
    // The offset is taken before this sheet's records join body, so it points at the sheet's own
    // BOF.
    bounds += boundsheet(static_cast<std::uint32_t>(size + body.size()), s.first);
    body += biff_bof(0x0010) + s.second + biff_eof();
  }
  return head + bounds + biff_eof() + body;
}

// A compound file of 512-byte sectors holding one root stream; under 4,096 bytes it goes to the
// mini stream, as the format requires.
inline std::string compound_file(const std::string& stream_name, const std::string& stream) {
  // Marks used in the sector tables in place of a next sector: the end of a chain, a sector that
  // itself holds the FAT, and an unused entry.
  constexpr std::uint32_t end = 0xFFFFFFFE, fat_mark = 0xFFFFFFFD, free_entry = 0xFFFFFFFF;
  bool mini = stream.size() < 4096;
  auto pad = [](std::string s, std::size_t unit) {
    // Rounds up to a whole number of units and fills with zeros: 5,000 bytes become 5,120, and a
    // multiple of the unit stays as it is.
    s.resize((s.size() + unit - 1) / unit * unit, '\0');
    return s;
  };
  // Sector contents in order: data sectors, then directory, then mini FAT, then FAT.
  std::string data = pad(stream, 512);  // a regular stream, or the mini stream
  std::uint32_t data_sectors = static_cast<std::uint32_t>(data.size() / 512);
  std::string minifat;
  if (mini) {
    Bytes m;
    std::uint32_t pieces = static_cast<std::uint32_t>((stream.size() + 63) / 64);
    // The mini stream is divided into 64-byte pieces, each entry naming the next piece. A stream
    // of 100 bytes has two pieces, with entries 1 and end.
    for (std::uint32_t i = 0; i < pieces; ++i) m.u32(i + 1 == pieces ? end : i + 1);
    minifat = pad(m.data.empty() ? Bytes().u32(end).data : m.data, 512);
    // The padding is zero, which as an entry would mean a link to mini sector 0, so the rest of
    // the table is overwritten with the mark for unused entries.
    for (std::size_t i = m.data.size(); i < minifat.size(); i += 4) std::memcpy(&minifat[i], "\xff\xff\xff\xff", 4);
  }
  // Sectors are numbered in the order in which they are joined at the end. A stream of 5,000 bytes
  // fills sectors 0 to 9, the directory is 10 and, with no mini FAT, the FAT is 11.
  std::uint32_t dir_sector = data_sectors;
  std::uint32_t minifat_sector = dir_sector + 1;
  std::uint32_t minifat_sectors = static_cast<std::uint32_t>(minifat.size() / 512);
  std::uint32_t fat_sector = minifat_sector + minifat_sectors;
  std::uint32_t total = fat_sector + 1;
  // One FAT sector has 512 / 4 = 128 entries, one for each sector of the file. A regular stream
  // can thus take 126 sectors, or 64,512 bytes, beside the directory and the FAT.
  if (total > 128) throw std::runtime_error("fixture too large for one FAT sector");

  // The entries follow the sector numbering above, so each loop or line here must stay in the
  // order of the layout.
  Bytes fat;
  for (std::uint32_t i = 0; i < data_sectors; ++i) fat.u32(i + 1 == data_sectors ? end : i + 1);
  fat.u32(end);  // directory
  for (std::uint32_t i = 0; i < minifat_sectors; ++i) fat.u32(i + 1 == minifat_sectors ? end : minifat_sector + i + 1);
  fat.u32(fat_mark);
  while (fat.data.size() < 512) fat.u32(free_entry);

  // Builds one directory entry of 128 bytes, four to a sector: 64 for the name, its length in
  // bytes with the terminator, type and colour, the sibling and child links, then start and size
  // at 116. A name may have at most 31 code units.
  auto entry = [](const std::string& name, std::uint8_t type, std::uint32_t child, std::uint32_t start, std::uint32_t size) {
    Bytes e;
    auto units = to_utf16(name);
    e.utf16(units);
    while (e.data.size() < 64) e.u8(0);
    e.u16(static_cast<std::uint16_t>((units.size() + 1) * 2)).u8(type).u8(1);
    e.u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(child);
    while (e.data.size() < 116) e.u8(0);
    e.u32(start).u32(size).u32(0);
    return e.data;
  };
  std::string dir;
  if (mini) {
    // In the mini case the root entry owns the mini stream, at sector 0 with its padded size, and
    // the start 0 of the stream's own entry counts mini sectors. The root's child, 1, is the index
    // of that entry.
    dir += entry("Root Entry", 5, 1, 0, static_cast<std::uint32_t>(data.size()));
    dir += entry(stream_name, 2, 0xFFFFFFFF, 0, static_cast<std::uint32_t>(stream.size()));
  } else {
    // A regular stream starts at ordinary sector 0, and the root has no mini stream, hence its end
    // mark and size 0.
    dir += entry("Root Entry", 5, 1, end, 0);
    dir += entry(stream_name, 2, 0xFFFFFFFF, 0, static_cast<std::uint32_t>(stream.size()));
  }
  while (dir.size() < 512) dir += entry("", 0, 0xFFFFFFFF, 0, 0);

  Bytes h;
  h.raw(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  while (h.data.size() < 24) h.u8(0);
  // After the version numbers and byte order mark come the sector sizes as powers of two: 9 for
  // 512 bytes and 6 for 64. They must agree with the sizes used above.
  h.u16(0x003E).u16(3).u16(0xFFFE).u16(9).u16(6);
  while (h.data.size() < 44) h.u8(0);
  // One FAT sector, the directory's start and the 4,096-byte limit; the limit must match the test
  // that sets `mini`, or a reader would look for the stream in the wrong place.
  h.u32(1).u32(dir_sector).u32(0).u32(4096);
  h.u32(mini ? minifat_sector : end).u32(minifat_sectors).u32(end).u32(0);
  // The first slot of the header's list of FAT sectors; the remaining slots up to byte 512 are
  // marked unused.
  h.u32(fat_sector);
  while (h.data.size() < 512) h.u32(free_entry);
  // The header has no sector number, so sector n begins at byte (n + 1) * 512.
  return h.data + data + dir + minifat + fat.data;
}

inline void write_test_xls(const std::string& path, const TestBook& book) {
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, std::string>> sheets;
  for (const auto& [name, sheet] : book.sheets) {
    std::string records;
    for (const auto& [r, cells] : by_rows(sheet)) {
      for (const auto& [c, value] : cells) {
        auto cell = biff_cell(r, c);
        if (auto s = std::get_if<std::string>(&value)) {
          records += biff(0x00FD, cell.u32(static_cast<std::uint32_t>(strings.size())).data);
          strings.push_back(*s);
        } else if (auto d = std::get_if<double>(&value)) {
          records += biff(0x0203, cell.f64(*d).data);
        } else if (auto b = std::get_if<bool>(&value)) {
          // Booleans and errors share a record type; the last byte tells them apart, 0 for a
          // boolean and 1 for an error.
          records += biff(0x0205, cell.u8(*b).u8(0).data);
        } else if (auto e = std::get_if<Error>(&value)) {
          records += biff(0x0205, cell.u8(error_byte(e->code)).u8(1).data);
        } else {
          records += biff(0x0201, cell.data);
        }
      }
    }
    sheets.emplace_back(name, records);
  }
  Bytes sst;
  sst.u32(static_cast<std::uint32_t>(strings.size())).u32(static_cast<std::uint32_t>(strings.size()));
  // The whole table goes into one record, so the book's strings together must stay short enough
  // for it. Index and position agree because strings were pushed in the order of their cells.
  for (const auto& s : strings) sst.raw(biff_string(s));
  write_file(path, compound_file("Workbook", xls_stream(sheets, biff(0x00FC, sst.data))));
}

// ---- all four

enum class Format { Xls, Xlsx, Xlsb, Ods };
// Ods is the default here and in write_test_book, so a new Format value needs its own case in
// both, or it would silently be treated as ods.
inline const char* extension(Format f) {
  switch (f) {
    case Format::Xls: return "xls";
    case Format::Xlsx: return "xlsx";
    case Format::Xlsb: return "xlsb";
    default: return "ods";
  }
}
inline void write_test_book(Format f, const std::string& path, const TestBook& book) {
  switch (f) {
    case Format::Xls: return write_test_xls(path, book);
    case Format::Xlsx: return write_test_xlsx(path, book);
    case Format::Xlsb: return write_test_xlsb(path, book);
    default: return write_test_ods(path, book);
  }
}

// ---- parts too large to hold in a test: made while libzip deflates them

// A part's bytes as pieces, each repeated `times` times.
struct Piece {
  std::string bytes;
  std::size_t times = 1;
};

// Replaces the part `name` of the package at `path` with `pieces`, made only as libzip reads
// them, so that a part of hundreds of megabytes costs the test nothing like its size.
inline void replace_part(const std::string& path, const std::string& name, std::vector<Piece> pieces) {
  // The reading position between callbacks: which piece, how many of its repeats are done, and the
  // offset within the current one. It lives on the heap because libzip reads from it later, in
  // zip_close.
  struct Source {
    std::vector<Piece> pieces;
    std::size_t piece = 0, repeat = 0, at = 0;
  };
  auto read = [](void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) -> zip_int64_t {
    auto* s = static_cast<Source*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        // Opening rewinds to the start, so a source that is opened again yields the same bytes.
        s->piece = s->repeat = s->at = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        auto* out = static_cast<char*>(data);
        zip_uint64_t done = 0;
        while (done < length && s->piece < s->pieces.size()) {
          const auto& p = s->pieces[s->piece];
          // Moves on when a piece's repeats are used up. The test for empty bytes is needed
          // because such a piece would copy nothing and the loop would never end.
          if (s->repeat == p.times || p.bytes.empty()) {
            ++s->piece, s->repeat = s->at = 0;
            continue;
          }
          zip_uint64_t n = p.bytes.size() - s->at;
          // Copies no more than the space left and keeps the offset for the next call. "abc" three
          // times, read four bytes at a time, comes out as "abca", "bcab", "c", then 0 for the
          // end.
          if (n > length - done) n = length - done;
          std::memcpy(out + done, p.bytes.data() + s->at, n);
          done += n;
          s->at += n;
          if (s->at == p.bytes.size()) ++s->repeat, s->at = 0;
        }
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_STAT:
        // No field is marked valid, so the size is not announced and libzip finds it by reading to
        // the end.
        zip_stat_init(static_cast<zip_stat_t*>(data));
        return sizeof(zip_stat_t);
      case ZIP_SOURCE_FREE:
        delete s;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // The list must end with -1. Seeking is not offered, so the pieces need to be produced in
        // forward order alone.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        return 0;
    }
  };
  int error = 0;
  // Without ZIP_CREATE the package must already exist; a test first writes a small one and then
  // swaps in the large part.
  zip_t* archive = zip_open(path.c_str(), 0, &error);
  if (!archive) throw std::runtime_error("zip_open");
  auto* state = new Source{std::move(pieces)};
  zip_source_t* source = zip_source_function(archive, read, state);
  if (!source) {
    // No source exists yet to send ZIP_SOURCE_FREE, so the state is deleted by hand. Once the
    // source is created, that command deletes it, and a second delete would be an error.
    delete state;
    throw std::runtime_error("zip_source_function");
  }
  if (zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("zip_file_add");
  // The callback does its main work during this call, as the part is compressed into the new file.
  if (zip_close(archive) < 0) throw std::runtime_error("zip_close");
}

// An xlsb record's header alone, declaring `size` bytes of payload to follow.
inline std::string xlsb_header(std::uint32_t type, std::uint32_t size) {
  // Takes the coded type from a record with an empty payload and drops its size byte, then writes
  // the declared size in its place: 300 gives AC 02. The caller supplies the payload, for instance
  // as pieces for replace_part.
  std::string header = xlsb_record(type, "");
  header.pop_back();  // the size 0
  for (;;) {
    std::uint8_t low = size & 0x7F;
    size >>= 7;
    header += static_cast<char>(size ? low | 0x80 : low);
    if (!size) return header;
  }
}

}  // namespace sheet_fixtures
