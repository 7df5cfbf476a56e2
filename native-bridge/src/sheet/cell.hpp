// The one cell model that every workbook reader produces, and its one rendering as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vandrelix::native::sheet {

enum class ErrorKind { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// A date-time or duration given as a day count; rendered as the number it is.
struct Serial {
  double days;
};
struct DateTimeIso {
  std::string text;
};
struct DurationIso {
  std::string text;
};

// std::monostate is the empty cell.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, bool, Serial,
                          DateTimeIso, DurationIso, ErrorKind>;

std::string render(Cell cell);

// Shortest round-trip digits of `value` in positional notation ("1e23" is 100000000000000000000000).
std::string format_double(double value);

// `DateTimeIso("...")` or `DurationIso("...")`: quote and backslash escaped, \n \r \t, and every
// other control character (U+0000-U+001F, U+007F-U+009F) as \u{hex}.
std::string quote_iso(std::string_view label, std::string_view text);

// The spreadsheet error codes: "#N/A" and the like, and the byte codes of the binary formats.
std::optional<ErrorKind> error_from_code(std::string_view code);
std::optional<ErrorKind> error_from_byte(std::uint8_t code);
std::string_view error_name(ErrorKind kind);

// Numbers in workbook files are written with a point whatever the process locale says.
std::optional<double> parse_number(std::string_view text);

// Appends UTF-16 code units as UTF-8, a lone surrogate half as U+FFFD.
void append_utf16(std::string& out, std::u16string_view units);

}  // namespace vandrelix::native::sheet
