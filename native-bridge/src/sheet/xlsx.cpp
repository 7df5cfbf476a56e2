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

// Collects a text from the pieces the parser hands over, decoding on the way the "_xHHHH_"
// escapes of UTF-16 code units that Office writes for characters XML cannot carry ("_x000D_" is
// a carriage return, "_x005F_" an underscore). An escape lies within one run (one <t> or <v>).
// The text is built once, in place, and stops at max_text_bytes.
class EscapedText {
 public:
  void clear() {
    text_.clear();
    pending_.clear();
    high_ = 0;
    too_long_ = false;
  }
  // A piece of the current run; false once the text is past the limit.
  bool append(std::string_view piece) {
    if (!pending_.empty()) {
      // An escape cut by the piece's end: decided with at most 7 bytes more.
      std::size_t k = std::min<std::size_t>(piece.size(), 7);
      std::string joined = pending_ + std::string(piece.substr(0, k));
      std::size_t consumed = joined.size() - decode(joined, false);
      if (k == piece.size()) {
        pending_ = joined.substr(consumed);
        return !too_long_;
      }
      // Seven more bytes decide the escape, so what is left begins inside this piece.
      piece.remove_prefix(consumed - pending_.size());
      pending_.clear();
    }
    return append_rest(piece);
  }
  // The run ends: what was kept of a cut escape is plain text.
  bool end_run() {
    decode(pending_, true);
    pending_.clear();
    flush_high();
    return !too_long_;
  }
  bool too_long() const { return too_long_; }
  std::string take() { return std::move(finish()); }
  // The text, whole, left in place (clear() then reuses its buffer).
  std::string& finish() {
    end_run();
    return text_;
  }

  // The whole of one run, for a text read in one piece.
  static std::string decode_run(std::string_view run) {
    EscapedText text;
    text.append(run);
    return text.take();
  }

 private:
  bool append_rest(std::string_view piece) {
    std::size_t undecided = decode(piece, false);
    pending_.assign(piece.substr(piece.size() - undecided));
    return !too_long_;
  }

  // Decodes `s`; answers how many bytes at its end might begin an escape that the next piece
  // completes (never when `last`).
  std::size_t decode(std::string_view s, bool last) {
    std::size_t i = 0;
    while (i < s.size() && !too_long_) {
      auto mark = s.find('_', i);
      if (mark == std::string_view::npos) {
        literal(s.substr(i));
        return 0;
      }
      if (mark > i) literal(s.substr(i, mark - i));
      i = mark;
      if (s.size() - i < 7) {
        if (!last && could_begin_escape(s.substr(i))) return s.size() - i;
      } else if (s[i + 1] == 'x' && s[i + 6] == '_') {
        int v = 0;
        bool ok = true;
        for (std::size_t k = 2; k < 6; ++k) {
          int h = hex_value(s[i + k]);
          ok = ok && h >= 0;
          v = v * 16 + h;
        }
        if (ok) {
          unit(static_cast<char16_t>(v));
          i += 7;
          continue;
        }
      }
      literal(s.substr(i, 1));
      ++i;
    }
    return 0;
  }

  static bool could_begin_escape(std::string_view s) {
    if (s.size() > 1 && s[1] != 'x') return false;
    for (std::size_t k = 2; k < s.size(); ++k)
      if (hex_value(s[k]) < 0) return false;
    return true;
  }

  void literal(std::string_view s) {
    flush_high();
    if (!append_limited(text_, s)) too_long_ = true;
  }
  void unit(char16_t u) {
    bool low = u >= 0xDC00 && u <= 0xDFFF;
    if (high_ && low) {
      char16_t pair[] = {high_, u};
      high_ = 0;
      return emit(std::u16string_view(pair, 2));
    }
    flush_high();
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
      return;
    }
    emit(std::u16string_view(&u, 1));
  }
  void flush_high() {
    if (!high_) return;
    char16_t lone = high_;
    high_ = 0;
    emit(std::u16string_view(&lone, 1));
  }
  void emit(std::u16string_view units) {
    std::string utf8;
    append_utf16(utf8, units);
    if (!append_limited(text_, utf8)) too_long_ = true;
  }

  std::string text_;
  std::string pending_;  // the start of an escape that the last piece cut, at most 6 bytes
  char16_t high_ = 0;    // a high surrogate half waiting for its low half
  bool too_long_ = false;
};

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

// Offers each string of the table to the collector, which keeps those that its rows name.
class SharedStringsHandler : public XmlHandler {
 public:
  explicit SharedStringsHandler(ColumnCollector& column) : column_(column) {}
  bool too_long() const { return too_long_; }
  void start(Name name, const Attributes&) override {
    if (name.local == "si") {
      in_item_ = true;
      item_.clear();
    } else if (name.local == "rPh") {
      ++phonetic_;
    } else if (name.local == "t" && in_item_ && phonetic_ == 0) {
      in_text_ = true;
    }
  }
  void end(Name name) override {
    if (name.local == "t" && in_text_) {
      in_text_ = false;
      check(item_.end_run());
    } else if (name.local == "rPh") {
      --phonetic_;
    } else if (name.local == "si" && in_item_) {
      in_item_ = false;
      column_.offer_shared(item_.finish());
    }
  }
  void text(std::string_view t) override {
    if (in_text_) check(item_.append(t));
  }

 private:
  void check(bool within_limit) {
    if (within_limit) return;
    too_long_ = true;
    fail("a text past the limit");
  }

  ColumnCollector& column_;
  EscapedText item_;
  bool in_item_ = false, in_text_ = false, too_long_ = false;
  int phonetic_ = 0;
};

class SheetHandler : public XmlHandler {
 public:
  // A cell naming shared string `shared_count` or later is refused.
  SheetHandler(ColumnCollector& column, std::size_t shared_count)
      : column_(column), shared_count_(shared_count) {}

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
      // A cell right of the column taken so far is never read: its content is not collected.
      wanted_ = column_.wants(column_index_ - 1);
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
      if (!inline_.end_run()) too_long();
    } else if (n == "rPh") {
      --phonetic_;
    } else if (n == "is") {
      in_inline_ = false;
    } else if (n == "c") {
      in_cell_ = false;
      if (!column_.wants(column_index_ - 1)) return;
      if (type_ == "s") return add_shared();
      auto cell = make_cell();
      if (error) return;
      if (!column_.add(cell_row_ - 1, column_index_ - 1, std::move(cell)))
        fail(column_.too_long() ? "a text past the limit" : "a cell past the sheet's last row or column");
    }
  }

  void text(std::string_view t) override {
    if (!wanted_) return;
    if (in_value_ && !append_limited(value_, t)) too_long();
    if (in_text_ && !inline_.append(t)) too_long();
  }

 private:
  std::string where() const {
    return "cell at row " + std::to_string(cell_row_) + ", column " + std::to_string(column_index_);
  }

  void too_long() {
    column_.refuse_long_text();
    fail("a text past the limit");
  }

  // A shared string is named, never copied: the collector holds the strings.
  void add_shared() {
    // A formula without its cached value, or a styled blank.
    if (!has_value_) return;
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
    if (ec != std::errc() || end != value_.data() + value_.size() ||
        index >= shared_count_)
      return fail(where() + ": no shared string \"" + value_ + "\"");
    if (!column_.add_shared(cell_row_ - 1, column_index_ - 1, index))
      fail("a cell past the sheet's last row or column");
  }

  Cell make_cell() {
    if (type_ == "inlineStr") {
      if (has_inline_) return inline_.take();
      return std::monostate{};
    }
    // A formula without its cached value, or a styled blank.
    if (!has_value_) return std::monostate{};
    if (type_ == "str") return EscapedText::decode_run(value_);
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

  ColumnCollector& column_;
  std::size_t shared_count_;
  bool in_data_ = false, in_cell_ = false, in_value_ = false, in_inline_ = false,
       in_text_ = false, has_value_ = false, has_inline_ = false, wanted_ = true;
  int phonetic_ = 0;
  std::uint32_t row_ = 0, cell_row_ = 0, column_index_ = 0;
  std::string type_, value_;
  EscapedText inline_;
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

  std::expected<ColumnTexts, std::string> read_first_sheet() override {
    const auto& sheet = sheets_.front();
    auto part = sheet_relationship(relationships_, sheet.relationship, sheet.name);
    if (!part) return std::unexpected(part.error());
    if (part->type == "chartsheet") return ColumnTexts{};
    auto texts = read(part->target, sheet.name, Package::Engine::scanner);
    if (!texts && texts.error() == Package::left_to_expat)
      texts = read(part->target, sheet.name, Package::Engine::expat);
    return texts;
  }

 private:
  std::expected<ColumnTexts, std::string> read(const std::string& part, const std::string& name,
                                               Package::Engine engine) {
    auto failed = [&](const std::string& error, const std::string& where) {
      return error == Package::left_to_expat ? error : where + error;
    };
    auto sheet = [&](ColumnCollector& column, std::size_t shared_count) -> std::optional<std::string> {
      SheetHandler handler(column, shared_count);
      auto parsed = package_.parse_xml(part, handler, engine);
      if (parsed) return std::nullopt;
      if (column.too_long()) return text_too_long(name);
      return failed(parsed.error(), "sheet \"" + name + "\": ");
    };
    TablePass table;
    if (auto shared = shared_strings_part(relationships_)) {
      table = [&, shared = *shared](ColumnCollector& column) -> std::optional<std::string> {
        SharedStringsHandler handler(column);
        auto parsed = package_.parse_xml(shared, handler, engine);
        if (parsed) return std::nullopt;
        if (handler.too_long()) return text_too_long(name);
        return failed(parsed.error(), "shared strings: ");
      };
    }
    return read_sheet_and_shared(sheet, table);
  }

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

