/*
 * Checks both uses of an expected SHA-256 text: how it is normalised and how bytes are matched
 * against it. One test runs a table through the normalising function and expects either 64
 * lower-case hexadecimal digits or no value. The other hashes short texts and offers the known
 * digest of "abc" in several spellings.
 */
#include "patch/digests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vandrelix::patch;

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr const char* abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, so a char that may be signed
  // goes through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Prefixes come off in one order, lower-case ones first and upper-case ones after. Blanks are
// trimmed only at the outer ends, so a space after the prefix spoils the text.
TEST(ExpectedDigest, NormalisesTheTable) {
  const std::string lower = abc_digest;
  const std::string mixed = "BA7816bf8f01CFEA414140de5dae2223b00361a396177a9cb410ff61f20015AD";
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {lower, lower},
      {mixed, lower},
      {" \t" + lower + "\n\u00a0", lower},
      {"sha256:" + lower, lower},
      {"sha256:sha256:" + mixed, lower},
      {"SHA256:" + lower, lower},
      {"sha256:SHA256:SHA256:" + lower, lower},
      {"SHA256:sha256:" + lower, std::nullopt},  // the lower-case prefix after the upper one stays
      {"Sha256:" + lower, std::nullopt},
      {"sha256: " + lower, std::nullopt},
      {lower.substr(0, 63), std::nullopt},
      {lower + "0", std::nullopt},
      {lower.substr(0, 63) + "g", std::nullopt},
      {lower.substr(0, 32) + " " + lower.substr(33), std::nullopt},
      {"", std::nullopt},
      {"sha256:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_expected_sha256(c.input), c.expected) << c.input;
}

TEST(ExpectedDigest, MatchesBytesIgnoringCase) {
  EXPECT_EQ(encode_hex_lower(vandrelix::support::sha256(std::string_view("abc"))), abc_digest);
  EXPECT_TRUE(sha256_matches(std::string_view("abc"), abc_digest));
  EXPECT_TRUE(sha256_matches(std::string_view("abc"), upper(abc_digest)));
  EXPECT_TRUE(sha256_matches(std::string_view("abc"), " sha256:SHA256:" + upper(abc_digest) + " "));
  EXPECT_FALSE(sha256_matches(std::string_view("abd"), abc_digest));
  EXPECT_FALSE(sha256_matches(std::string_view("abc"), std::string(abc_digest).substr(0, 63)));
  EXPECT_FALSE(sha256_matches(std::string_view("abc"), ""));
  EXPECT_FALSE(sha256_matches(std::string_view(""), ""));
  // 64 characters that are not all hexadecimal simply do not match.
  std::string bad = abc_digest;
  // The length stays 64, so only the digit check can turn this text down.
  bad[0] = 'g';
  EXPECT_FALSE(sha256_matches(std::string_view("abc"), bad));
}

}  // namespace
