// The check of a full installer package, made before it is kept and again before it is started:
// the SHA-256 of the file itself (read in 1 MiB pieces, so a package of any size is hashed in
// constant memory), compared with an expected digest when one is given, and the Ed25519 signature
// over the signed package message. Every failure answers "agent.update.invalidPackage" and nothing
// is logged. The verification key is built in from a build setting; tests hand in their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/agent_error.hpp"

namespace vandrelix::full_update {

namespace fs = std::filesystem;

// The first 19 bytes of every signed package message: a 16-character tag line and a format line.
// Whoever signs the packages uses the same bytes.
inline constexpr std::string_view signed_package_header = "VANDRELIX-PKGSIG\n1\n";
static_assert(signed_package_header.size() == 19);

inline constexpr std::size_t package_read_piece = 1'048'576;

// An Ed25519 public key as 64 hexadecimal digits (white space around them is ignored).
struct PackagePublicKey {
  std::string hex;
};

// The key of the build setting VANDRELIX_PACKAGE_PUBLIC_KEY; empty unless the build sets it.
PackagePublicKey builtin_package_public_key();

// The signed message is the header, the platform key and a line feed, the version and a line
// feed, then the file's digest as 64 lower-case hexadecimal digits. The signature must be
// 128 hexadecimal digits (either case) once trimmed. Reads the whole file; blocking.
support::AgentResult<void> verify_full_package(const fs::path& package, std::string_view platform_key,
                                               std::string_view version,
                                               std::optional<std::string_view> expected_digest,
                                               std::string_view signature,
                                               const PackagePublicKey& key = builtin_package_public_key());

// The same check on a thread of its own, waited for; a thread that cannot be started or that
// fails unexpectedly also answers "agent.update.invalidPackage".
support::AgentResult<void> verify_full_package_in_background(fs::path package, std::string platform_key,
                                                             std::string version,
                                                             std::optional<std::string> expected_digest,
                                                             std::string signature,
                                                             PackagePublicKey key = builtin_package_public_key());

}  // namespace vandrelix::full_update
