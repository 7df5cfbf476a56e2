/*
 * Exercises the signature and digest check of a full update package against signatures made here
 * with OpenSSL. The fixture writes a small package to a temporary folder and signs a message that
 * holds the platform, the version and the SHA-256 of the content. The tests then vary one input at
 * a time: the spelling of digest, signature and key, the signed message, the file, or the version
 * and platform asked for. A refusal has to carry the same error key whatever its cause, and the
 * table tests also require an empty diagnostic log. The key pair is generated anew for each
 * signer, so nothing may depend on fixed signature bytes.
 */
#include "full_update/package_verification.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "support/crypto.hpp"
#include "support/diagnostics.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vandrelix;
using full_update::PackagePublicKey;
using full_update::verify_full_package;
using full_update::verify_full_package_in_background;

// The signer's side, written here from the message layout alone (not from the program's code).
class TestSigner {
 public:
  // Owns the key until the destructor frees it; copying is deleted because two owners would free
  // the same key twice.
  TestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestSigner() { EVP_PKEY_free(key_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  PackagePublicKey public_key() const {
    std::uint8_t raw[32];
    // In and out value: it goes in as the capacity of the buffer and comes back as the number of
    // bytes written, 32 for Ed25519.
    std::size_t size = sizeof raw;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
    // functions returning void.
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_, raw, &size), 1);
    return {support::encode_hex_lower(std::span<const std::uint8_t>(raw, size))};
  }

  // Gives the 64 raw bytes, not text, so that with_order_added can do arithmetic on the scalar
  // half before encoding.
  std::vector<std::uint8_t> sign_raw(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 hashes the message itself and OpenSSL refuses
    // a separate digest for it.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_), 1);
    std::vector<std::uint8_t> signature(64);
    std::size_t size = signature.size();
    // Ed25519 has no update and final steps in this interface, so the whole message goes through a
    // single call.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return signature;
  }
  std::string sign(std::string_view message) const { return support::encode_hex_lower(sign_raw(message)); }

 private:
  EVP_PKEY* key_;
};

std::string digest_of(std::string_view content) { return support::encode_hex_lower(support::sha256(content)); }

// Builds five lines joined by line feeds, with none after the last: the header, the format number
// 1, the platform, the version and the lower-case hex digest. The content enters only through its
// digest, so changing one byte of the package changes the last line.
std::string message_for(std::string_view platform_key, std::string_view version, std::string_view content) {
  return "VANDRELIX-PKGSIG\n1\n" + std::string(platform_key) + "\n" + std::string(version) + "\n" + digest_of(content);
}

std::string upper(std::string text) {
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The signature with the group order L added to its scalar half: the same point equation holds,
// so only the "scalar below the order" rule refuses it.
std::string with_order_added(std::vector<std::uint8_t> signature) {
  // L = 2^252 + 27742317777372353535851937790883648493 with the least significant byte first, the
  // same byte order the scalar has in the signature.
  static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // Adds byte by byte from the low end of the second half; the first 32 bytes, the encoded point,
  // stay as they are. For example 0x20 + 0xed = 0x10d stores 0x0d and carries 1. A valid scalar is
  // below L, so the sum is below 2L, under 2^254, and no carry is left after the last byte.
  for (int i = 0; i < 32; ++i) {
    unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return support::encode_hex_lower(signature);
}

// Members are initialised in the order they are declared, and the later ones use the earlier: the
// package needs dir_ and content_, the signature needs signer_ and content_. Moving package_ or
// signature_ up would read members not yet constructed.
class PackageVerification : public ::testing::Test {
 protected:
  static constexpr std::string_view platform = "win32-x64";
  static constexpr std::string_view version = "1.1.0";

  std::filesystem::path write_package(const std::string& name, std::string_view content) {
    auto path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads it. Binary mode keeps the bytes equal to those that were hashed.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  vandrelix::testing::TempDir dir_;
  TestSigner signer_;
  std::string content_ = "installer bytes \x00\x01\x02 end";
  std::filesystem::path package_ = write_package("Vandrelix-1.1.0-win32-x64.exe", content_);
  std::string signature_ = signer_.sign(message_for(platform, version, content_));
};

TEST_F(PackageVerification, AcceptsASignedPackageInEveryAllowedSpelling) {
  support::DiagnosticCapture log;
  const std::string digest = digest_of(content_);
  const PackagePublicKey key = signer_.public_key();
  // White space on both sides together with upper-case digits, so one case covers trimming and
  // letter case of the key.
  const PackagePublicKey spaced_upper_key{" \t" + upper(key.hex) + "\n"};
  struct Case {
    const char* what;
    std::optional<std::string> expected;
    std::string signature;
    PackagePublicKey key;
  };
  // The digest may carry the sha256: prefix in either case, even twice, and may be left out
  // altogether. The signature's trailing white space includes a no-break space, which a trim
  // limited to ASCII would leave in place.
  const Case cases[] = {
      {"no expected digest", std::nullopt, signature_, key},
      {"lower-case digest", digest, signature_, key},
      {"SHA256: and upper case", "SHA256:" + upper(digest), signature_, key},
      {"sha256:SHA256: prefixes", "sha256:SHA256:" + digest, signature_, key},
      {"upper-case signature", digest, upper(signature_), key},
      {"signature with white space", std::nullopt, " \r\n" + signature_ + "\t\u00a0", key},
      {"key with white space, upper case", std::nullopt, signature_, spaced_upper_key},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> expected;
    // The view points into the string held by the table, which outlives the call.
    if (c.expected) expected = *c.expected;
    EXPECT_TRUE(verify_full_package(package_, platform, version, expected, c.signature, c.key)) << c.what;
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PackageVerification, RefusesEveryMismatchWithOneKeyAndNoLog) {
  support::DiagnosticCapture log;
  const std::string digest = digest_of(content_);
  const PackagePublicKey key = signer_.public_key();
  TestSigner other_signer;
  // The same three last lines as a valid message but without the two header lines, so a verifier
  // that ignored the header would accept its signature.
  const std::string headerless = std::string(platform) + "\n" + std::string(version) + "\n" + digest;
  auto other_header = message_for(platform, version, content_);
  // Index 17 is the format digit: "VANDRELIX-PKGSIG" fills 0 to 15 and the line feed is 16. The
  // message then begins with format 2 and is otherwise unchanged.
  other_header[17] = '2';
  auto bad_hex = signature_;
  // Keeps the length at 128 characters, so the refusal has to come from the digit and not from the
  // length check.
  bad_hex[100] = 'g';
  std::string not_hex_key(64, 'z');

  struct Case {
    const char* what;
    std::filesystem::path package;
    std::optional<std::string> expected;
    std::string signature;
    PackagePublicKey key;
    // The defaults are the values that were signed, so a row names version or platform only when
    // it asks for something else. The qualified names are needed because the members hide the
    // fixture's constants.
    std::string_view version = PackageVerification::version;
    std::string_view platform = PackageVerification::platform;
  };
  // Apart from the input named in its label, a row is valid, which ties the refusal to that input.
  // The rows "1.1.0 " and "win32-x64\n" show that version and platform are compared exactly,
  // without the trimming that signature and key get.
  const Case cases[] = {
      {"another file's digest expected", package_, digest_of("other"), signature_, key},
      {"digest of 63 digits", package_, digest.substr(0, 63), signature_, key},
      {"empty expected digest", package_, "", signature_, key},
      {"signature of 127 digits", package_, std::nullopt, signature_.substr(0, 127), key},
      {"signature of 129 digits", package_, std::nullopt, signature_ + "0", key},
      {"signature not hexadecimal", package_, std::nullopt, bad_hex, key},
      {"empty signature", package_, std::nullopt, "", key},
      {"another signer", package_, std::nullopt, other_signer.sign(message_for(platform, version, content_)), key},
      {"signed for another version", package_, std::nullopt, signer_.sign(message_for(platform, "1.1.1", content_)),
       key},
      {"signed for another platform", package_, std::nullopt,
       signer_.sign(message_for("win32-arm64", version, content_)), key},
      {"signed without the header", package_, std::nullopt, signer_.sign(headerless), key},
      {"signed under another format line", package_, std::nullopt, signer_.sign(other_header), key},
      {"signed with the upper-case digest", package_, std::nullopt,
       signer_.sign("VANDRELIX-PKGSIG\n1\nwin32-x64\n1.1.0\n" + upper(digest)), key},
      {"scalar half not below the order", package_, std::nullopt,
       with_order_added(signer_.sign_raw(message_for(platform, version, content_))), key},
      {"the file changed after signing", write_package("changed.exe", content_ + "!"), std::nullopt, signature_, key},
      {"version asked differs", package_, std::nullopt, signature_, key, "1.1.0 "},
      {"platform asked differs", package_, std::nullopt, signature_, key, version, "win32-x64\n"},
      {"empty key", package_, std::nullopt, signature_, PackagePublicKey{""}},
      {"key of 63 digits", package_, std::nullopt, signature_, PackagePublicKey{key.hex.substr(0, 63)}},
      {"key not hexadecimal", package_, std::nullopt, signature_, PackagePublicKey{not_hex_key}},
      {"missing file", dir_ / "absent.exe", std::nullopt, signature_, key},
      {"a folder", dir_.path(), std::nullopt, signature_, key},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> expected;
    if (c.expected) expected = *c.expected;
    auto result = verify_full_package(c.package, c.platform, c.version, expected, c.signature, c.key);
    // ASSERT stops here on an unexpected acceptance, since the next line reads the error of a
    // result that would have none.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().key(), "agent.update.invalidPackage") << c.what;
  }
  EXPECT_TRUE(log.lines().empty());
}

// Pieces of 1 MiB: a package of several pieces and a short tail must hash as one stream.
TEST_F(PackageVerification, HashesAPackageOfManyPiecesWhole) {
  // With pieces of 1 MiB this is 2,621,443 bytes: two full pieces and a tail of 524,291, so the
  // last read comes back short.
  std::string large(full_update::package_read_piece * 2 + full_update::package_read_piece / 2 + 3, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 7);
  auto path = write_package("large.exe", large);
  auto signature = signer_.sign(message_for(platform, version, large));
  EXPECT_TRUE(verify_full_package(path, platform, version, digest_of(large), signature, signer_.public_key()));

  large[full_update::package_read_piece + 17] ^= 1;  // one bit in the second piece
  auto changed = write_package("large-changed.exe", large);
  // No expected digest is passed, so the signature alone has to reveal the changed bit.
  EXPECT_FALSE(verify_full_package(changed, platform, version, std::nullopt, signature, signer_.public_key()));
}

TEST_F(PackageVerification, InTheBackgroundAnswersTheSame) {
  const std::string digest = digest_of(content_);
  EXPECT_TRUE(verify_full_package_in_background(package_, std::string(platform), std::string(version), digest,
                                                signature_, signer_.public_key()));
  // The signature was made for 1.1.0; asking for 1.2.0 changes the message, while digest and file
  // still match.
  auto refused = verify_full_package_in_background(package_, std::string(platform), "1.2.0", digest, signature_,
                                                   signer_.public_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key(), "agent.update.invalidPackage");
}

TEST_F(PackageVerification, TheDefaultBuildRefusesEveryPackage) {
  // The refusal is expected only while the built-in key is empty, so a build that sets one skips
  // the test.
  if (!full_update::builtin_package_public_key().hex.empty()) GTEST_SKIP() << "this build sets a verification key";
  // Leaves out the key argument. The same package and signature are accepted elsewhere with
  // signer_'s key, so the refusal comes from the key in use.
  auto result = verify_full_package(package_, platform, version, std::nullopt, signature_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().key(), "agent.update.invalidPackage");
}

}  // namespace
