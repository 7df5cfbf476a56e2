/*
 * Checks the unpacking of a patch package: a ZIP archive with the single entry f.bundle, whose
 * content is an encrypted and authenticated container. The fixture seals one container and packs
 * it with varying compression and encryption, and PackagePatch then edits archive bytes in place
 * to get entries that contradict themselves. Extraction gives back the container still sealed, and
 * decrypt_bundle opens it in a separate step with the same secret. Refusals are compared by error
 * key, so the tests also fix which check answers first.
 */
#include "patch/runtime_bundle.hpp"

#include <gtest/gtest.h>

#include "patch/digests.hpp"
#include "patch_package_fixture.hpp"

namespace {

using namespace vandrelix::patch;
using namespace test_support;

// Gives accepted and refused results one comparable form; the error is read only when there is no
// value.
std::string key_of(const vandrelix::support::AgentResult<Bytes>& result) {
  return result ? "ok" : result.error().key();
}
std::string key_of(const vandrelix::support::AgentResult<void>& result) {
  return result ? "ok" : result.error().key();
}

class RuntimeBundle : public ::testing::Test {
 protected:
  // Must stay above `bundle`: members are initialised in order of declaration, and sealing needs
  // the secret.
  BundleSecretFixture secret;
  // The content is 5000 + 21 = 5021 bytes, so the container, with its 33 bytes of overhead, has
  // 5054. That leaves room for the data offsets up to 100 that the tests flip.
  Bytes bundle = seal_bundle(secret.text(), std::string(5000, 'r') + "runtime patch content");

  // The archive password is secret.secret, while the code under test is handed secret.text(); the
  // two have to belong to the same fixture.
  Bytes package(std::int32_t method, std::uint16_t encryption, const Bytes& content) const {
    return build_package(PackageEntry{"f.bundle", content, method, encryption}, secret.secret);
  }
  Bytes package(std::int32_t method, std::uint16_t encryption) const { return package(method, encryption, bundle); }
  std::string extract(const Bytes& bytes) const { return key_of(extract_patch_bundle(bytes, secret.text())); }
};

TEST_F(RuntimeBundle, ContainerChecks) {
  EXPECT_EQ(key_of(decrypt_bundle(bundle, secret.text())), "ok");
  // Empty content gives the smallest valid container: 33 bytes, of which the last 16 are the tag,
  // leaving 17 ahead of the ciphertext. The "32 bytes" row below is this one cut by a byte.
  Bytes empty_ciphertext = seal_bundle(secret.text(), "");
  ASSERT_EQ(empty_ciphertext.size(), 33u);
  EXPECT_EQ(key_of(decrypt_bundle(empty_ciphertext, secret.text())), "ok");

  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Flips one bit in a copy, counting from the end: 1 is the last tag byte, 16 the first, and 17
  // the last byte of ciphertext. The shared bundle stays intact for later rows.
  auto altered = [&](std::size_t from_end) {
    Bytes b = bundle;
    b[b.size() - from_end] ^= 0x80;
    return b;
  };
  Bytes wrong_magic = bundle;
  wrong_magic[0] = 'X';
  // The version 2 row is sealed properly under the right secret, so only the version check can
  // refuse it. Damage to any part gives the same key, whichever part it is.
  std::vector<Case> refused{
      {"32 bytes", Bytes(empty_ciphertext.begin(), empty_ciphertext.end() - 1)},
      {"17 bytes", Bytes(bundle.begin(), bundle.begin() + 17)},
      {"18 bytes", Bytes(bundle.begin(), bundle.begin() + 18)},
      {"empty", Bytes{}},
      {"last tag byte", altered(1)},
      {"first tag byte", altered(16)},
      {"ciphertext byte", altered(17)},
      {"nonce byte", [&] { Bytes b = bundle; b[5] ^= 1; return b; }()},
      {"wrong magic", wrong_magic},
      {"version 2", seal_bundle(secret.text(), "well formed otherwise", 2)},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(key_of(decrypt_bundle(c.bytes, secret.text())), "agent.update.invalidPackage") << c.what;
  }
  // Sealed under another secret's key.
  BundleSecretFixture other{"another-secret-of-32-characters!", scramble_with_build_script("another-secret-of-32-characters!", 5)};
  // The container is well formed, but its tag cannot be verified with this secret's key, so the
  // answer is the same as for altered bytes.
  EXPECT_EQ(key_of(decrypt_bundle(seal_bundle(other.text(), "x"), secret.text())), "agent.update.invalidPackage");
}

// The result must equal the sealed container, not its decrypted content. The caller passes no hint
// about the form, so compression and encryption have to be read from the entry itself.
TEST_F(RuntimeBundle, EveryAcceptedEntryFormGivesBackTheContainerItself) {
  struct Case {
    const char* what;
    std::int32_t method;
    std::uint16_t encryption;
  };
  for (const Case& c : {Case{"stored", ZIP_CM_STORE, ZIP_EM_NONE}, Case{"deflated", ZIP_CM_DEFLATE, ZIP_EM_NONE},
                        Case{"traditional stored", ZIP_CM_STORE, ZIP_EM_TRAD_PKWARE},
                        Case{"traditional deflated", ZIP_CM_DEFLATE, ZIP_EM_TRAD_PKWARE},
                        Case{"aes-128 stored", ZIP_CM_STORE, ZIP_EM_AES_128},
                        Case{"aes-192 deflated", ZIP_CM_DEFLATE, ZIP_EM_AES_192},
                        Case{"aes-256 stored", ZIP_CM_STORE, ZIP_EM_AES_256},
                        Case{"aes-256 deflated", ZIP_CM_DEFLATE, ZIP_EM_AES_256}}) {
    auto result = extract_patch_bundle(package(c.method, c.encryption), secret.text());
    ASSERT_TRUE(result) << c.what << ": " << result.error().text();
    EXPECT_EQ(*result, bundle) << c.what;
  }
}

TEST_F(RuntimeBundle, WinZipAesEntriesOfBothVersions) {
  for (std::int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
    SCOPED_TRACE(method);
    // Standard AE-2: CRC field 0, the authentication code alone protects the data.
    Bytes ae2 = package(method, ZIP_EM_AES_256);
    // Only the header fields change. The encrypted data and its authentication code stay as built,
    // so the entry still opens; a reader that compared the zero CRC here would refuse it.
    PackagePatch(ae2).aes_vendor_version(2);
    PackagePatch(ae2).crc(0);
    auto result = extract_patch_bundle(ae2, secret.text());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, bundle);

    // AE-1 keeps the CRC, and it is checked.
    Bytes ae1 = package(method, ZIP_EM_AES_256);
    PackagePatch(ae1).aes_vendor_version(1);
    EXPECT_EQ(extract(ae1), "ok");
    PackagePatch patch(ae1);
    // Flipping one bit of the stored CRC is sure to make it wrong, while the authentication code
    // still fits. The refusal therefore comes from the CRC check alone.
    patch.crc(patch.central_crc() ^ 1);
    EXPECT_EQ(extract(ae1), "agent.update.invalidPackage");

    // One altered byte of the encrypted data fails the authentication code.
    Bytes forged = ae2;
    PackagePatch(forged).flip_data_byte(40);
    EXPECT_EQ(extract(forged), "agent.update.invalidPackage");

    // AES data in an entry whose encryption flag is cleared.
    Bytes unflagged = package(method, ZIP_EM_AES_256);
    // The mask 0xFFFE clears bit 0 of the flags and keeps the others, so the entry's header
    // contradicts its AES data.
    PackagePatch(unflagged).flags_and(0xFFFE);
    EXPECT_EQ(extract(unflagged), "agent.update.invalidPackage");
  }
}

TEST_F(RuntimeBundle, RefusedPackages) {
  Bytes second_entry = build_package({PackageEntry{"f.bundle", bundle}, PackageEntry{"readme.txt", to_bytes("x")}}, "");
  Bytes folder_entry = build_package({PackageEntry{"f.bundle", bundle}, PackageEntry{"extra", {}, 0, 0, true}}, "");
  // In a stored entry a flipped byte still reads without trouble, and only the CRC shows it. In
  // the deflated entry below, the change hits the compressed stream itself.
  Bytes bad_crc = package(ZIP_CM_STORE, ZIP_EM_NONE);
  PackagePatch(bad_crc).flip_data_byte(100);
  Bytes bad_deflate = package(ZIP_CM_DEFLATE, ZIP_EM_NONE);
  PackagePatch(bad_deflate).flip_data_byte(3);
  // Archive, password and compression are all in order here, so the refusal has to come from
  // looking at the extracted content.
  Bytes not_a_bundle = package(ZIP_CM_DEFLATE, ZIP_EM_AES_256, to_bytes("plain text, not a container"));
  Bytes truncated = package(ZIP_CM_STORE, ZIP_EM_NONE);
  // The end record of a ZIP without a comment is 22 bytes long, so cutting 30 removes it
  // completely.
  truncated.resize(truncated.size() - 30);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The "no entry" row is a valid empty archive: a 4-byte signature and 18 zero bytes make up the
  // 22-byte end record. The entry name must match exactly, in case and without a folder. Bzip2 is
  // refused even inside AES.
  std::vector<Case> cases{
      {"two entries", second_entry},
      {"a folder entry beside it", folder_entry},
      {"no entry", to_bytes(std::string("PK\x05\x06", 4) + std::string(18, '\0'))},
      {"F.bundle", build_package(PackageEntry{"F.bundle", bundle}, "")},
      {"x/f.bundle", build_package(PackageEntry{"x/f.bundle", bundle}, "")},
      {"bzip2", package(ZIP_CM_BZIP2, ZIP_EM_NONE)},
      {"aes around bzip2", package(ZIP_CM_BZIP2, ZIP_EM_AES_256)},
      {"traditional, other password", build_package(PackageEntry{"f.bundle", bundle, ZIP_CM_STORE, ZIP_EM_TRAD_PKWARE}, "wrong")},
      {"aes, other password", build_package(PackageEntry{"f.bundle", bundle, ZIP_CM_DEFLATE, ZIP_EM_AES_256}, "wrong")},
      {"crc mismatch", bad_crc},
      {"broken deflate data", bad_deflate},
      {"entry is no container", not_a_bundle},
      {"no end of central directory", truncated},
      {"not a zip", to_bytes("PK\x03\x04 but nothing more")},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(c.bytes), "agent.update.invalidPackage") << c.what;
}

TEST_F(RuntimeBundle, DeclaredAndActualSizeBound) {
  // Exactly 64 MiB declared and read.
  Bytes big = seal_bundle(secret.text(), std::string(max_patch_package_size - 33, '\0'));
  ASSERT_EQ(big.size(), max_patch_package_size);
  auto read = extract_patch_bundle(package(ZIP_CM_STORE, ZIP_EM_NONE, big), secret.text());
  ASSERT_TRUE(read) << read.error().text();
  // Compared inside EXPECT_TRUE so that a failure does not try to print 64 MiB of bytes.
  EXPECT_TRUE(*read == big);
  big.clear();

  // One byte more declared: refused before reading, so even broken data answers tooLarge.
  for (std::uint16_t encryption : {ZIP_EM_NONE, ZIP_EM_TRAD_PKWARE, ZIP_EM_AES_256}) {
    Bytes declared = package(ZIP_CM_DEFLATE, encryption);
    PackagePatch patch(declared);
    // The damaged byte proves the order of checks: if the data were read first, the answer would
    // be invalidPackage instead of tooLarge.
    patch.declared_size(max_patch_package_size + 1);
    patch.flip_data_byte(50);
    EXPECT_EQ(extract(declared), "agent.update.tooLarge") << encryption;
  }

  // More than 64 MiB inflated from an entry that declares little.
  for (std::uint16_t encryption : {ZIP_EM_NONE, ZIP_EM_AES_256}) {
    // Zeros deflate to very little, so the package stays small while its content is one byte over
    // the limit. The declared 1000 passes the first check, and the data then contradicts it, hence
    // invalidPackage and not tooLarge.
    Bytes bomb = package(ZIP_CM_DEFLATE, encryption, Bytes(max_patch_package_size + 1, 0));
    PackagePatch(bomb).declared_size(1000);
    EXPECT_EQ(extract(bomb), "agent.update.invalidPackage") << encryption;
  }
}

TEST_F(RuntimeBundle, LocalFileMatching) {
  Bytes good = package(ZIP_CM_DEFLATE, ZIP_EM_AES_256);
  // The digest covers the whole package file, not the container inside it.
  std::string good_hash = encode_hex_lower(vandrelix::support::sha256(good));
  std::string other_hash(64, 'a');

  // Blank hashes never match; the first matching one decides, in any accepted notation.
  std::vector<std::string> candidates{"", " \t ", other_hash, "SHA256:" + good_hash};
  auto matched = match_local_patch_file(candidates, good, secret.text());
  ASSERT_TRUE(matched) << matched.error().text();
  EXPECT_EQ(*matched, bundle);

  // A well-formed digest that does not fit and an empty list of candidates give the same answer.
  EXPECT_EQ(key_of(match_local_patch_file(std::vector{other_hash}, good, secret.text())),
            "agent.update.localPatchMismatch");
  EXPECT_EQ(key_of(match_local_patch_file(std::vector<std::string>{}, good, secret.text())),
            "agent.update.localPatchMismatch");

  // Matching the first candidate but no ZIP: a later candidate with the same digest is not tried.
  Bytes text = to_bytes("not a zip archive");
  std::string text_hash = encode_hex_lower(vandrelix::support::sha256(text));
  EXPECT_EQ(key_of(match_local_patch_file(std::vector{text_hash, text_hash}, text, secret.text())),
            "agent.update.localPatchMismatch");

  // A matching ZIP answers whatever the package check answers.
  Bytes wrong = build_package(PackageEntry{"F.bundle", bundle}, "");
  // Unlike the non-ZIP text above, a matching archive keeps its own error, here for the wrong
  // entry name, and is not reported as a mismatch.
  EXPECT_EQ(key_of(match_local_patch_file(std::vector{encode_hex_lower(vandrelix::support::sha256(wrong))}, wrong,
                                          secret.text())),
            "agent.update.invalidPackage");
}

TEST_F(RuntimeBundle, TheBuildsEmptySecretOpensNothing) {
  // Built-in secret, empty by default: a package made with any real secret is refused.
  if (!unscramble_builtin_text(builtin_text(BuiltinText::BundleSecret)).empty()) GTEST_SKIP();
  // Leaving out the secret argument selects the built-in one, while package and container were
  // made with the fixture's secret.
  EXPECT_EQ(key_of(extract_patch_bundle(package(ZIP_CM_DEFLATE, ZIP_EM_AES_256))), "agent.update.invalidPackage");
  EXPECT_EQ(key_of(decrypt_bundle(bundle)), "agent.update.invalidPackage");
}

}  // namespace
