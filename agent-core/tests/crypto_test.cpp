// Known-answer checks of the OpenSSL wrappers; the values come from the published test vectors.
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"  // digests are compared as text

namespace {

using namespace vandrelix::support;

std::string hex(const Sha256Digest& d) { return encode_hex_lower(d); }

TEST(Sha256, KnownAnswersOneShotAndInPieces) {
  EXPECT_EQ(hex(sha256(std::string_view(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const char* expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  EXPECT_EQ(hex(sha256(message)), expected);
  Sha256Hasher hasher;
  for (char c : message) hasher.update(std::string_view(&c, 1));
  EXPECT_EQ(hex(hasher.finish()), expected);
  // finish() starts over.
  hasher.update(std::string_view("abc"));
  EXPECT_EQ(hex(hasher.finish()), hex(sha256(std::string_view("abc"))));
}

TEST(HmacSha256, Rfc4231Vectors) {
  EXPECT_EQ(hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key is a valid key.
  EXPECT_EQ(hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(RandomBytes, FillsTheBuffer) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(fill_random_bytes(a));
  ASSERT_TRUE(fill_random_bytes(b));
  EXPECT_NE(a, b);
}

TEST(Secrets, MovingLeavesTheSourceWipedAndEmpty) {
  SecretText text(64);
  text.value() = "a secret that is longer than the small-string buffer";
  SecretText moved = std::move(text);
  EXPECT_EQ(moved.view(), "a secret that is longer than the small-string buffer");
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): the wipe is what is checked

  SecretBytes<4> key;
  key.bytes()[0] = 7;
  SecretBytes<4> other = std::move(key);
  EXPECT_EQ(other.bytes()[0], 7);
  EXPECT_EQ(key.bytes()[0], 0);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
