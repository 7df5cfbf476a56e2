/*
 * Decides whether a package file is the one that was signed. It hashes the file, rebuilds the
 * signed text around that digest and checks the Ed25519 signature over it, after comparing the
 * digest with an expected one if given. Each failure becomes the same error, so a caller cannot
 * tell an unreadable file from a wrong signature. The calls share no state, and the background
 * form only moves the same blocking work to another thread and waits for it.
 */
#include "full_update/package_verification.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <memory>
#include <vector>

#include "patch/digests.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"

namespace vandrelix::full_update {

namespace {

// Sizes in raw bytes; the hexadecimal texts are twice as long, 64 digits for the key and 128 for
// the signature.
constexpr std::size_t public_key_size = 32;
constexpr std::size_t signature_size = 64;

std::unexpected<support::AgentError> invalid_package() { return support::agent_failure("agent.update.invalidPackage"); }

std::optional<support::Sha256Digest> hash_file(const fs::path& package);
std::optional<std::vector<std::uint8_t>> decode_exact_hex(std::string_view text, std::size_t bytes);
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                    std::string_view message);

}  // namespace

support::AgentResult<void> verify_full_package(const fs::path& package, std::string_view platform_key,
                                               std::string_view version,
                                               std::optional<std::string_view> expected_digest,
                                               std::string_view signature, const PackagePublicKey& key) {
  try {
    auto digest = hash_file(package);
    if (!digest) return invalid_package();
    // The digest is always the file's own; the expected one is only compared with it.
    std::string digest_text = patch::encode_hex_lower(*digest);
    // A malformed expected digest is a failure, not a reason to skip the comparison.
    if (expected_digest) {
      auto expected = patch::normalize_expected_sha256(*expected_digest);
      if (!expected || *expected != digest_text) return invalid_package();
    }
    // A key that is not exactly 64 digits, an unset one included, refuses the package.
    auto public_key = decode_exact_hex(key.hex, public_key_size);
    if (!public_key) return invalid_package();
    auto signature_bytes = decode_exact_hex(signature, signature_size);
    if (!signature_bytes) return invalid_package();

    // The line feeds keep the fields apart, and none follows the digest. For platform "win32-x64"
    // and version "1.2.3" the text has 19 + 9 + 5 + 2 + 64 = 99 bytes.
    std::string message;
    message.reserve(signed_package_header.size() + platform_key.size() + version.size() + 2 + digest_text.size());
    message.append(signed_package_header);
    message.append(platform_key).push_back('\n');
    message.append(version).push_back('\n');
    message.append(digest_text);
    if (!ed25519_verify(*public_key, *signature_bytes, message)) return invalid_package();
    return {};
  } catch (...) {
    // Only an allocation can throw here; the package then counts as not verified.
    return invalid_package();
  }
}

support::AgentResult<void> verify_full_package_in_background(fs::path package, std::string platform_key,
                                                             std::string version,
                                                             std::optional<std::string> expected_digest,
                                                             std::string signature, PackagePublicKey key) {
  try {
    // The explicit launch policy forces a real thread; a deferred task would run on the caller.
    // Capturing by reference works because the parameters are this frame's own copies and the
    // frame waits for the task before it ends.
    auto task = std::async(std::launch::async, [&] {
      std::optional<std::string_view> expected;
      if (expected_digest) expected = *expected_digest;
      return verify_full_package(package, platform_key, version, expected, signature, key);
    });
    return task.get();
  } catch (...) {
    return invalid_package();
  }
}

namespace {

// Closes the descriptor on each way out of hash_file, also when allocating the buffer throws. It
// must only be given an open descriptor.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

std::optional<support::Sha256Digest> hash_file(const fs::path& package) {
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::uint8_t> piece(package_read_piece);
  support::Sha256Hasher hasher;
  // A read may return less than a full piece, so only the n bytes received are hashed. An
  // interrupted read is repeated, 0 marks the end of the file, and any other error discards the
  // digest, so a partly read file never yields one.
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish();
}

// Trimmed, then exactly two hexadecimal digits (either case) per byte.
std::optional<std::vector<std::uint8_t>> decode_exact_hex(std::string_view text, std::size_t bytes) {
  std::string_view trimmed = support::trim_white_space(text);
  // Checked before decoding, so callers can rely on the exact byte count: 32 bytes need 64 digits,
  // and 63 or 65 are refused.
  if (trimmed.size() != bytes * 2) return std::nullopt;
  return support::decode_hex(trimmed);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// OpenSSL's Ed25519 (RFC 8032) refuses a scalar half at or above the group order and a key that is
// not a curve point, then compares the recomputed point with the signature's first 32 bytes.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The chain stops at the first step that fails, so a null key or context is never used. No
  // digest is named because Ed25519 does its own hashing and takes the whole message in one call.
  // The results are compared with 1 since OpenSSL can also report errors as negative values.
  bool verified = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A refused signature leaves entries in this thread's OpenSSL error queue; later callers must
  // not find them there.
  if (!verified) ERR_clear_error();
  return verified;
}

}  // namespace

}  // namespace vandrelix::full_update
