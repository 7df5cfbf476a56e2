// Per-user protection of stored secrets (the proxy password and secret): AES-256-GCM under a
// random key kept in an owner-only file outside the data folder, so a copy of the data folder
// alone does not give the secrets away. The key file is made on first use, whole or not at all.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/aead.hpp"
#include "support/environment.hpp"

namespace vandrelix::platform {

namespace fs = std::filesystem;

class SecretProtector {
 public:
  // Without a key file (no config folder is known) nothing can be protected or opened.
  explicit SecretProtector(std::optional<fs::path> key_file) : key_file_(std::move(key_file)) {}

  // $XDG_CONFIG_HOME (or ~/.config) / "vandrelix" / "secret-protection.key"; none when no config
  // folder is known, never a relative path.
  static std::optional<fs::path> default_key_file(const support::Environment& env);

  // "v1:" and the base64 of nonce, ciphertext and tag. `purpose` binds the value to its field,
  // so a protected password cannot be moved into the secret field.
  std::expected<std::string, std::string> protect(std::string_view clear, std::string_view purpose);
  std::expected<std::string, std::string> unprotect(std::string_view protected_text, std::string_view purpose);

 private:
  std::expected<support::AesKey, std::string> key(bool create);

  std::optional<fs::path> key_file_;
  std::mutex mutex_;
  std::optional<support::AesKey> key_;
};

}  // namespace vandrelix::platform
