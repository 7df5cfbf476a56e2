/*
 * Turns cell values into text and reads numbers, error codes and UTF-16 text into the forms that
 * cells use. Rendering dispatches on the type a cell holds and passes numbers, ISO texts and
 * errors to their own formatters. Error lookups by text, by byte and by kind all search one
 * constant table, so a row added there serves all three. Nothing here keeps state between calls.
 */
#include "sheet/cell.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace vandrelix::native::sheet {

namespace {

// Does not check for surrogates or values above U+10FFFF; append_utf16 replaces lone surrogates
// before calling it.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Merges the lambdas given to std::visit into one overload set. An exact match beats a conversion,
// so a bool reaches its own lambda and not the integer one.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// The cell is taken by value so that the string case can move its text out instead of copying it.
std::string render(Cell cell) {
  return std::visit(
      Overload{
          [](std::monostate) { return std::string(); },
          [](std::int64_t v) { return std::to_string(v); },
          [](double v) { return format_double(v); },
          [](std::string& v) { return std::move(v); },
          [](bool v) { return std::string(v ? "true" : "false"); },
          [](Serial v) { return format_double(v.days); },
          [](const DateTimeIso& v) { return quote_iso("DateTimeIso", v.text); },
          [](const DurationIso& v) { return quote_iso("DurationIso", v.text); },
          [](ErrorKind v) { return "ERROR(" + std::string(error_name(v)) + ")"; },
      },
      cell);
}

// Writes plain decimal notation without an exponent, whatever the magnitude, and whole numbers
// without a trailing ".0".
std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The sign bit, unlike a comparison with zero, also catches negative zero, which comes out as
  // "-0". The digits are then made from the absolute value.
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0";
  // to_chars' scientific form gives the shortest round-trip digits; placing them is ours, as its
  // fixed form prints the exact binary value instead (1e23 as 99999999999999991611392).
  std::array<char, 64> buf;
  // Shortest digits number at most 17, so with point and exponent they fit the buffer easily and
  // `ec` needs no check.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value),
                                 std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  auto exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but no plus, and to_chars writes "e+03".
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The value is 0.d1d2...dn times ten to the power (exponent + 1).
  int point = exponent + 1;
  int n = static_cast<int>(digits.size());
  // 0.00125 has digits 125 and point -2, giving "0." then "00" then "125". 1e23 has one digit and
  // point 24, so 23 zeros follow it. 1234.5 has digits 12345 and point 4, so the dot goes after
  // the fourth digit.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string quote_iso(std::string_view label, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(label);
  out += "(\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Lies outside Unicode, so it can mark a byte that is no control character; 0 could not, being
    // a control itself.
    char32_t control = 0x7FFFFFFF;
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        control = next;
        ++i;
      }
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (control == U'\n') {
      out += "\\n";
    } else if (control == U'\r') {
      out += "\\r";
    } else if (control == U'\t') {
      out += "\\t";
    } else if (control != 0x7FFFFFFF) {
      out += "\\u{";
      if (control >= 0x10) out += hex[control >> 4];
      out += hex[control & 0xF];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\")";
  return out;
}

namespace {

struct ErrorCode {
  ErrorKind kind;
  std::string_view code;
  std::uint8_t byte;
  std::string_view name;
};

// Byte 0x00 is a real entry, so a lookup by byte can't use zero to mean unknown and returns an
// empty optional instead.
constexpr std::array<ErrorCode, 8> error_codes{{
    {ErrorKind::Div0, "#DIV/0!", 0x07, "Div0"},
    {ErrorKind::NA, "#N/A", 0x2A, "NA"},
    {ErrorKind::Name, "#NAME?", 0x1D, "Name"},
    {ErrorKind::Null, "#NULL!", 0x00, "Null"},
    {ErrorKind::Num, "#NUM!", 0x24, "Num"},
    {ErrorKind::Ref, "#REF!", 0x17, "Ref"},
    {ErrorKind::Value, "#VALUE!", 0x0F, "Value"},
    {ErrorKind::GettingData, "#GETTING_DATA", 0x2B, "GettingData"},
}};

}  // namespace

// The match is exact, including case: "#n/a" finds nothing.
std::optional<ErrorKind> error_from_code(std::string_view code) {
  for (const auto& e : error_codes)
    if (e.code == code) return e.kind;
  return std::nullopt;
}

std::optional<ErrorKind> error_from_byte(std::uint8_t code) {
  for (const auto& e : error_codes)
    if (e.byte == code) return e.kind;
  return std::nullopt;
}

// The view points at a string literal, so it stays valid after the call; a kind absent from the
// table gives an empty view.
std::string_view error_name(ErrorKind kind) {
  for (const auto& e : error_codes)
    if (e.kind == kind) return e.name;
  return "";
}

std::optional<double> parse_number(std::string_view text) {
  // from_chars rejects a leading plus, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for a double reads as infinity, as the programs that wrote it would.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    // from_chars leaves `value` untouched when out of range, so the result is chosen from the
    // text: 1e400 gives infinity, -1e400 negative infinity, and 1e-400 zero.
    bool negative = !text.empty() && text.front() == '-';
    std::size_t e = text.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    return tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  // The whole text must be a number: "12abc", "1 " and empty text give none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void append_utf16(std::string& out, std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 becomes U+1F600; the extra step of `i` keeps its low half from being
      // read again as a lone one.
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Only the lone half is replaced; the unit after it is handled on the next round.
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
}

}  // namespace vandrelix::native::sheet
