/*
 * Seals and opens texts under one AES-256 key that is kept in its own file. Both directions get
 * the key from key(), which reads the file until a key has been loaded and answers from memory
 * afterwards; only sealing may create the file. A sealed value is the prefix followed by the
 * base64 of nonce, ciphertext and tag, and opening takes it apart in that order. Failures are
 * handed back as texts.
 */
#include "platform/secret_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "paths/data_dir.hpp"
#include "paths/stored_file.hpp"
#include "support/crypto.hpp"
#include "support/io_error.hpp"

namespace vandrelix::platform {

namespace {

// Marks the layout of the stored text. unprotect refuses anything that starts otherwise before it
// decodes or asks for the key, so changing this makes values stored earlier unreadable.
constexpr std::string_view protected_prefix = "v1:";

// Goes into the cipher as authenticated data and is not stored in the result: opening must name
// the same purpose again, and another one fails the tag check.
std::string aad_for(std::string_view purpose) { return "vandrelix-protected-" + std::string(purpose); }

// The key file must be a plain file of exactly 32 bytes that only its owner can reach. None yet:
// the file is missing, or empty because a program was killed while making it the way keys were
// made before they were linked into place whole.
std::expected<std::optional<support::AesKey>, std::string> read_key(const fs::path& file) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<support::AesKey>{};
    return std::unexpected(support::describe_io_error(support::last_errno()));
  }
  struct stat st {};
  // Asked of the open descriptor, not of the path, so the file that was checked is the one that is
  // read. The mask 077 covers every group and other bit: modes 0600 and 0400 pass, 0640 does not.
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  // An empty file counts as "none yet" only after passing the checks above. One with a wrong owner
  // or mode ends in the error below, so create_key does not remove it.
  if (usable && st.st_size == 0) {
    ::close(fd);
    return std::optional<support::AesKey>{};
  }
  // One byte more than a key, to tell a longer file from a key.
  unsigned char buffer[support::aes_key_size + 1];
  // An unusable file takes the same way as a failed read: -1, like 31 or 33, differs from 32 and
  // ends in the one error text.
  ssize_t n = usable ? ::read(fd, buffer, sizeof buffer) : -1;
  ::close(fd);
  support::AesKey key{};
  bool whole = n == static_cast<ssize_t>(key.size());
  if (whole) std::memcpy(key.data(), buffer, key.size());
  support::secure_wipe(buffer, sizeof buffer);
  if (!whole) return std::unexpected("the protection key file is not a private 32-byte file");
  return std::optional<support::AesKey>{key};
}

// Makes the key in memory first and stores it with write_new_file, which reports file_exists when
// something is already there. The key returned is then the stored one, so that processes starting
// together end up with the same key.
std::expected<support::AesKey, std::string> create_key(const fs::path& file) {
  if (auto made = paths::create_folders(file.parent_path(), 0700); !made) {
    return std::unexpected(support::describe_io_error(made.error()));
  }
  support::AesKey key{};
  if (!support::fill_random_bytes(key)) return std::unexpected("random source unavailable");
  std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  // Twice at most: an empty leftover in the way is removed once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto written = paths::write_new_file(file, bytes, 0600);
    if (written) return key;
    if (written.error() != std::errc::file_exists) {
      support::secure_wipe(key.data(), key.size());
      return std::unexpected(support::describe_io_error(written.error()));
    }
    // A key made by another process in the meantime wins, and is read instead.
    auto stored = read_key(file);
    // An error or a usable stored key ends the loop, and our own unused key is wiped first. Only
    // the "none yet" answer goes on to the unlink and the next attempt.
    if (!stored || *stored) {
      support::secure_wipe(key.data(), key.size());
      if (!stored) return std::unexpected(stored.error());
      return **stored;
    }
    ::unlink(file.c_str());
  }
  support::secure_wipe(key.data(), key.size());
  return std::unexpected("the protection key could not be stored");
}

}  // namespace

std::optional<fs::path> SecretProtector::default_key_file(const support::Environment& env) {
  auto config = paths::roaming_app_data_dir(env);
  if (!config) return std::nullopt;
  return *config / "vandrelix" / "secret-protection.key";
}

std::expected<std::string, std::string> SecretProtector::protect(std::string_view clear, std::string_view purpose) {
  auto k = key(/*create=*/true);
  if (!k) return std::unexpected(k.error());
  // Fresh for each call, because GCM loses its protection when a nonce repeats under the same key.
  // It also makes two seals of the same text differ.
  std::array<std::uint8_t, support::gcm_nonce_size> nonce_bytes{};
  if (!support::fill_random_bytes(nonce_bytes)) return std::unexpected("random source unavailable");
  std::string nonce(nonce_bytes.begin(), nonce_bytes.end());
  auto sealed = support::aes_256_gcm_seal(*k, nonce, clear, aad_for(purpose));
  if (!sealed) return std::unexpected(sealed.error());
  // The nonce goes in front because opening needs it. A 5-byte text gives 12 + 5 + 16 = 33 bytes,
  // so 44 base64 characters and 47 with the prefix.
  return std::string(protected_prefix) + support::base64_encode(nonce + *sealed);
}

std::expected<std::string, std::string> SecretProtector::unprotect(std::string_view protected_text,
                                                                   std::string_view purpose) {
  if (!protected_text.starts_with(protected_prefix)) return std::unexpected("unknown protected form");
  auto raw = support::base64_decode(protected_text.substr(protected_prefix.size()));
  // 28 bytes, the sealed form of an empty text, is the least that can be split into nonce and tag
  // below.
  if (!raw || raw->size() < support::gcm_nonce_size + support::gcm_tag_size) {
    return std::unexpected("protected value is damaged");
  }
  // Opening must not make a key: a new one could not open anything sealed before.
  auto k = key(/*create=*/false);
  if (!k) return std::unexpected(k.error());
  std::string_view all(*raw);
  auto clear = support::aes_256_gcm_open(*k, all.substr(0, support::gcm_nonce_size),
                                         all.substr(support::gcm_nonce_size), aad_for(purpose));
  if (!clear) return std::unexpected("protected value does not open with this user's key");
  return clear;
}

// The lock is held while the file is read or made, so threads sharing this object load the key
// once. Only success is remembered; after a failure the next call looks at the file again.
std::expected<support::AesKey, std::string> SecretProtector::key(bool create) {
  std::lock_guard lock(mutex_);
  if (key_) return *key_;
  if (!key_file_) return std::unexpected("no folder for the protection key is known");
  auto stored = read_key(*key_file_);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored && !create) return std::unexpected("no protection key has been made");
  auto loaded = *stored ? std::expected<support::AesKey, std::string>(**stored) : create_key(*key_file_);
  if (!loaded) return std::unexpected(loaded.error());
  key_ = *loaded;
  return *loaded;
}

}  // namespace vandrelix::platform
