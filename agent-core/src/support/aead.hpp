// AES-256-GCM sealing and opening (OpenSSL EVP), and base64 for carrying sealed bytes in text.
// Random bytes and the wipe of secrets are crypto.hpp's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelix::support {

inline constexpr std::size_t aes_key_size = 32;
inline constexpr std::size_t gcm_nonce_size = 12;
inline constexpr std::size_t gcm_tag_size = 16;

using AesKey = std::array<std::uint8_t, aes_key_size>;

// Gives ciphertext followed by the 16-byte tag.
std::expected<std::string, std::string> aes_256_gcm_seal(const AesKey& key, std::string_view nonce,
                                                         std::string_view plaintext, std::string_view aad);

// Takes ciphertext followed by the tag; fails when the tag does not match.
std::expected<std::string, std::string> aes_256_gcm_open(const AesKey& key, std::string_view nonce,
                                                         std::string_view sealed, std::string_view aad);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vandrelix::support
