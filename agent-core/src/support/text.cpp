/*
 * Reads and writes UTF-8 by hand, without the C locale. Validation, lossy decoding, counting and
 * single-character decoding share sequence_length, which measures the next sequence and tells by
 * the sign of its result whether it is well formed; the loops then drop that many bytes and go on.
 * Trimming builds on the single-character decoder and returns a view into the caller's text, so
 * that text must outlive the result.
 */
#include "support/text.hpp"

namespace vandrelix::support {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode table 3-7), or the length
// of its maximal ill-formed prefix as a negative number (at least 1 byte).
int sequence_length(std::string_view s) {
  // Reads the first byte at once, so `s` must not be empty.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could begin only overlong forms of ASCII, so two-byte leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed second byte refuses overlong forms after E0 and F0, surrogates after ED, and
    // values above U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // The bytes before the failing one make up the bad prefix: E2 82 at the end of the text gives
    // -2, while E2 41 gives -1 and leaves 41 to be read by itself.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    unsigned char t = b(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (t < l || t > h) return -i;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = sequence_length(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::optional<DecodedChar> decode_utf8_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int n = sequence_length(text);
  if (n < 0) return std::nullopt;
  // Going through unsigned char first keeps bytes from 0x80 up from being sign-extended.
  auto b = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  char32_t v;
  switch (n) {
    case 1: v = b(0); break;
    case 2: v = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    // For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, together U+20AC.
    case 3: v = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: v = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  return DecodedChar{v, static_cast<std::size_t>(n)};
}

std::optional<std::size_t> count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    int n = sequence_length(text);
    if (n < 0) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(n));
    ++count;
  }
  return count;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (auto c = decode_utf8_char(text)) {
    if (!is_unicode_white_space(c->value)) break;
    text.remove_prefix(c->length);
  }
  // From the end: step back over continuation bytes to the start of the last character.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto c = decode_utf8_char(text.substr(start));
    // The decoded character must end exactly where the text ends; otherwise the tail is ill-formed
    // and trimming stops there.
    if (!c || start + c->length != text.size() || !is_unicode_white_space(c->value)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

// Picks the shortest form by range and does not test for surrogates. U+00E9 takes two bytes, C3
// from its upper bits and A9 from its lower six.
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

}  // namespace vandrelix::support
