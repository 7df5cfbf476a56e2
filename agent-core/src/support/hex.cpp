/*
 * Turns bytes into hexadecimal text and back, with digit_value as the single test of what counts
 * as a digit.
 */
#include "support/hex.hpp"

namespace vandrelix::support {

namespace {

constexpr char lower_digits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode_hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += lower_digits[b >> 4];
    out += lower_digits[b & 0x0f];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // An odd length would leave the last byte half given; empty text decodes to an empty vector, not
  // to a failure.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit_value(text[i]);
    int low = digit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "7F" gives 7 and 15, so 7 << 4 | 15 = 127.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

bool is_hex_digit(char c) { return digit_value(c) >= 0; }

}  // namespace vandrelix::support
