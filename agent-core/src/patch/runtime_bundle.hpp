// The runtime patch as it arrives: a password-protected ZIP package whose one entry "f.bundle" holds
// the runtime bundle, an AES-256-GCM container ("ZRNB", version 1, 12-byte nonce, ciphertext,
// 16-byte tag). These checks only open and authenticate; the bundle is handed on still encrypted
// and the decrypted bytes are dropped at once. Every failure is "agent.update.invalidPackage",
// "agent.update.tooLarge" or "agent.update.localPatchMismatch"; nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "patch/update_server.hpp"
#include "support/agent_error.hpp"

namespace vandrelix::patch {

// The bound on a package, on its entry's declared size and on what is read from it.
inline constexpr std::size_t max_patch_package_size = 64u * 1024u * 1024u;

// Checks that the container authenticates and decrypts under the bundle key.
support::AgentResult<void> decrypt_bundle(std::span<const std::uint8_t> container);
support::AgentResult<void> decrypt_bundle(std::span<const std::uint8_t> container, const ScrambledText& bundle_secret);

// The bytes of the package's "f.bundle" entry exactly as stored in it (the container, still
// encrypted), once they have passed decrypt_bundle. The package password is the bundle secret.
support::AgentResult<std::vector<std::uint8_t>> extract_patch_bundle(std::span<const std::uint8_t> package);
support::AgentResult<std::vector<std::uint8_t>> extract_patch_bundle(std::span<const std::uint8_t> package,
                                                                     const ScrambledText& bundle_secret);

// A local patch file is accepted only as one of the offered packages: the first candidate digest
// (in the offer's order, blank ones skipped) that the file matches decides.
support::AgentResult<std::vector<std::uint8_t>> match_local_patch_file(std::span<const std::string> candidate_hashes,
                                                                       std::span<const std::uint8_t> file);
support::AgentResult<std::vector<std::uint8_t>> match_local_patch_file(std::span<const std::string> candidate_hashes,
                                                                       std::span<const std::uint8_t> file,
                                                                       const ScrambledText& bundle_secret);

}  // namespace vandrelix::patch
