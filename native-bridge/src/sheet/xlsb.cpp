// XLSB workbooks: the Office package with binary parts, each a run of records whose type and size
// are variable-length integers.
#include <functional>
#include <vector>

#include "sheet/bytes.hpp"
#include "sheet/column.hpp"
#include "sheet/package.hpp"
#include "sheet/workbook.hpp"

namespace vandrelix::native::sheet {

namespace {

// Only the record types this reader acts on; any other type passes through the sinks unread.
// CellBlank to FmlaError must stay one unbroken run, because sheet_record tests for a cell by that
// range.
enum Record : std::uint32_t {
  RowHdr = 0,
  CellBlank = 1,
  CellRk = 2,
  CellError = 3,
  CellBool = 4,
  CellReal = 5,
  CellSt = 6,
  CellIsst = 7,
  FmlaString = 8,
  FmlaNum = 9,
  FmlaBool = 10,
  FmlaError = 11,
  SstItem = 19,
  CellRString = 62,
  BundleSh = 156,
};

using RecordSink =
    std::function<std::optional<std::string>(std::uint32_t type, ByteReader payload)>;

// The longest record a sheet or shared-string part can hold: a record holds one text at the
// most, and a text within max_text_bytes is at most that many UTF-16 units (each is a byte of
// UTF-8 or more), 2 bytes each. Each unit may begin a run of formatting (4 bytes) and a run of
// phonetics, whose own text is within the limit too: under 24 bytes a unit in all, and the
// cell's header, counts and a formula beside the text fit in the rest of 32. A record declaring
// more is refused at its header, before its bytes are buffered.
constexpr std::size_t max_record_bytes = 32 * max_text_bytes;

// Streams a part's records to `sink`; the sink answers an error to stop. In a sheet or shared
// strings (`too_long` given) a record longer than max_record_bytes holds a text past the limit:
// `too_long` is set and the read stops.
std::expected<void, std::string> read_records(const Package& package, const std::string& part,
                                              const RecordSink& sink, bool* too_long = nullptr) {
  std::vector<std::uint8_t> pending;
  std::optional<std::string> failure;
  // A header's varint: 7 bits a byte, the high bit continuing, at most `limit` bytes.
  auto varint = [&](std::size_t& pos, std::size_t limit, std::uint32_t& value) -> int {
    value = 0;
    for (std::size_t i = 0; i < limit; ++i) {
      if (pos >= pending.size()) return 0;
      auto b = pending[pos++];
      value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return 1;
    }
    return -1;
  };
  auto streamed = package.stream(part, [&](std::span<const char> piece) {
    pending.insert(pending.end(), piece.begin(), piece.end());
    std::size_t start = 0;
    while (!failure) {
      std::size_t pos = start;
      std::uint32_t type = 0, size = 0;
      int t = varint(pos, 2, type);
      int s = t > 0 ? varint(pos, 4, size) : t;
      if (t < 0 || s < 0) {
        failure = "a record header too long";
        break;
      }
      if (s > 0 && too_long && size > max_record_bytes) {
        *too_long = true;
        failure = "a text past the limit";
        break;
      }
      if (t == 0 || s == 0 || size > pending.size() - pos) break;
      auto payload = std::span<const std::uint8_t>(pending).subspan(pos, size);
      failure = sink(type, ByteReader(payload));
      start = pos + size;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
    return !failure;
  });
  if (!streamed) return std::unexpected(streamed.error());
  if (failure) return std::unexpected(part + ": " + *failure);
  if (!pending.empty()) return std::unexpected(part + ": the last record is cut short");
  return {};
}

// XLWideString: a 32-bit count of UTF-16 code units, then the units.
std::optional<std::string> wide_string(ByteReader& r) {
  auto count = r.u32();
  if (!count) return std::nullopt;
  return r.utf16(*count);
}

// The same for the texts of cells, which must stay within the limit: every unit takes at least
// one byte in UTF-8, so a longer count is refused before anything is decoded. Each text is
// decoded into `text`, whose buffer serves the next one unless the text is moved out.
class LimitedText {
 public:
  std::string text;
  bool too_long = false;  // set by a text past the limit, and by read_records

  // Answers the error, if any.
  std::optional<std::string> read(ByteReader& r, const char* cut) {
    auto count = r.u32();
    if (!count || r.remaining() / 2 < *count) return cut;
    if (*count > max_text_bytes || !r.utf16(*count, units_, text) || text.size() > max_text_bytes) {
      too_long = true;
      return "a text past the limit";
    }
    return std::nullopt;
  }

 private:
  std::u16string units_;
};

struct SheetEntry {
  std::string name, relationship;
};

// Appends one entry per record, so `out` keeps the order of the records and its front is the sheet
// that read_first_sheet reads. The id precedes the name and must be read first, even when it is
// null and stays empty here.
std::optional<std::string> read_bundle_sheet(ByteReader r, std::vector<SheetEntry>& out) {
  if (!r.skip(8)) return "a sheet record cut short";
  auto count = r.u32();
  if (!count) return "a sheet record cut short";
  std::string id;
  // A null relationship id (0xFFFFFFFF) marks a sheet without a part.
  if (*count != 0xFFFFFFFFu) {
    auto text = r.utf16(*count);
    if (!text) return "a sheet record cut short";
    id = std::move(*text);
  }
  auto name = wide_string(r);
  if (!name) return "a sheet record cut short";
  out.push_back({std::move(*name), std::move(id)});
  return std::nullopt;
}

class XlsbWorkbook : public Workbook {
 public:
  XlsbWorkbook(Package package, std::vector<SheetEntry> sheets,
               std::vector<Package::Relationship> relationships)
      : package_(std::move(package)),
        sheets_(std::move(sheets)),
        relationships_(std::move(relationships)) {
    // Reads the member, not the parameter, which has already been moved from.
    for (const auto& s : sheets_) names_.push_back(s.name);
  }

  std::expected<ColumnTexts, std::string> read_first_sheet() override {
    const auto& sheet = sheets_.front();
    auto part = sheet_relationship(relationships_, sheet.relationship, sheet.name);
    if (!part) return std::unexpected(part.error());
    if (part->type == "chartsheet") return ColumnTexts{};
    auto sheet_pass = [&](ColumnCollector& column, std::size_t shared_count) -> std::optional<std::string> {
      SheetRecords records{column, shared_count};
      auto read = read_records(package_, part->target, std::ref(records), &records.text.too_long);
      if (records.text.too_long) return text_too_long(sheet.name);
      if (!read) return "sheet \"" + sheet.name + "\": " + read.error();
      return std::nullopt;
    };
    TablePass table;
    if (auto shared = shared_strings_part(relationships_)) {
      table = [&, shared = *shared](ColumnCollector& column) -> std::optional<std::string> {
        LimitedText item;
        auto offer = [&](std::uint32_t type, ByteReader r) -> std::optional<std::string> {
          if (type != SstItem) return std::nullopt;
          if (!r.skip(1)) return "a shared string cut short";
          if (auto error = item.read(r, "a shared string cut short")) return error;
          column.offer_shared(item.text);
          return std::nullopt;
        };
        auto read = read_records(package_, shared, offer, &item.too_long);
        if (item.too_long) return text_too_long(sheet.name);
        if (!read) return "shared strings: " + read.error();
        return std::nullopt;
      };
    }
    return read_sheet_and_shared(sheet_pass, table);
  }

 private:
  // The records of a sheet, into the collector.
  struct SheetRecords {
    ColumnCollector& column;
    std::size_t shared_count;  // a cell naming this shared string or a later one is refused
    std::optional<std::uint32_t> row = std::nullopt;
    LimitedText text = {};

    std::optional<std::string> operator()(std::uint32_t type, ByteReader r) {
      if (type == RowHdr) {
        row = r.u32();
        return row ? std::nullopt : std::optional<std::string>("a row record cut short");
      }
      bool is_cell = (type >= CellBlank && type <= FmlaError) || type == CellRString;
      if (!is_cell || type == CellBlank) return std::nullopt;
      auto col = r.u32();
      if (!col || !r.skip(4)) return "a cell record cut short";
      if (!row) return "a cell before its row";
      if (!column.wants(*col)) return std::nullopt;
      if (type == CellIsst) {
        // A shared string is named, never copied: the collector holds the strings.
        auto index = r.u32();
        if (!index) return "a cell record cut short";
        if (*index >= shared_count) return "no shared string " + std::to_string(*index);
        if (!column.add_shared(*row, *col, *index)) return "a cell past the sheet's last row or column";
        return std::nullopt;
      }
      auto cell = cell_value(type, r);
      if (!cell) return cell.error();
      if (!column.add(*row, *col, std::move(*cell)))
        return "a cell past the sheet's last row or column";
      return std::nullopt;
    }

    std::expected<Cell, std::string> cell_value(std::uint32_t type, ByteReader& r) {
      auto cut = std::unexpected(std::string("a cell record cut short"));
      switch (type) {
        case CellRk: {
          auto rk = r.u32();
          if (!rk) return cut;
          return rk_cell(*rk);
        }
        case CellReal:
        case FmlaNum: {
          auto v = r.f64();
          if (!v) return cut;
          return Cell(*v);
        }
        case CellBool:
        case FmlaBool: {
          auto v = r.u8();
          if (!v) return cut;
          return Cell(*v != 0);
        }
        case CellError:
        case FmlaError: {
          auto v = r.u8();
          if (!v) return cut;
          auto kind = error_from_byte(*v);
          if (!kind) return std::unexpected("an unknown error code " + std::to_string(*v));
          return Cell(*kind);
        }
        case CellRString:
          if (!r.skip(1)) return cut;
          [[fallthrough]];
        default: {  // CellSt, FmlaString
          if (auto error = text.read(r, "a cell record cut short")) return std::unexpected(*error);
          return Cell(std::move(text.text));
        }
      }
    }
  };

  // Kept open for the workbook's life, as the sheet and shared strings are streamed only when
  // read_first_sheet is called.
  Package package_;
  std::vector<SheetEntry> sheets_;
  std::vector<Package::Relationship> relationships_;
};

}  // namespace

// Reads just the sheet list and the relationships, no cells. Both are taken through `package`
// before it is moved into the workbook, so that move has to stay last.
OpenResult open_xlsb(const std::string& path) {
  auto package = Package::open(path);
  if (!package) return std::unexpected(package.error());
  auto main = office_main_part(*package);
  if (!main) return std::unexpected(main.error());
  std::vector<SheetEntry> sheets;
  auto read = read_records(*package, *main, [&](std::uint32_t type, ByteReader r) {
    return type == BundleSh ? read_bundle_sheet(r, sheets) : std::nullopt;
  });
  if (!read) return std::unexpected(read.error());
  auto relationships = package->relationships(*main);
  if (!relationships) return std::unexpected(relationships.error());
  return std::make_unique<XlsbWorkbook>(std::move(*package), std::move(sheets),
                                        std::move(*relationships));
}

}  // namespace vandrelix::native::sheet
