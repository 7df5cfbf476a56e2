// OpenDocument spreadsheets: content.xml is read in one streamed pass that lists the sheets
// and collects the first sheet's column on the way.
#include <charconv>

#include "sheet/column.hpp"
#include "sheet/package.hpp"
#include "sheet/workbook.hpp"

namespace vandrelix::native::sheet {

namespace {

constexpr std::string_view office_ns = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view table_ns = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view text_ns = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view calcext_ns =
    "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0";
constexpr std::string_view drawing_ns = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
constexpr std::string_view gnumeric_ns = "http://www.gnumeric.org/odf-extension/1.0";

class ContentHandler : public XmlHandler {
 public:
  bool namespaces() const override { return true; }
  std::vector<std::string> names;
  ColumnCollector column;
  std::optional<std::string> sheet_error;

  void start(Name name, const Attributes& attributes) override {
    if (name.ns == office_ns && name.local == "spreadsheet") {
      in_spreadsheet_ = true;
      return;
    }
    if (!in_spreadsheet_) return;
    if (name.ns == table_ns && name.local == "table") {
      // Tables nested inside a sheet (in a shape's text) are no sheets.
      if (table_depth_++ > 0) return;
      names.push_back(std::string(attributes.find("name", table_ns).value_or("")));
      return;
    }
    // After the first sheet's error nothing more of it is collected.
    if (table_depth_ != 1 || names.size() != 1 || sheet_error) return;
    if (cell_) {
      cell_start(name, attributes);
    } else if (name.ns == table_ns && name.local == "table-row") {
      row_repeat_ = repeat(attributes.find("number-rows-repeated", table_ns));
      column_index_ = 0;
    } else if (name.ns == table_ns &&
               (name.local == "table-cell" || name.local == "covered-table-cell")) {
      begin_cell(attributes);
    }
  }

  void end(Name name) override {
    if (name.ns == office_ns && name.local == "spreadsheet") in_spreadsheet_ = false;
    if (!in_spreadsheet_) return;
    if (name.ns == table_ns && name.local == "table") {
      --table_depth_;
      return;
    }
    if (table_depth_ != 1 || names.size() != 1 || sheet_error) return;
    if (cell_) {
      cell_end(name);
    } else if (name.ns == table_ns && name.local == "table-row") {
      // A repeated row with nothing in it only moves the row index: never expanded.
      row_ = row_repeat_ > UINT32_MAX - row_ ? UINT32_MAX : row_ + row_repeat_;
    }
  }

  void text(std::string_view t) override {
    if (cell_ && paragraph_depth_ > 0 && skip_depth_ == 0 && !sheet_error) append(t);
  }

 private:
  struct OpenCell {
    std::uint32_t repeat;
    std::optional<Cell> value;  // from the value attributes; a string is its paragraphs
    bool error = false;
    bool string_attribute = false;
    std::string text;
    bool wanted = true;
    int paragraphs = 0;
    int depth = 0;
  };

  std::uint32_t repeat(std::optional<std::string_view> value) {
    if (!value) return 1;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size() || n == 0) {
      fail_sheet("a repeat count \"" + std::string(*value) + "\"");
      return 1;
    }
    return n;
  }

  void fail_sheet(std::string message) {
    if (!sheet_error) sheet_error = "sheet \"" + names.front() + "\": " + std::move(message);
  }

  // The cell's text grows only up to the limit, however its runs of spaces multiply in the file.
  void append(std::string_view piece) {
    if (!cell_->wanted || append_limited(cell_->text, piece)) return;
    column.refuse_long_text();
    if (!sheet_error) sheet_error = text_too_long(names.front());
  }

  void begin_cell(const Attributes& a) {
    cell_ = OpenCell{};
    cell_->repeat = repeat(a.find("number-columns-repeated", table_ns));
    // A cell right of the column taken so far is never read: its text is not collected.
    cell_->wanted = column.wants(column_index_);
    // An error cell is marked by LibreOffice's value type, or by gnumeric's own attribute; its
    // paragraph holds the code either way.
    cell_->error = a.find("value-type", calcext_ns) == "error" || a.find("error-value", gnumeric_ns);
    auto type = a.find("value-type", office_ns);
    if (!type) return;
    auto number = [&](std::string_view attribute) -> std::optional<Cell> {
      auto v = a.find(attribute, office_ns);
      auto n = v ? parse_number(*v) : std::nullopt;
      if (!n) fail_sheet("a cell whose " + std::string(attribute) + " is no number");
      return n ? std::optional<Cell>(*n) : std::nullopt;
    };
    if (*type == "float" || *type == "percentage" || *type == "currency") {
      cell_->value = number("value");
    } else if (*type == "boolean") {
      auto v = a.find("boolean-value", office_ns);
      if (v == "true" || v == "false") cell_->value = Cell(*v == "true");
      else fail_sheet("a cell whose boolean-value is no boolean");
    } else if (*type == "date") {
      if (auto v = a.find("date-value", office_ns)) cell_->value = DateTimeIso{std::string(*v)};
      else fail_sheet("a date cell without its date-value");
    } else if (*type == "time") {
      if (auto v = a.find("time-value", office_ns)) cell_->value = DurationIso{std::string(*v)};
      else fail_sheet("a time cell without its time-value");
    } else if (*type == "string") {
      if (auto v = a.find("string-value", office_ns)) {
        cell_->value = Cell(std::string(*v));
        cell_->string_attribute = true;
      } else {
        cell_->value = Cell(std::string());
      }
    } else if (*type != "void") {  // "void" is a cell without a value
      fail_sheet("a cell of value type \"" + std::string(*type) + "\"");
    }
  }

  void cell_start(Name name, const Attributes& a) {
    ++cell_->depth;
    // A comment, and the text of a shape anchored to the cell, are not the cell's text.
    if (skip_depth_ > 0 || (name.ns == office_ns && name.local == "annotation") ||
        name.ns == drawing_ns) {
      ++skip_depth_;
      return;
    }
    if (name.ns != text_ns) return;
    if (name.local == "p" || name.local == "h") {
      if (paragraph_depth_++ == 0 && cell_->paragraphs++ > 0) append("\n");
    } else if (paragraph_depth_ == 0) {
      return;
    } else if (name.local == "s") {
      // A run of spaces is a few bytes in the file whatever its count: a run longer than a cell
      // of Excel holds (32,767 characters) is taken for damage, not allocated.
      auto count = a.find("c", text_ns);
      std::uint32_t n = count ? repeat(count) : 1;
      if (n > 32767) return fail_sheet("a run of " + std::to_string(n) + " spaces");
      append(std::string(n, ' '));
    } else if (name.local == "tab") {
      append("\t");
    } else if (name.local == "line-break") {
      append("\n");
    }
  }

  void cell_end(Name name) {
    if (cell_->depth-- > 0) {
      if (skip_depth_ > 0) {
        --skip_depth_;
      } else if (name.ns == text_ns && (name.local == "p" || name.local == "h")) {
        --paragraph_depth_;
      }
      return;
    }
    auto open = std::move(*cell_);
    cell_.reset();
    std::uint32_t col = column_index_;
    column_index_ = open.repeat > UINT32_MAX - column_index_ ? UINT32_MAX
                                                             : column_index_ + open.repeat;
    if (!open.value) return;
    Cell value = std::move(*open.value);
    if (open.error) {
      auto kind = error_from_code(open.text);
      value = kind ? Cell(*kind) : Cell(std::move(open.text));
    } else if (std::holds_alternative<std::string>(value) && !open.string_attribute) {
      value = std::move(open.text);
    }
    // A repeated row's text is held once, however many rows it stands for.
    if (column.add(row_, col, std::move(value), row_repeat_)) return;
    if (column.too_long()) sheet_error = text_too_long(names.front());
    else fail_sheet("a cell past the sheet's last row or column");
  }

  bool in_spreadsheet_ = false;
  int table_depth_ = 0;
  std::uint32_t row_ = 0, row_repeat_ = 1, column_index_ = 0;
  std::optional<OpenCell> cell_;
  int paragraph_depth_ = 0, skip_depth_ = 0;
};

class OdsWorkbook : public Workbook {
 public:
  OdsWorkbook(std::vector<std::string> names, std::expected<ColumnTexts, std::string> first)
      : first_(std::move(first)) {
    names_ = std::move(names);
  }
  std::expected<ColumnTexts, std::string> read_first_sheet() override {
    return std::move(first_);
  }

 private:
  std::expected<ColumnTexts, std::string> first_;
};

}  // namespace

namespace {

OpenResult read_content(const Package& package, Package::Engine engine) {
  ContentHandler handler;
  if (auto parsed = package.parse_xml("content.xml", handler, engine); !parsed)
    return std::unexpected(parsed.error());
  std::expected<ColumnTexts, std::string> first = std::unexpected(handler.sheet_error.value_or(""));
  if (!handler.sheet_error) first = std::move(handler.column).take();
  return std::make_unique<OdsWorkbook>(std::move(handler.names), std::move(first));
}

}  // namespace

OpenResult open_ods(const std::string& path) {
  auto package = Package::open(path);
  if (!package) return std::unexpected(package.error());
  auto workbook = read_content(*package, Package::Engine::scanner);
  if (!workbook && workbook.error() == Package::left_to_expat)
    workbook = read_content(*package, Package::Engine::expat);
  return workbook;
}

}  // namespace vandrelix::native::sheet
