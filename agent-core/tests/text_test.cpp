#include "support/text.hpp"

#include <gtest/gtest.h>

namespace vandrelix::support {
namespace {

TEST(Utf8, ValidationFollowsTheWellFormedTable) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"Tiếng Việt 中文 😀", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubsequenceOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\xE2\x82" "b", "a" + fffd + "b"},                       // truncated three-byte sequence: one
      {"\xF0\x80\x80", fffd + fffd + fffd},                     // F0 80 is ill-formed at once: three
      {"\xED\xA0\x80", fffd + fffd + fffd},                     // surrogate: each byte
      {"\xF1\x80\x80\xE1\x80\xC2", fffd + fffd + fffd},         // the Unicode standard's example
      {"ok\xFFok", "ok" + fffd + "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_white_space("\u3000\u00A0\u2028name\u205F\u0085"), "name");
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(trim_white_space("\u200Bname\uFEFF"), "\u200Bname\uFEFF");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("中"), "中");
}

TEST(Utf8, CountsScalarValuesNotBytes) {
  EXPECT_EQ(count_scalar_values("abc"), 3u);
  EXPECT_EQ(count_scalar_values("Việt"), 4u);
  EXPECT_EQ(count_scalar_values("😀中"), 2u);
  EXPECT_EQ(count_scalar_values("\xFF"), std::nullopt);
}

}  // namespace
}  // namespace vandrelix::support
