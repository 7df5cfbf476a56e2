// Office Open XML workbooks (xlsx, xlsm, xlam), transitional or strict: elements are matched by
// local name, so either namespace reads alike.
#include <charconv>

#include "sheet/column.hpp"
#include "sheet/package.hpp"
#include "sheet/workbook.hpp"

namespace vandrelix::native::sheet {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the "_xHHHH_" escapes of UTF-16 code units that Office writes for characters XML
// cannot carry ("_x000D_" is a carriage return, "_x005F_" an underscore).
std::string decode_escapes(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  std::u16string units;
  auto flush = [&] {
    append_utf16(out, units);
    units.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        int h = hex_value(text[i + k]);
        ok = ok && h >= 0;
        v = v * 16 + h;
      }
      if (ok) {
        units.push_back(static_cast<char16_t>(v));
        i += 7;
        continue;
      }
    }
    flush();
    out += text[i++];
  }
  flush();
  return out;
}

// "B12" as 1-based column and row.
bool parse_reference(std::string_view ref, std::uint32_t& column, std::uint32_t& row) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  // ASCII letters only, whatever the process locale calls a letter.
  for (; i < ref.size(); ++i) {
    char upper = ref[i] >= 'a' && ref[i] <= 'z' ? static_cast<char>(ref[i] - 'a' + 'A') : ref[i];
    if (upper < 'A' || upper > 'Z') break;
    c = c * 26 + static_cast<std::uint64_t>(upper - 'A' + 1);
    if (c > max_columns) return false;
  }
  auto digits = ref.substr(i);
  std::uint32_t r = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r);
  if (c == 0 || ec != std::errc() || end != digits.data() + digits.size() || r == 0) return false;
  column = static_cast<std::uint32_t>(c);
  row = r;
  return true;
}

class SharedStringsHandler : public XmlHandler {
 public:
  explicit SharedStringsHandler(std::vector<std::string>& out) : out_(out) {}
  void start(Name name, const Attributes&) override {
    if (name.local == "si") {
      in_item_ = true;
      item_.clear();
    } else if (name.local == "rPh") {
      ++phonetic_;
    } else if (name.local == "t" && in_item_ && phonetic_ == 0) {
      in_text_ = true;
      run_.clear();
    }
  }
  void end(Name name) override {
    if (name.local == "t" && in_text_) {
      in_text_ = false;
      item_ += decode_escapes(run_);
    } else if (name.local == "rPh") {
      --phonetic_;
    } else if (name.local == "si" && in_item_) {
      in_item_ = false;
      out_.push_back(std::move(item_));
      item_.clear();
    }
  }
  void text(std::string_view t) override {
    if (in_text_) run_ += t;
  }

 private:
  std::vector<std::string>& out_;
  std::string item_, run_;
  bool in_item_ = false, in_text_ = false;
  int phonetic_ = 0;
};

class SheetHandler : public XmlHandler {
 public:
  SheetHandler(const std::vector<std::string>& strings, ColumnCollector& column)
      : strings_(strings), column_(column) {}

  void start(Name name, const Attributes& attributes) override {
    auto n = name.local;
    if (n == "sheetData") {
      in_data_ = true;
    } else if (!in_data_) {
      return;
    } else if (n == "row") {
      auto r = attributes.find("r");
      std::uint32_t index = 0;
      if (r) {
        auto [end, ec] = std::from_chars(r->data(), r->data() + r->size(), index);
        if (ec != std::errc() || end != r->data() + r->size() || index == 0)
          return fail("a row numbered \"" + std::string(*r) + "\"");
      }
      row_ = r ? index : row_ + 1;
      column_index_ = 0;
    } else if (n == "c") {
      in_cell_ = true;
      has_value_ = false;
      has_inline_ = false;
      value_.clear();
      inline_.clear();
      cell_row_ = row_;
      if (auto r = attributes.find("r")) {
        if (!parse_reference(*r, column_index_, cell_row_))
          return fail("a cell named \"" + std::string(*r) + "\"");
      } else {
        ++column_index_;
        if (cell_row_ == 0) cell_row_ = row_ = 1;
      }
      type_.assign(attributes.find("t").value_or("n"));
    } else if (!in_cell_) {
      return;
    } else if (n == "v" && !in_inline_) {
      in_value_ = true;
      has_value_ = true;
    } else if (n == "is") {
      in_inline_ = true;
      has_inline_ = true;
    } else if (n == "rPh") {
      ++phonetic_;
    } else if (n == "t" && in_inline_ && phonetic_ == 0) {
      in_text_ = true;
      run_.clear();
    }
  }

  void end(Name name) override {
    auto n = name.local;
    if (n == "sheetData") {
      in_data_ = false;
    } else if (!in_cell_) {
      return;
    } else if (n == "v") {
      in_value_ = false;
    } else if (n == "t" && in_text_) {
      in_text_ = false;
      inline_ += decode_escapes(run_);
    } else if (n == "rPh") {
      --phonetic_;
    } else if (n == "is") {
      in_inline_ = false;
    } else if (n == "c") {
      in_cell_ = false;
      if (!column_.wants(column_index_ - 1)) return;
      auto cell = make_cell();
      if (error) return;
      if (!column_.add(cell_row_ - 1, column_index_ - 1, std::move(cell)))
        fail("a cell past the sheet's last row or column");
    }
  }

  void text(std::string_view t) override {
    if (in_value_) value_ += t;
    if (in_text_) run_ += t;
  }

 private:
  std::string where() const {
    return "cell at row " + std::to_string(cell_row_) + ", column " + std::to_string(column_index_);
  }

  Cell make_cell() {
    if (type_ == "inlineStr") {
      if (has_inline_) return std::move(inline_);
      return std::monostate{};
    }
    // A formula without its cached value, or a styled blank.
    if (!has_value_) return std::monostate{};
    if (type_ == "s") {
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
      if (ec != std::errc() || end != value_.data() + value_.size() || index >= strings_.size()) {
        fail(where() + ": no shared string \"" + value_ + "\"");
        return std::monostate{};
      }
      return strings_[index];
    }
    if (type_ == "str") return decode_escapes(value_);
    if (type_ == "b") {
      if (value_ == "1" || value_ == "true") return true;
      if (value_ == "0" || value_ == "false") return false;
      fail(where() + ": not a boolean \"" + value_ + "\"");
      return std::monostate{};
    }
    // An error code outside the eight kinds is kept as its text.
    if (type_ == "e") {
      if (auto kind = error_from_code(value_)) return *kind;
      return std::move(value_);
    }
    if (type_ == "d") return DateTimeIso{std::move(value_)};
    if (type_ == "n") {
      if (value_.empty()) return std::monostate{};
      if (auto number = parse_number(value_)) return *number;
      fail(where() + ": not a number \"" + value_ + "\"");
      return std::monostate{};
    }
    fail(where() + ": unknown cell type \"" + std::string(type_) + "\"");
    return std::monostate{};
  }

  const std::vector<std::string>& strings_;
  ColumnCollector& column_;
  bool in_data_ = false, in_cell_ = false, in_value_ = false, in_inline_ = false,
       in_text_ = false, has_value_ = false, has_inline_ = false;
  int phonetic_ = 0;
  std::uint32_t row_ = 0, cell_row_ = 0, column_index_ = 0;
  std::string type_, value_, inline_, run_;
};

class WorkbookHandler : public XmlHandler {
 public:
  bool namespaces() const override { return true; }
  struct Sheet {
    std::string name, relationship;
  };
  explicit WorkbookHandler(std::vector<Sheet>& out) : out_(out) {}
  void start(Name name, const Attributes& attributes) override {
    if (name.local == "sheets") in_sheets_ = true;
    if (name.local != "sheet" || !in_sheets_) return;
    auto sheet_name = attributes.find("name");
    // The relationship id is the only namespaced "id" attribute of a sheet.
    std::optional<std::string_view> id;
    for (auto ns : {"http://schemas.openxmlformats.org/officeDocument/2006/relationships",
                    "http://purl.oclc.org/ooxml/officeDocument/relationships"})
      if (!id) id = attributes.find("id", std::string_view(ns));
    if (!sheet_name || !id) return fail("a sheet without its name or relationship");
    out_.push_back({std::string(*sheet_name), std::string(*id)});
  }
  void end(Name name) override {
    if (name.local == "sheets") in_sheets_ = false;
  }

 private:
  std::vector<Sheet>& out_;
  bool in_sheets_ = false;
};

class XlsxWorkbook : public Workbook {
 public:
  XlsxWorkbook(Package package, std::vector<WorkbookHandler::Sheet> sheets,
               std::vector<Package::Relationship> relationships)
      : package_(std::move(package)),
        sheets_(std::move(sheets)),
        relationships_(std::move(relationships)) {
    for (const auto& s : sheets_) names_.push_back(s.name);
  }

  std::expected<std::vector<std::string>, std::string> read_first_sheet() override {
    const auto& sheet = sheets_.front();
    auto part = sheet_relationship(relationships_, sheet.relationship, sheet.name);
    if (!part) return std::unexpected(part.error());
    if (part->type == "chartsheet") return std::vector<std::string>{};
    std::vector<std::string> strings;
    if (auto shared = shared_strings_part(relationships_)) {
      SharedStringsHandler handler(strings);
      if (auto parsed = package_.parse_xml(*shared, handler); !parsed)
        return std::unexpected("shared strings: " + parsed.error());
    }
    ColumnCollector column;
    SheetHandler handler(strings, column);
    if (auto parsed = package_.parse_xml(part->target, handler); !parsed)
      return std::unexpected("sheet \"" + sheet.name + "\": " + parsed.error());
    return std::move(column).take();
  }

 private:
  Package package_;
  std::vector<WorkbookHandler::Sheet> sheets_;
  std::vector<Package::Relationship> relationships_;
};

}  // namespace

OpenResult open_xlsx(const std::string& path) {
  auto package = Package::open(path);
  if (!package) return std::unexpected(package.error());
  auto main = office_main_part(*package);
  if (!main) return std::unexpected(main.error());
  std::vector<WorkbookHandler::Sheet> sheets;
  WorkbookHandler handler(sheets);
  if (auto parsed = package->parse_xml(*main, handler); !parsed)
    return std::unexpected(parsed.error());
  auto relationships = package->relationships(*main);
  if (!relationships) return std::unexpected(relationships.error());
  return std::make_unique<XlsxWorkbook>(std::move(*package), std::move(sheets),
                                        std::move(*relationships));
}

}  // namespace vandrelix::native::sheet

