// The hashing and randomness the program needs, on OpenSSL 3's EVP interface: SHA-256 (one shot
// and incremental), HMAC-SHA256, random bytes from the system generator, and the wipe of secret
// memory. SecretText and SecretBytes hold a secret and wipe it when they go away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelix::support {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// For data that arrives in pieces (a package file read chunk by chunk).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Gives the digest of everything fed so far; the hasher then starts over.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Fills the buffer from the system's generator; false when it cannot deliver.
[[nodiscard]] bool fill_random_bytes(std::span<std::uint8_t> out);

// A source of random bytes in the form of fill_random_bytes, for callers whose tests fix it.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// `count` characters drawn uniformly from A-Z, a-z, 0-9 by rejection sampling; none when the
// source cannot deliver.
std::optional<std::string> random_alphanumeric(std::size_t count, const RandomSource& random = fill_random_bytes);

// Overwrites memory in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t size);
void secure_wipe(std::string& text);
void secure_wipe(std::span<std::uint8_t> bytes);

// A secret text that is wiped when it goes away. Moving leaves the source wiped and empty.
class SecretText {
 public:
  SecretText() = default;
  // Reserves room up front so that appending within `capacity` never leaves a copy behind.
  explicit SecretText(std::size_t capacity) { value_.reserve(capacity); }
  ~SecretText() { secure_wipe(value_); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;

  std::string_view view() const { return value_; }
  std::string& value() { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }

 private:
  std::string value_;
};

// A fixed-size secret (a derived key) that is wiped when it goes away.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  ~SecretBytes() { secure_wipe(std::span<std::uint8_t>(bytes_)); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }

  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  std::span<std::uint8_t, N> bytes() { return bytes_; }

 private:
  void wipe() { secure_wipe(std::span<std::uint8_t>(bytes_)); }
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace vandrelix::support
