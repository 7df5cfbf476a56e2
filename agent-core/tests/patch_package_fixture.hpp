// Runtime patch packages made in the test: a bundle sealed under a test secret's key, wrapped by
// libzip in a package with the chosen compression and entry encryption, and a few byte patches
// on the written archive for the forms libzip will not write.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "builtin_text_fixture.hpp"
#include "patch/installed_version.hpp"
#include "support/aead.hpp"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A 32-character secret like the build's, scrambled the build's way.
struct BundleSecretFixture {
  std::string secret = "Tq7-bundle-secret-for-the-tests!";
  ScrambledFixture scrambled = scramble_with_build_script(secret, 77);
  vandrelix::patch::ScrambledText text() const { return scrambled.text(); }
};

// "ZRNB", 1, nonce, AES-256-GCM of the plaintext under the secret's bundle key, tag.
inline Bytes seal_bundle(const vandrelix::patch::ScrambledText& secret, const std::string& plaintext,
                         std::uint8_t version = 1) {
  auto key = vandrelix::patch::derive_bundle_key(secret);
  vandrelix::support::AesKey aes;
  std::copy(key.bytes().begin(), key.bytes().end(), aes.begin());
  std::string nonce = "nonce-12byte";
  auto sealed = vandrelix::support::aes_256_gcm_seal(aes, nonce, plaintext, "");
  if (!sealed) throw std::runtime_error("seal failed");
  std::string out = "ZRNB";
  out.push_back(static_cast<char>(version));
  out += nonce;
  out += *sealed;
  return to_bytes(out);
}

struct PackageEntry {
  std::string name;
  Bytes content;
  std::int32_t method = ZIP_CM_STORE;
  std::uint16_t encryption = ZIP_EM_NONE;
  bool folder = false;
};

inline Bytes build_package(const std::vector<PackageEntry>& entries, const std::string& password) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip open failed");
  for (const auto& entry : entries) {
    if (entry.folder) {
      if (zip_dir_add(archive, entry.name.c_str(), 0) < 0) throw std::runtime_error("zip dir failed");
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.method, 0);
    if (entry.encryption != ZIP_EM_NONE &&
        zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), entry.encryption, password.c_str()) != 0) {
      throw std::runtime_error("zip encryption failed");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip close failed");
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  Bytes out(static_cast<std::size_t>(size));
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

inline Bytes build_package(const PackageEntry& entry, const std::string& password) {
  return build_package(std::vector{entry}, password);
}

// Byte patches on a one-entry archive as libzip writes it (no ZIP64): the same field in the local
// header and in the central directory.
class PackagePatch {
 public:
  explicit PackagePatch(Bytes& package) : p_(package) {
    std::size_t eocd = p_.size() - 22;
    while (get(eocd, 4) != 0x06054b50) --eocd;
    central_ = get(eocd + 16, 4);
  }

  void flags_and(std::uint16_t mask) { both(6, 8, 2, [&](std::uint64_t v) { return v & mask; }); }
  void method(std::uint16_t value) { both(8, 10, 2, [&](std::uint64_t) { return value; }); }
  void crc(std::uint32_t value) { both(14, 16, 4, [&](std::uint64_t) { return value; }); }
  void declared_size(std::uint32_t value) { both(22, 24, 4, [&](std::uint64_t) { return value; }); }
  // The AES extra field's vendor version (1: AE-1, 2: AE-2).
  void aes_vendor_version(std::uint16_t version) {
    for (std::size_t at : aes_extras()) put(at + 4, 2, version);
  }
  // A byte of the entry's stored data, counted from its start.
  void flip_data_byte(std::size_t offset) { p_[data_start() + offset] ^= 0x01; }
  std::size_t data_start() const { return 30 + get(26, 2) + get(28, 2); }
  std::uint32_t central_crc() const { return static_cast<std::uint32_t>(get(central_ + 16, 4)); }

 private:
  std::uint64_t get(std::size_t at, int n) const {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p_[at + static_cast<std::size_t>(i)];
    return v;
  }
  void put(std::size_t at, int n, std::uint64_t v) {
    for (int i = 0; i < n; ++i) p_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  template <class F>
  void both(std::size_t local_at, std::size_t central_at, int n, F f) {
    put(local_at, n, f(get(local_at, n)));
    put(central_ + central_at, n, f(get(central_ + central_at, n)));
  }
  std::vector<std::size_t> aes_extras() const {
    std::vector<std::size_t> found;
    auto scan = [&](std::size_t at, std::size_t length) {
      for (std::size_t end = at + length; at + 4 <= end; at += 4 + get(at + 2, 2)) {
        if (get(at, 2) == 0x9901) found.push_back(at);
      }
    };
    scan(30 + get(26, 2), get(28, 2));
    scan(central_ + 46 + get(central_ + 28, 2), get(central_ + 30, 2));
    return found;
  }
  Bytes& p_;
  std::size_t central_ = 0;
};

}  // namespace test_support
