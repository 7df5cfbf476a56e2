/*
 * Takes a ZIP package held in memory, reads its one entry by way of libzip or by its own WinZip
 * AES path, and returns the entry's bytes once they have authenticated as an AES-256-GCM
 * container. A local file first has to match an offered digest; from there it takes the same
 * extraction path as any other package. One secret serves twice: as the ZIP password and as the
 * input from which the container key is derived. The size bound is applied to the declared size
 * and again to the bytes that really arrive, because the declared size is only a claim. The
 * package buffer must outlive the call, since archive handles and spans point into it.
 */
#include "patch/runtime_bundle.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "patch/digests.hpp"
#include "patch/installed_version.hpp"
#include "support/crypto.hpp"
#include "support/text.hpp"

namespace vandrelix::patch {

using support::AgentResult;
using support::agent_failure;
using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

namespace {

constexpr std::string_view invalid_package = "agent.update.invalidPackage";
// Reported only for a declared size over the bound; an entry that turns out longer than the bound
// while being read is an invalid package instead.
constexpr std::string_view too_large = "agent.update.tooLarge";
// Covers both a file that matches no candidate and one that matches but does not begin like a ZIP.
constexpr std::string_view local_mismatch = "agent.update.localPatchMismatch";

constexpr std::string_view bundle_entry_name = "f.bundle";
constexpr std::array<std::uint8_t, 4> bundle_magic{'Z', 'R', 'N', 'B'};
constexpr std::uint8_t bundle_format_version = 1;
// 4 + 1 + 12 = 17, so the nonce starts at offset 5 and the ciphertext at offset 17.
constexpr std::size_t bundle_header_size = 17;  // magic, version, nonce
constexpr std::size_t gcm_nonce_size = 12;
constexpr std::size_t gcm_tag_size = 16;

bool gcm_authenticates(std::span<const std::uint8_t, 32> key, ByteSpan nonce, ByteSpan sealed);

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
Archive open_archive(ByteSpan package);
AgentResult<Bytes> read_plain_or_traditional(zip_t* archive, zip_int64_t index, const zip_stat_t& stat,
                                             support::SecretText& password);
AgentResult<Bytes> read_winzip_aes(ByteSpan package, const zip_stat_t& stat, const support::SecretText& password);

}  // namespace

AgentResult<void> decrypt_bundle(ByteSpan container) {
  return decrypt_bundle(container, builtin_text(BuiltinText::BundleSecret));
}

AgentResult<void> decrypt_bundle(ByteSpan container, const ScrambledText& bundle_secret) {
  // The length test has to come first: the magic comparison and container[4] read the buffer
  // without checks of their own.
  if (container.size() < bundle_header_size + 1 || !std::equal(bundle_magic.begin(), bundle_magic.end(), container.begin()) ||
      container[4] != bundle_format_version) {
    return agent_failure(invalid_package);
  }
  BundleKey key = derive_bundle_key(bundle_secret);
  ByteSpan sealed = container.subspan(bundle_header_size);
  // Keeps the subtraction of the tag size in gcm_authenticates from wrapping. The shortest
  // container that gets past here has 17 + 16 = 33 bytes: header, empty ciphertext, tag.
  if (sealed.size() < gcm_tag_size) return agent_failure(invalid_package);
  if (!gcm_authenticates(key.bytes(), container.subspan(5, gcm_nonce_size), sealed)) {
    return agent_failure(invalid_package);
  }
  return {};
}

AgentResult<Bytes> extract_patch_bundle(ByteSpan package) {
  return extract_patch_bundle(package, builtin_text(BuiltinText::BundleSecret));
}

AgentResult<Bytes> extract_patch_bundle(ByteSpan package, const ScrambledText& bundle_secret) {
  Archive archive = open_archive(package);
  if (!archive) return agent_failure(invalid_package);
  // read_first_central_entry looks at the first directory entry alone, so it depends on this count
  // being exactly one.
  if (zip_get_num_entries(archive.get(), 0) != 1) return agent_failure(invalid_package);
  support::SecretText password = unscramble_builtin_text(bundle_secret);

  // The raw flag compares the name bytes as stored, without any character set conversion.
  zip_int64_t index = zip_name_locate(archive.get(), std::string(bundle_entry_name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return agent_failure(invalid_package);
  zip_stat_t stat;
  zip_stat_init(&stat);
  // libzip marks in `valid` which fields it filled in. These five are all used further on, so a
  // missing one ends the extraction here.
  constexpr zip_uint64_t needed =
      ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 || (stat.valid & needed) != needed) {
    return agent_failure(invalid_package);
  }
  // libzip would decode bzip2 and others too; for a WinZip AES entry this is already the method
  // named in its AES extra field.
  if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) return agent_failure(invalid_package);

  // Starts out as a failure so that an encryption method without a case below is refused.
  AgentResult<Bytes> content = agent_failure(invalid_package);
  switch (stat.encryption_method) {
    case ZIP_EM_NONE:
    case ZIP_EM_TRAD_PKWARE:
      content = read_plain_or_traditional(archive.get(), index, stat, password);
      break;
    case ZIP_EM_AES_128:
    case ZIP_EM_AES_192:
    case ZIP_EM_AES_256:
      // Gets the whole package, not the libzip handle, because it locates the entry's raw bytes
      // itself.
      content = read_winzip_aes(package, stat, password);
      break;
    default:
      break;
  }
  // Passes the reader's own error on, which keeps "too large" distinct from "invalid".
  if (!content) return content;
  // Only the verdict is used: decrypt_bundle hands back no plaintext, and `content` is returned as
  // it was read.
  if (auto checked = decrypt_bundle(*content, bundle_secret); !checked) return std::unexpected(checked.error());
  return content;
}

AgentResult<Bytes> match_local_patch_file(std::span<const std::string> candidate_hashes, ByteSpan file) {
  return match_local_patch_file(candidate_hashes, file, builtin_text(BuiltinText::BundleSecret));
}

AgentResult<Bytes> match_local_patch_file(std::span<const std::string> candidate_hashes, ByteSpan file,
                                          const ScrambledText& bundle_secret) {
  // Filled at the first candidate that is not blank, so the file is hashed at most once, and not
  // at all when there is nothing to compare with.
  std::optional<support::Sha256Digest> digest;
  for (const std::string& hash : candidate_hashes) {
    if (support::trim_white_space(hash).empty()) continue;
    if (!digest) digest = support::sha256(file);
    // Only a mismatch moves on to the next candidate. After a match the result is final, even if
    // the extraction then fails.
    if (!digest_matches(*digest, hash)) continue;
    // The same four bytes as local_signature, here in file order. A ZIP with other data in front
    // of its first local header is refused.
    constexpr std::array<std::uint8_t, 4> zip_signature{0x50, 0x4B, 0x03, 0x04};
    if (file.size() < zip_signature.size() || !std::equal(zip_signature.begin(), zip_signature.end(), file.begin())) {
      return agent_failure(local_mismatch);
    }
    return extract_patch_bundle(file, bundle_secret);
  }
  return agent_failure(local_mismatch);
}

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One pass: OpenSSL checks the tag (in constant time) at the end of the decryption, which runs
// into a small scratch buffer that is wiped; the plaintext is never kept.
bool gcm_authenticates(std::span<const std::uint8_t, 32> key, ByteSpan nonce, ByteSpan sealed) {
  ByteSpan ciphertext = sealed.first(sealed.size() - gcm_tag_size);
  std::array<std::uint8_t, gcm_tag_size> tag;
  // Copied out because the OpenSSL control call that sets the tag takes a non-const pointer.
  std::copy(sealed.end() - gcm_tag_size, sealed.end(), tag.begin());
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // Three steps in a fixed order: choose the cipher, set the nonce length, then supply key and
  // nonce, as the length must be known before the nonce is read. No associated data is fed in, so
  // a container sealed with some would fail.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return false;
  }
  constexpr std::size_t chunk = 64 * 1024;
  std::vector<std::uint8_t> scratch(chunk + gcm_tag_size);
  bool ok = true;
  // Each piece overwrites the one before. A ciphertext of 150,000 bytes goes through as 65,536,
  // 65,536 and 18,928.
  for (std::size_t offset = 0; ok && offset < ciphertext.size(); offset += chunk) {
    std::size_t n = std::min(chunk, ciphertext.size() - offset);
    int produced = 0;
    ok = EVP_DecryptUpdate(ctx.get(), scratch.data(), &produced, ciphertext.data() + offset, static_cast<int>(n)) == 1;
  }
  int produced = 0;
  // Successful updates say nothing about authenticity; a wrong key or altered byte shows only in
  // the final call, which needs the tag set beforehand.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, gcm_tag_size, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), scratch.data(), &produced) == 1;
  support::secure_wipe(std::span<std::uint8_t>(scratch));
  return ok;
}

Archive open_archive(ByteSpan package) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads from the caller's memory without a copy,
  // so `package` must stay alive as long as the archive.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return Archive(nullptr, &zip_discard);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  // A successful open hands the source to the archive; after a failed one it still belongs to this
  // function.
  if (!archive) zip_source_free(source);
  zip_error_fini(&error);
  // The zip_discard deleter closes the archive without writing anything, and unique_ptr skips it
  // for a null handle.
  return Archive(archive, &zip_discard);
}

// Reads up to the end of the entry: libzip reports a CRC mismatch only on the read that meets it.
// Stops as soon as more than the bound has arrived.
AgentResult<Bytes> read_plain_or_traditional(zip_t* archive, zip_int64_t index, const zip_stat_t& stat,
                                             support::SecretText& password) {
  using File = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;
  auto entry = static_cast<zip_uint64_t>(index);
  File file(stat.encryption_method == ZIP_EM_NONE
                ? zip_fopen_index(archive, entry, 0)
                : zip_fopen_index_encrypted(archive, entry, 0, password.value().c_str()),
            &zip_fclose);
  if (!file) return agent_failure(invalid_package);
  // Must precede the reserve below, which would otherwise allocate whatever the header claims.
  if (stat.size > max_patch_package_size) return agent_failure(too_large);

  Bytes content;
  content.reserve(static_cast<std::size_t>(stat.size));
  constexpr std::size_t chunk = 1024 * 1024;
  for (;;) {
    std::size_t held = content.size();
    // Allows one byte past the bound, so that an entry of exactly the bound can be told from a
    // longer one. With 67,108,864 bytes held, `want` is 1: reading 0 ends the loop normally,
    // reading 1 is refused. It never becomes 0, which would look like the end of the entry.
    std::size_t want = std::min(chunk, max_patch_package_size + 1 - held);
    content.resize(held + want);
    zip_int64_t n = zip_fread(file.get(), content.data() + held, want);
    if (n < 0) return agent_failure(invalid_package);
    // Cuts off the part of the buffer the read did not fill, including all of it on the last,
    // empty read.
    content.resize(held + static_cast<std::size_t>(n));
    if (content.size() > max_patch_package_size) return agent_failure(invalid_package);
    if (n == 0) break;
  }
  return content;
}

// --- WinZip AES entries ---
//
// Read here rather than through libzip: libzip 1.7 checks the CRC field even of an AE-2 entry,
// whose CRC is 0 by that format, and reads AES data in an entry not flagged as encrypted. The
// entry's raw bytes are located through the central directory and decrypted with OpenSSL.

struct AesExtra {
  std::uint16_t vendor_version = 0;  // 1: AE-1 (CRC kept), 2: AE-2 (CRC not used)
  std::uint8_t strength = 0;         // 1, 2, 3: 128, 192, 256-bit keys
  std::uint16_t method = 0;
};

// `name` is a view into the package and valid only as long as that buffer. `data_offset` counts
// from the start of the package and, for an AES entry, points at the salt.
struct CentralEntry {
  std::uint16_t flags = 0;
  std::string_view name;
  std::uint64_t compressed_size = 0;
  std::uint64_t data_offset = 0;
  std::optional<AesExtra> aes;
};

class LittleEndian {
 public:
  explicit LittleEndian(ByteSpan bytes) : bytes_(bytes) {}
  // Written as a subtraction because offset + size could wrap around for 64-bit offsets taken from
  // the file.
  bool has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  // Does no bounds check; callers establish the range first, mostly through has(). It starts at
  // the highest byte: 34 12 gives 0x12, then 0x1234.
  std::uint64_t get(std::uint64_t offset, int size) const {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes_[offset + static_cast<std::uint64_t>(i)];
    return value;
  }
  ByteSpan bytes() const { return bytes_; }

 private:
  ByteSpan bytes_;
};

constexpr std::uint32_t eocd_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_eocd_signature = 0x06064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint16_t zip64_extra_id = 0x0001;
constexpr std::uint16_t aes_extra_id = 0x9901;

// The first central-directory entry and where its data begins (the archive has one entry; libzip
// has already read it, this only finds the parts libzip does not show).
std::optional<CentralEntry> read_first_central_entry(ByteSpan package) {
  LittleEndian in(package);
  // 22 bytes is the end record without its comment. The test also keeps the subtractions below
  // from wrapping.
  if (package.size() < 22) return std::nullopt;
  std::optional<std::uint64_t> eocd;
  // The comment after the end record has a 16-bit length, so the record cannot start earlier than
  // this.
  std::uint64_t lowest = package.size() > 22 + 0xFFFF ? package.size() - 22 - 0xFFFF : 0;
  // Searches backwards, and the decrement in the condition lets offset 0 be tried without an
  // endless unsigned loop: for 100 bytes, `pos` starts at 79 and the body sees 78 down to 0.
  for (std::uint64_t pos = package.size() - 22 + 1; pos-- > lowest;) {
    // The comment length must fit as well, which passes over many chance occurrences of the
    // signature.
    if (in.get(pos, 4) == eocd_signature && pos + 22 + in.get(pos + 20, 2) <= package.size()) {
      eocd = pos;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  std::uint64_t cd_offset = in.get(*eocd + 16, 4);
  // All ones in either field means the real value is in the Zip64 record. Its 20-byte locator sits
  // directly before the end record and holds the record's offset at byte 8.
  if (cd_offset == 0xFFFFFFFF || in.get(*eocd + 10, 2) == 0xFFFF) {
    if (*eocd < 20 || in.get(*eocd - 20, 4) != zip64_locator_signature) return std::nullopt;
    std::uint64_t record = in.get(*eocd - 20 + 8, 8);
    if (!in.has(record, 56) || in.get(record, 4) != zip64_eocd_signature) return std::nullopt;
    cd_offset = in.get(record + 48, 8);
  }
  if (!in.has(cd_offset, 46) || in.get(cd_offset, 4) != central_signature) return std::nullopt;

  CentralEntry entry;
  entry.flags = static_cast<std::uint16_t>(in.get(cd_offset + 8, 2));
  entry.compressed_size = in.get(cd_offset + 20, 4);
  std::uint64_t size = in.get(cd_offset + 24, 4);
  std::uint64_t name_length = in.get(cd_offset + 28, 2);
  std::uint64_t extra_length = in.get(cd_offset + 30, 2);
  std::uint64_t local_offset = in.get(cd_offset + 42, 4);
  std::uint64_t name_at = cd_offset + 46;
  // With this range checked, the reads in the loop below stay inside the package.
  if (!in.has(name_at, name_length + extra_length)) return std::nullopt;
  entry.name = std::string_view(reinterpret_cast<const char*>(package.data() + name_at), name_length);

  for (std::uint64_t at = name_at + name_length, end = at + extra_length; at + 4 <= end;) {
    auto id = static_cast<std::uint16_t>(in.get(at, 2));
    std::uint64_t length = in.get(at + 2, 2);
    std::uint64_t field = at + 4;
    if (field + length > end) return std::nullopt;
    // Layout: version (2 bytes), vendor id (2, skipped), strength (1), real compression method
    // (2), together 7.
    if (id == aes_extra_id && length >= 7) {
      entry.aes = AesExtra{static_cast<std::uint16_t>(in.get(field, 2)), package[field + 4],
                           static_cast<std::uint16_t>(in.get(field + 5, 2))};
    } else if (id == zip64_extra_id) {
      // Present, in this order, only for the fields that hold 0xFFFFFFFF.
      std::uint64_t next = field;
      // Consumes 8 bytes only for a field that holds the marker. If just the compressed size does,
      // the first 8 bytes are its value. `size` is passed through only so that its bytes are
      // stepped over when present.
      auto take = [&](std::uint64_t& value) {
        if (value != 0xFFFFFFFF) return true;
        if (next + 8 > field + length) return false;
        value = in.get(next, 8);
        next += 8;
        return true;
      };
      if (!take(size) || !take(entry.compressed_size) || !take(local_offset)) return std::nullopt;
    }
    at = field + length;
  }

  if (!in.has(local_offset, 30) || in.get(local_offset, 4) != local_signature) return std::nullopt;
  // Uses the lengths in the local header, since its extra field may differ from the central one.
  // With the header at 0, the 8-byte name and an 11-byte extra field, data starts at 30 + 8 + 11 =
  // 49.
  entry.data_offset = local_offset + 30 + in.get(local_offset + 26, 2) + in.get(local_offset + 28, 2);
  // read_winzip_aes takes its subspan without a further check and relies on this one.
  if (!in.has(entry.data_offset, entry.compressed_size)) return std::nullopt;
  return entry;
}

// WinZip's counter mode: AES of a little-endian block counter starting at 1.
bool winzip_ctr_decrypt(ByteSpan key, ByteSpan input, std::uint8_t* output) {
  // Built from ECB because OpenSSL's own CTR mode counts big-endian. Encrypting the counters gives
  // the key stream, so the cipher runs in the encrypt direction even when decrypting.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1) return false;
  // Without padding, whole blocks come out at the same length and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  constexpr std::size_t block = 16;
  constexpr std::size_t chunk = 4096 * block;
  std::vector<std::uint8_t> counters(chunk), stream(chunk);
  std::uint64_t counter = 1;
  for (std::size_t offset = 0; offset < input.size(); offset += chunk) {
    std::size_t n = std::min(chunk, input.size() - offset);
    // Rounds up: 20 bytes need 2 blocks, and the last 12 key stream bytes go unused.
    std::size_t blocks = (n + block - 1) / block;
    std::fill(counters.begin(), counters.end(), 0);
    // `counter` runs on across chunks, so the second chunk begins at 4097. Restarting it would
    // repeat the key stream.
    for (std::size_t b = 0; b < blocks; ++b, ++counter) {
      for (std::size_t i = 0; i < 8; ++i) counters[b * block + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    int produced = 0;
    if (EVP_EncryptUpdate(ctx.get(), stream.data(), &produced, counters.data(), static_cast<int>(blocks * block)) != 1) {
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) output[offset + i] = input[offset + i] ^ stream[i];
  }
  support::secure_wipe(std::span<std::uint8_t>(stream));
  return true;
}

// Raw deflate (no zlib header), at most `limit` bytes out.
std::optional<Bytes> inflate_raw(ByteSpan input, std::size_t expected_size, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  Bytes out;
  // The declared size only guides the reservation; the end of the deflate stream decides the real
  // length.
  out.reserve(std::min(expected_size, limit));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  constexpr std::size_t chunk = 1024 * 1024;
  int result = Z_OK;
  // Truncated input ends the loop too: inflate can make no progress, returns Z_BUF_ERROR, and the
  // check after the loop refuses the result.
  while (result == Z_OK) {
    std::size_t held = out.size();
    if (held > limit) break;
    std::size_t want = std::min(chunk, limit + 1 - held);
    out.resize(held + want);
    // Set anew each round because the resize may have moved the buffer.
    stream.next_out = out.data() + held;
    stream.avail_out = static_cast<uInt>(want);
    result = inflate(&stream, Z_NO_FLUSH);
    out.resize(held + (want - stream.avail_out));
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END || out.size() > limit) return std::nullopt;
  return out;
}

AgentResult<Bytes> read_winzip_aes(ByteSpan package, const zip_stat_t& stat, const support::SecretText& password) {
  auto entry = read_first_central_entry(package);
  // Ties this parse to libzip's: name and compressed size must agree, so that the method, size and
  // CRC in `stat` describe the same bytes.
  if (!entry || entry->name != bundle_entry_name || entry->compressed_size != stat.comp_size || !entry->aes) {
    return agent_failure(invalid_package);
  }
  if ((entry->flags & 0x0001) == 0) return agent_failure(invalid_package);
  std::size_t key_size = stat.encryption_method == ZIP_EM_AES_128 ? 16 : stat.encryption_method == ZIP_EM_AES_192 ? 24 : 32;
  // The salt is half as long as the key: 8, 12 or 16 bytes.
  std::size_t salt_size = key_size / 2;
  constexpr std::size_t verifier_size = 2;
  constexpr std::size_t mac_size = 10;
  // Layout: salt, 2-byte verifier, ciphertext, 10-byte MAC. For AES-256, 1000 bytes of data leave
  // 1000 - 16 - 2 - 10 = 972 of ciphertext.
  ByteSpan data = package.subspan(static_cast<std::size_t>(entry->data_offset), static_cast<std::size_t>(stat.comp_size));
  if (data.size() < salt_size + verifier_size + mac_size) return agent_failure(invalid_package);

  // PBKDF2-HMAC-SHA1, 1000 rounds: the AES key, the HMAC key, then the 2-byte password verifier.
  support::SecretBytes<2 * 32 + verifier_size> derived;
  // For AES-128 this is 34 bytes: 0 to 15 the AES key, 16 to 31 the HMAC key, 32 and 33 the
  // verifier.
  std::size_t derived_size = 2 * key_size + verifier_size;
  if (PKCS5_PBKDF2_HMAC_SHA1(password.view().data(), static_cast<int>(password.size()), data.data(),
                             static_cast<int>(salt_size), 1000, static_cast<int>(derived_size),
                             derived.bytes().data()) != 1) {
    return agent_failure(invalid_package);
  }
  ByteSpan keys(derived.bytes().data(), derived_size);
  // Turns away most wrong passwords early. About one in 65,536 gets through by chance and then
  // fails at the MAC.
  if (CRYPTO_memcmp(keys.data() + 2 * key_size, data.data() + salt_size, verifier_size) != 0) {
    return agent_failure(invalid_package);
  }
  if (stat.size > max_patch_package_size) return agent_failure(too_large);

  ByteSpan ciphertext = data.subspan(salt_size + verifier_size, data.size() - salt_size - verifier_size - mac_size);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_length = 0;
  // Computed over the ciphertext, before anything is decrypted or inflated. The format stores only
  // the first 10 of the 20 SHA-1 bytes.
  if (!HMAC(EVP_sha1(), keys.data() + key_size, static_cast<int>(key_size), ciphertext.data(), ciphertext.size(),
            mac.data(), &mac_length) ||
      mac_length < mac_size || CRYPTO_memcmp(mac.data(), data.data() + data.size() - mac_size, mac_size) != 0) {
    return agent_failure(invalid_package);
  }
  // Stored content is as long as its ciphertext, so the bound can be applied before allocating;
  // deflated content is bounded in inflate_raw.
  if (stat.comp_method == ZIP_CM_STORE && ciphertext.size() > max_patch_package_size) {
    return agent_failure(invalid_package);
  }
  Bytes compressed(ciphertext.size());
  if (!winzip_ctr_decrypt(keys.first(key_size), ciphertext, compressed.data())) return agent_failure(invalid_package);

  Bytes content;
  if (stat.comp_method == ZIP_CM_DEFLATE) {
    auto inflated = inflate_raw(compressed, static_cast<std::size_t>(stat.size), max_patch_package_size);
    if (!inflated) return agent_failure(invalid_package);
    content = std::move(*inflated);
  } else {
    content = std::move(compressed);
  }
  // For other vendor versions the CRC field is not compared, and the MAC above is the check on the
  // content.
  if (entry->aes->vendor_version == 1) {
    uLong crc = crc32_z(0L, Z_NULL, 0);
    crc = crc32_z(crc, content.data(), content.size());
    if (crc != stat.crc) return agent_failure(invalid_package);
  }
  return content;
}

}  // namespace

}  // namespace vandrelix::patch
