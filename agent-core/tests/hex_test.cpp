/*
 * Checks that bytes encode to lower-case hex and that decoding takes either case, giving nothing
 * for an odd length, a non-hex letter or a blank.
 */
#include "support/hex.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vandrelix::support;

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(encode_hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(decode_hex("000FA5ff"), bytes);
  EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(decode_hex("abc"), std::nullopt);
  EXPECT_EQ(decode_hex("0g"), std::nullopt);
  EXPECT_EQ(decode_hex(" 00"), std::nullopt);
}

}  // namespace
