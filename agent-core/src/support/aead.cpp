/*
 * Runs AES-256-GCM through OpenSSL's EVP calls and turns bytes into base64 and back. Sealing and
 * opening share run_gcm, where one flag picks the encrypting or decrypting form of each step:
 * setup, authenticated data, body, final step. The sealed form does not contain the nonce, so the
 * caller has to keep it. Cipher failures come back as texts, a refused base64 text as an empty
 * optional.
 */
#include "support/aead.hpp"

#include "support/crypto.hpp"

#include <openssl/evp.h>

#include <memory>

namespace vandrelix::support {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::expected<std::string, std::string> run_gcm(bool seal, const AesKey& key, std::string_view nonce,
                                                std::string_view input, std::string_view aad) {
  if (nonce.size() != gcm_nonce_size) return std::unexpected("nonce must be 12 bytes");
  if (!seal && input.size() < gcm_tag_size) return std::unexpected("sealed text shorter than its tag");
  // When opening, the tag at the end is not part of the body: 21 bytes of input are 5 of
  // ciphertext and 16 of tag.
  std::string_view body = seal ? input : input.substr(0, input.size() - gcm_tag_size);
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::unexpected("cipher context unavailable");
  auto init = seal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(nonce)) != 1) {
    return std::unexpected("cipher setup failed");
  }
  auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  int n = 0;
  // A null output pointer tells EVP that this is authenticated data, which enters the tag but
  // gives no output. It has to be fed before the body.
  if (!aad.empty() && update(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) != 1) {
    return std::unexpected("cipher failed");
  }
  // GCM output is as long as its input. The 16 extra bytes hold the tag when sealing and are cut
  // off by the resize at the end when opening.
  std::string out(body.size() + gcm_tag_size, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (update(ctx.get(), dst, &n, bytes_of(body), static_cast<int>(body.size())) != 1) {
    return std::unexpected("cipher failed");
  }
  std::size_t produced = static_cast<std::size_t>(n);
  // The expected tag must be set before the final step, which compares it. The control call takes
  // a non-const pointer, hence the cast.
  if (!seal) {
    void* tag = const_cast<char*>(input.data() + body.size());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, gcm_tag_size, tag) != 1) {
      return std::unexpected("cipher failed");
    }
  }
  auto final_step = seal ? EVP_EncryptFinal_ex : EVP_DecryptFinal_ex;
  // When opening, the plaintext is already in the buffer before the tag is checked here. A
  // mismatch therefore wipes it, and the caller gets only the error.
  if (final_step(ctx.get(), dst + produced, &n) != 1) {
    secure_wipe(out);
    return std::unexpected(seal ? "cipher failed" : "authentication tag mismatch");
  }
  produced += static_cast<std::size_t>(n);
  if (seal) {
    // The tag exists only after the final step, so it is fetched last and put right behind the
    // ciphertext.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, gcm_tag_size, dst + produced) != 1) {
      return std::unexpected("cipher failed");
    }
    produced += gcm_tag_size;
  }
  out.resize(produced);
  return out;
}

}  // namespace

std::expected<std::string, std::string> aes_256_gcm_seal(const AesKey& key, std::string_view nonce,
                                                         std::string_view plaintext, std::string_view aad) {
  return run_gcm(true, key, nonce, plaintext, aad);
}

std::expected<std::string, std::string> aes_256_gcm_open(const AesKey& key, std::string_view nonce,
                                                         std::string_view sealed, std::string_view aad) {
  return run_gcm(false, key, nonce, sealed, aad);
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 3 bytes give 4, 4 bytes give 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock by itself skips white space around the text; this check refuses it, along with
  // everything else outside the alphabet.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as output bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // "QQ==" is counted as 3 bytes; less 2 for the padding, the single byte "A" remains.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace vandrelix::support
