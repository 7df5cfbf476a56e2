// The package signer's side for tests: a fresh Ed25519 key pair made with OpenSSL, and the
// signature of a package as the signer makes it, written from the message layout alone.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "full_update/package_verification.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace test_support {

class PackageSigner {
 public:
  PackageSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~PackageSigner() { EVP_PKEY_free(key_); }
  PackageSigner(const PackageSigner&) = delete;
  PackageSigner& operator=(const PackageSigner&) = delete;

  vandrelix::full_update::PackagePublicKey public_key() const {
    std::uint8_t raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    return {vandrelix::support::encode_hex_lower(std::span<const std::uint8_t>(raw, size))};
  }

  // The signature of `content` as the package of `version` for `platform_key`.
  std::string sign_package(std::string_view platform_key, std::string_view version, std::string_view content) const {
    std::string message = "VANDRELIX-PKGSIG\n1\n" + std::string(platform_key) + "\n" + std::string(version) + "\n" +
                          digest_of(content);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_);
    std::vector<std::uint8_t> signature(64);
    std::size_t size = signature.size();
    EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return vandrelix::support::encode_hex_lower(signature);
  }

  static std::string digest_of(std::string_view content) {
    return vandrelix::support::encode_hex_lower(vandrelix::support::sha256(content));
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace test_support
