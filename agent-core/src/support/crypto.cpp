/*
 * Wraps OpenSSL's SHA-256, HMAC and random generator, and wipes memory that held secrets. The
 * one-shot hash runs through the incremental hasher, and the text forms through byte views, so
 * each algorithm is written once. A failing hash call aborts the program, as a bare digest leaves
 * no room for an error, while missing random bytes are reported to the caller.
 */
#include "support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <utility>

namespace vandrelix::support {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

// Defined here so that the header needs no OpenSSL types. It owns the context, and freeing a null
// one does nothing.
struct Sha256Hasher::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

// The EVP calls below fail only when OpenSSL cannot allocate; there is no useful answer then.
Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) std::abort();
}

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from hasher has
// no state and must be assigned to before it is used again.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) std::abort();
}

void Sha256Hasher::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) std::abort();
  // A finalised context takes no more data until it is set up again. Doing that here lets the same
  // hasher start on the next input.
  if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) std::abort();
  return digest;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Sha256Digest mac{};
  unsigned int length = 0;
  // HMAC() with a null key pointer would use a static empty key buffer; any pointer is fine for 0 bytes.
  static const std::uint8_t no_key = 0;
  const std::uint8_t* key_data = key.empty() ? &no_key : key.data();
  if (!HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), message.data(), message.size(), mac.data(),
            &length) ||
      length != mac.size()) {
    std::abort();
  }
  return mac;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(as_bytes(key), as_bytes(message));
}

bool fill_random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Bytes of 248 or more are drawn again: 248 is the largest multiple of 62 below 256, so every
// character of the alphabet stays equally likely.
std::optional<std::string> random_alphanumeric(std::size_t count, const RandomSource& random) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned limit = 256 - 256 % alphabet.size();
  std::string text;
  text.reserve(count);
  std::array<std::uint8_t, 64> pool{};
  // Each round asks for 64 bytes, and some may be rejected, so even 64 characters can take a
  // second round. A count of 0 never asks the source.
  while (text.size() < count) {
    if (!random(pool)) return std::nullopt;
    for (std::uint8_t byte : pool) {
      if (byte >= limit) continue;
      // Four byte values lead to each character: 61, 123, 185 and 247 all give index 61, the "9".
      text.push_back(alphabet[byte % alphabet.size()]);
      if (text.size() == count) break;
    }
  }
  secure_wipe(std::span<std::uint8_t>(pool));
  return text;
}

void secure_wipe(void* data, std::size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

// Leaves the text empty but keeps its buffer, so it can be filled again.
void secure_wipe(std::string& text) {
  // The whole buffer: bytes past the length may still hold an earlier, longer content.
  secure_wipe(text.data(), text.capacity());
  text.clear();
}

void secure_wipe(std::span<std::uint8_t> bytes) { secure_wipe(bytes.data(), bytes.size()); }

// Copies and then wipes, because a plain string move may leave the characters of a short text
// behind in the source. Reserving the source's capacity keeps the room its owner asked for up
// front. Being noexcept, a failed allocation here ends the program.
SecretText::SecretText(SecretText&& other) noexcept {
  value_.reserve(other.value_.capacity());
  value_.assign(other.value_);
  secure_wipe(other.value_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // Must come before the reserve, which may free this buffer to get a larger one and would leave
    // the old secret in released memory.
    secure_wipe(value_);
    value_.reserve(other.value_.capacity());
    value_.assign(other.value_);
    secure_wipe(other.value_);
  }
  return *this;
}

}  // namespace vandrelix::support
