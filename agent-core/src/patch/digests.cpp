/*
 * Compares SHA-256 digests with expected digests given as text. Each reader of an expected text
 * strips blanks and prefixes through the same helper and ignores letter case, so they agree on
 * which digests are equal.
 */
#include "patch/digests.hpp"

#include "support/hex.hpp"
#include "support/text.hpp"

namespace vandrelix::patch {

namespace {

// Trim, then every "sha256:", then every "SHA256:", in that order only.
std::string_view strip_digest_prefixes(std::string_view text) {
  // The fixed order has an effect: `SHA256:sha256:` followed by digits keeps its inner prefix and
  // later fails the length test, as does a mixed-case `Sha256:`.
  std::string_view rest = support::trim_white_space(text);
  while (rest.starts_with("sha256:")) rest.remove_prefix(7);
  while (rest.starts_with("SHA256:")) rest.remove_prefix(7);
  return rest;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> normalize_expected_sha256(std::string_view text) {
  std::string_view rest = strip_digest_prefixes(text);
  if (rest.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (char c : rest) {
    if (!support::is_hex_digit(c)) return std::nullopt;
    out += ascii_lower(c);
  }
  return out;
}

std::string encode_hex_lower(const support::Sha256Digest& digest) { return support::encode_hex_lower(digest); }

bool digest_matches(const support::Sha256Digest& digest, std::string_view expected) {
  std::string_view rest = strip_digest_prefixes(expected);
  if (rest.size() != 64) return false;
  std::string actual = encode_hex_lower(digest);
  for (std::size_t i = 0; i < 64; ++i) {
    // Needs no separate digit check, since `actual` holds only hexadecimal digits and any other
    // character differs from them.
    if (ascii_lower(rest[i]) != actual[i]) return false;
  }
  return true;
}

bool sha256_matches(std::span<const std::uint8_t> bytes, std::string_view expected) {
  // Tested before hashing, so an unusable expected text costs no pass over the bytes.
  if (strip_digest_prefixes(expected).size() != 64) return false;
  return digest_matches(support::sha256(bytes), expected);
}

bool sha256_matches(std::string_view bytes, std::string_view expected) {
  return sha256_matches(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                      bytes.size()),
                        expected);
}

}  // namespace vandrelix::patch
