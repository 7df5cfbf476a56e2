// Text helpers shared by every module: UTF-8 validation and lossy decoding, the Unicode
// White_Space trim (not the C locale's isspace), and counting Unicode scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelix::support {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subsequence with one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The scalar values of valid UTF-8 text; nullopt for ill-formed bytes.
std::optional<std::size_t> count_scalar_values(std::string_view text);

bool is_unicode_white_space(char32_t c);

// Trims characters with the Unicode White_Space property from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Decodes one scalar value at the start of valid UTF-8 text; gives it and its length in bytes.
struct DecodedChar {
  char32_t value;
  std::size_t length;
};
std::optional<DecodedChar> decode_utf8_char(std::string_view text);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace vandrelix::support
