// The SHA-256 digests that identify every package: reading the expected digest a version summary
// gives ("sha256:"/"SHA256:" prefixes, either letter case), writing a digest as text, and testing
// bytes against an expected digest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/crypto.hpp"

namespace vandrelix::patch {

// The 64 lower-case digits of the expected digest; none for an unusable text.
std::optional<std::string> normalize_expected_sha256(std::string_view text);

// 64 lower-case hexadecimal digits.
std::string encode_hex_lower(const support::Sha256Digest& digest);

bool sha256_matches(std::span<const std::uint8_t> bytes, std::string_view expected);
bool sha256_matches(std::string_view bytes, std::string_view expected);
// For a digest computed piece by piece (a package file).
bool digest_matches(const support::Sha256Digest& digest, std::string_view expected);

}  // namespace vandrelix::patch
