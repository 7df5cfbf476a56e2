// BIFF8 workbooks (xls, xla): the "Workbook" stream of a compound file, a run of records whose
// strings may continue into CONTINUE records.
#include <span>

#include "sheet/bytes.hpp"
#include "sheet/column.hpp"
#include "sheet/compound_file.hpp"
#include "sheet/workbook.hpp"

namespace vandrelix::native::sheet {

namespace {

enum Record : std::uint16_t {
  Formula = 0x0006,
  Eof = 0x000A,
  FilePass = 0x002F,
  Continue = 0x003C,
  BoundSheet = 0x0085,
  MulRk = 0x00BD,
  Sst = 0x00FC,
  LabelSst = 0x00FD,
  Number = 0x0203,
  Label = 0x0204,
  BoolErr = 0x0205,
  String = 0x0207,
  Rk = 0x027E,
  Bof = 0x0809,
};

// A record with the CONTINUE records that follow it, each a segment of its own.
struct LogicalRecord {
  std::uint16_t type;
  // Holds at least the record's own body, even one of no bytes, so front() is valid. The spans
  // point into the stream, which must outlive the record.
  std::vector<std::span<const std::uint8_t>> segments;
};

// Reads the records from `offset` on; the callback answers an error, or "" to stop early.
template <class F>
std::optional<std::string> for_each_record(std::span<const std::uint8_t> stream,
                                           std::size_t offset, F&& f) {
  auto header = [&](std::size_t at, std::uint16_t& type, std::uint16_t& size) {
    // `at` must not exceed the stream's size, or the subtraction wraps; both callers check that
    // first.
    if (stream.size() - at < 4) return false;
    // Low byte first: the bytes 09 08 give 0x0809, a Bof.
    type = static_cast<std::uint16_t>(stream[at] | stream[at + 1] << 8);
    size = static_cast<std::uint16_t>(stream[at + 2] | stream[at + 3] << 8);
    return stream.size() - at - 4 >= size;
  };
  std::uint16_t type = 0, size = 0;
  while (offset < stream.size()) {
    if (!header(offset, type, size)) return "a record cut short";
    LogicalRecord record{type, {stream.subspan(offset + 4, size)}};
    // Must come before the loop below, whose look at the next header overwrites `type` and `size`.
    offset += 4u + size;
    // A header cut short ends this loop too: the record is still handed over, and the next round
    // reports the error.
    while (offset < stream.size() && header(offset, type, size) && type == Continue) {
      record.segments.push_back(stream.subspan(offset + 4, size));
      offset += 4u + size;
    }
    // No value means go on, "" means finished, and another text is an error; callers must
    // therefore test for emptiness as well.
    if (auto stop = f(record)) return stop;
  }
  // Running out of records is an error, since a callback is expected to stop the walk at an Eof.
  // An offset past the end lands here at once.
  return "the workbook stream ends before its last record";
}

// Reads across a record's segments. Characters of a string that run into the next segment are
// preceded there by a fresh flag byte saying whether they take one byte or two.
class SegmentReader {
 public:
  // Keeps a reference, so the segments must outlive the reader.
  explicit SegmentReader(const std::vector<std::span<const std::uint8_t>>& segments)
      : segments_(segments) {}

  std::optional<std::uint8_t> u8() {
    while (segment_ < segments_.size() && pos_ == segments_[segment_].size()) next();
    if (segment_ >= segments_.size()) return std::nullopt;
    return segments_[segment_][pos_++];
  }
  std::optional<std::uint32_t> le(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      auto b = u8();
      if (!b) return std::nullopt;
      // Low byte first: 34 12 gives 0x1234. The result has room for four bytes.
      v |= static_cast<std::uint32_t>(*b) << (8 * i);
    }
    return v;
  }
  // Goes byte by byte so that it crosses segment ends; the count has 64 bits because the sum in
  // unicode_string() can pass 32.
  bool skip(std::uint64_t n) {
    for (; n > 0; --n)
      if (!u8()) return false;
    return true;
  }
  std::optional<std::string> chars(std::uint32_t count, bool wide) {
    std::u16string units;
    while (count > 0) {
      if (segment_ >= segments_.size()) return std::nullopt;
      if (pos_ == segments_[segment_].size()) {
        next();
        if (segment_ >= segments_.size() || segments_[segment_].empty()) return std::nullopt;
        // The flag byte replaces the width used so far, so one string may change between one and
        // two bytes per character.
        wide = segments_[segment_][pos_++] & 1;
      }
      auto seg = segments_[segment_];
      std::size_t width = wide ? 2 : 1;
      // Takes the whole characters left in this segment: with 10 wide ones wanted and 12 bytes
      // left, 6 are read now and 4 after the next flag byte.
      std::size_t n = std::min<std::size_t>(count, (seg.size() - pos_) / width);
      if (n == 0) return std::nullopt;  // half a character before the segment's end
      for (std::size_t i = 0; i < n; ++i, pos_ += width)
        units.push_back(wide ? static_cast<char16_t>(seg[pos_] | seg[pos_ + 1] << 8)
                             : static_cast<char16_t>(seg[pos_]));
      count -= static_cast<std::uint32_t>(n);
    }
    std::string out;
    // Converted only when all units are together, as a surrogate pair may be split between two
    // segments.
    append_utf16(out, units);
    return out;
  }
  // XLUnicodeRichExtendedString (and, without its options, XLUnicodeString).
  std::optional<std::string> unicode_string(int count_bytes) {
    auto count = le(count_bytes);
    auto flags = u8();
    if (!count || !flags) return std::nullopt;
    // Both sizes stand before the characters, while the data they measure follows them, so they
    // are kept until the text is read.
    std::uint32_t runs = 0, extension = 0;
    if (*flags & 8) {
      auto r = le(2);
      if (!r) return std::nullopt;
      runs = *r;
    }
    if (*flags & 4) {
      auto e = le(4);
      if (!e) return std::nullopt;
      extension = *e;
    }
    auto text = chars(*count, *flags & 1);
    // Leaves the reader at the next string, which the shared string table depends on: 2 runs and
    // an extension of 10 bytes skip 18.
    if (!text || !skip(std::uint64_t{runs} * 4 + extension)) return std::nullopt;
    return text;
  }

 private:
  void next() {
    ++segment_;
    pos_ = 0;
  }
  const std::vector<std::span<const std::uint8_t>>& segments_;
  std::size_t segment_ = 0, pos_ = 0;
};

struct SheetEntry {
  std::string name;
  // Where the sheet's first record starts in the workbook stream; sheet_record() insists on a Bof
  // there.
  std::uint32_t offset;
  std::uint8_t kind;  // 0 worksheet, 1 macro sheet, 2 chart, 6 module
};

class XlsWorkbook : public Workbook {
 public:
  XlsWorkbook(std::vector<std::uint8_t> stream, std::vector<SheetEntry> sheets,
              std::vector<std::string> strings)
      : stream_(std::move(stream)), sheets_(std::move(sheets)), strings_(std::move(strings)) {
    for (const auto& s : sheets_) names_.push_back(s.name);
  }

  std::expected<ColumnTexts, std::string> read_first_sheet() override {
    const auto& sheet = sheets_.front();
    if (sheet.kind == 2 || sheet.kind == 6) return ColumnTexts{};
    // Strings have 16-bit counts here, so none passes the limit; the collector checks anyway.
    ColumnCollector column;
    // Empties strings_, so a second read would find no shared strings.
    column.adopt_shared(std::move(strings_));
    // The number of substreams open at this point: 1 inside the sheet itself, more inside an
    // embedded chart.
    int depth = 0;
    // The row and column of a formula whose text has yet to come in a String record.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> formula_string;
    auto failure = for_each_record(stream_, sheet.offset, [&](const LogicalRecord& record) {
      return sheet_record(record, depth, formula_string, column);
    });
    // Takes precedence over another failure from the same walk.
    if (column.too_long()) return std::unexpected(text_too_long(sheet.name));
    if (failure && !failure->empty())
      return std::unexpected("sheet \"" + sheet.name + "\": " + *failure);
    return std::move(column).take();
  }

 private:
  std::optional<std::string> sheet_record(
      const LogicalRecord& record, int& depth,
      std::optional<std::pair<std::uint32_t, std::uint32_t>>& formula_string,
      ColumnCollector& column) {
    if (depth == 0 && record.type != Bof) return "no sheet at its recorded offset";
    // A chart embedded in the sheet is a substream of its own, between its BOF and EOF.
    if (record.type == Bof) {
      ++depth;
      return std::nullopt;
    }
    // The sheet's own Eof brings the depth from 1 to 0 and ends the walk with ""; a chart's brings
    // it from 2 to 1 and the sheet goes on.
    if (record.type == Eof) return --depth == 0 ? std::optional<std::string>("") : std::nullopt;
    if (depth != 1) return std::nullopt;
    // Sees the first segment only, which is enough for fixed fields; texts that may continue are
    // read by a SegmentReader over all segments.
    ByteReader r(record.segments.front());
    auto add = [&](std::uint32_t row, std::uint32_t col, Cell cell) -> std::optional<std::string> {
      if (!column.add(row, col, std::move(cell))) return "a cell past the sheet's last column";
      return std::nullopt;
    };
    auto cut = std::optional<std::string>("a cell record cut short");
    if (record.type == String) {
      // Without a formula waiting for it, the text belongs to no cell and is passed over.
      if (!formula_string) return std::nullopt;
      auto [row, col] = *formula_string;
      formula_string.reset();
      SegmentReader s(record.segments);
      auto text = s.unicode_string(2);
      if (!text) return "a formula's string cut short";
      return add(row, col, std::move(*text));
    }
    bool is_cell = record.type == Formula || record.type == MulRk || record.type == LabelSst ||
                   record.type == Number || record.type == Label || record.type == BoolErr ||
                   record.type == Rk;
    if (!is_cell) return std::nullopt;
    // A new cell ends the wait for a formula's text, so a later String record cannot land in the
    // older cell. Records other than cells have returned above and leave the wait in place.
    formula_string.reset();
    auto row = r.u16(), col = r.u16();
    if (!row || !col) return cut;
    if (record.type == MulRk) {
      if (r.remaining() < 2) return cut;
      // Each cell takes 6 bytes, and the last column number takes the final 2. For three cells 20
      // bytes remain here, then 14, 8 and 2, where the loop ends.
      for (std::uint32_t c = *col; r.remaining() >= 6; ++c) {
        // The comma operator skips the format index before the value is read; the loop condition
        // guarantees both are there.
        auto rk = (r.skip(2), r.u32());
        if (auto e = add(*row, c, rk_cell(*rk))) return e;
      }
      return std::nullopt;
    }
    // Passes over the cell's format index, which the record types below share.
    if (!r.skip(2)) return cut;
    switch (record.type) {
      case LabelSst: {
        auto index = r.u32();
        if (!index) return cut;
        // Checked before add_shared(), so a bad index is reported as such and not as a column
        // error.
        if (*index >= column.shared_count()) return "no shared string " + std::to_string(*index);
        if (!column.add_shared(*row, *col, *index)) return "a cell past the sheet's last column";
        return std::nullopt;
      }
      case Label: {
        SegmentReader s(record.segments);
        // This reader starts at the record's beginning again, so it passes over row, column and
        // format index, 2 bytes each. A failed skip shows up as a missing text.
        auto text = (s.skip(6), s.unicode_string(2));
        if (!text) return cut;
        return add(*row, *col, std::move(*text));
      }
      case Number: {
        auto v = r.f64();
        if (!v) return cut;
        return add(*row, *col, *v);
      }
      case Rk: {
        auto rk = r.u32();
        if (!rk) return cut;
        return add(*row, *col, rk_cell(*rk));
      }
      case BoolErr: {
        auto value = r.u8(), is_error = r.u8();
        if (!value || !is_error) return cut;
        // The second byte tells the kind: 0 makes the first one a boolean, otherwise it is an
        // error code.
        if (!*is_error) return add(*row, *col, *value != 0);
        auto kind = error_from_byte(*value);
        if (!kind) return "an unknown error code " + std::to_string(*value);
        return add(*row, *col, *kind);
      }
      default: {  // Formula: the cached result
        std::array<std::uint8_t, 8> v{};
        for (auto& b : v) {
          auto x = r.u8();
          if (!x) return cut;
          b = *x;
        }
        // These are the top bytes of a little-endian double. Both being FF would make it a NaN,
        // which leaves the pattern free to mark a result that is not a number; v[0] then gives its
        // kind and v[2] its value.
        if (v[6] != 0xFF || v[7] != 0xFF) {
          ByteReader number(v);
          return add(*row, *col, *number.f64());
        }
        switch (v[0]) {
          case 0:  // the text follows in a STRING record
            // The cell is added when the String record arrives; if another cell record comes
            // first, it is dropped.
            formula_string.emplace(*row, *col);
            return std::nullopt;
          case 1:
            return add(*row, *col, v[2] != 0);
          case 2: {
            auto kind = error_from_byte(v[2]);
            if (!kind) return "an unknown error code " + std::to_string(v[2]);
            return add(*row, *col, *kind);
          }
          case 3:
            return add(*row, *col, std::string());
          default:
            return "a formula result of unknown kind";
        }
      }
    }
  }

  std::vector<std::uint8_t> stream_;
  std::vector<SheetEntry> sheets_;
  std::vector<std::string> strings_;
};

std::optional<std::string> read_shared_strings(const LogicalRecord& record,
                                               std::vector<std::string>& out) {
  SegmentReader r(record.segments);
  // `total` is read to move past it; `unique` is the number of strings stored.
  auto total = r.le(4), unique = r.le(4);
  if (!total || !unique) return "a shared string table cut short";
  // The order matters, because a LabelSst cell names its text by position. A count larger than the
  // data ends in an error at the first string that is missing.
  for (std::uint32_t i = 0; i < *unique; ++i) {
    auto text = r.unicode_string(2);
    if (!text) return "a shared string table cut short";
    out.push_back(std::move(*text));
  }
  return std::nullopt;
}

}  // namespace

OpenResult open_xls(const std::string& path) {
  auto file = CompoundFile::open(path);
  if (!file) return std::unexpected(file.error());
  if (!file->has_root_stream("Workbook") && file->has_root_stream("Book"))
    return std::unexpected("BIFF5 and earlier workbooks are not supported");
  auto stream = file->read_root_stream("Workbook");
  if (!stream) return std::unexpected(stream.error());
  std::vector<SheetEntry> sheets;
  std::vector<std::string> strings;
  bool first = true;
  // Walks the workbook's global records from the start of the stream. The first Eof ends it, and
  // the sheets' own records are read later from their offsets.
  auto failure = for_each_record(*stream, 0, [&](const LogicalRecord& record)
                                                 -> std::optional<std::string> {
    ByteReader r(record.segments.front());
    if (first) {
      first = false;
      auto version = r.u16();
      if (record.type != Bof || !version) return "no workbook at the stream's start";
      if (*version != 0x0600) return "BIFF5 and earlier workbooks are not supported";
      return std::nullopt;
    }
    switch (record.type) {
      // Ends the walk before any later record is taken for plain data.
      case FilePass:
        return "encrypted workbooks are not supported";
      case BoundSheet: {
        auto offset = r.u32();
        auto visibility = r.u8(), kind = r.u8();
        SegmentReader s(record.segments);
        // The 6 bytes are the offset, visibility and kind read above. The name's length takes one
        // byte here, not two as in cell texts.
        auto name = (s.skip(6), s.unicode_string(1));
        if (!offset || !visibility || !kind || !name) return "a sheet record cut short";
        sheets.push_back({std::move(*name), *offset, *kind});
        return std::nullopt;
      }
      case Sst:
        return read_shared_strings(record, strings);
      case Eof:
        return "";
      default:
        return std::nullopt;
    }
  });
  if (failure && !failure->empty()) return std::unexpected(*failure);
  // The stream moves into the workbook, since read_first_sheet() walks it again.
  return std::make_unique<XlsWorkbook>(std::move(*stream), std::move(sheets), std::move(strings));
}

}  // namespace vandrelix::native::sheet
