// The read side of the installed runtime patch: the record "version.json" in the runtime's "patch"
// folder, the installed bundle's path, the installed runtime version as the console and the runtime
// see it, and the bundle key that opens the bundle (derived from the built-in bundle secret).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "patch/update_server.hpp"
#include "support/crypto.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::patch {

namespace fs = std::filesystem;

struct PatchRecordAbsent {};
struct PatchRecordInvalid {};
struct PatchRecordValid {
  std::uint32_t version = 0;
  std::string display_version;
  fs::path bundle_path;
};
using PatchRecordState = std::variant<PatchRecordAbsent, PatchRecordInvalid, PatchRecordValid>;

// Absent when "version.json" is not a plain file; invalid when it cannot be read or fails a check.
PatchRecordState read_patch_version_record(const fs::path& runtime_dir);
// The same for a record file of any name in the patch folder (one set aside during an install).
PatchRecordState read_patch_version_record_file(const fs::path& record_path);

// The bundle file of a valid record when it is a plain file.
std::optional<fs::path> installed_patch_bundle_path(const fs::path& runtime_dir);

struct RuntimeVersionView {
  std::string base_version;
  std::uint32_t patch_version = 0;
  std::string display_version;
  friend bool operator==(const RuntimeVersionView&, const RuntimeVersionView&) = default;
};

// The installed patch's view, or patch 0 "1.0.0" whenever no valid patch with its bundle is there.
RuntimeVersionView installed_runtime_version(const fs::path& runtime_dir);

RuntimeVersionView runtime_version_view(std::uint32_t patch_version, std::string_view display_text);

// {"base_version":…,"patch_version":…,"display_version":…}
nlohmann::ordered_json serialize_runtime_version_view(const RuntimeVersionView& view);

// "f-", one or more ASCII digits, ".bundle".
bool is_bundle_file_name(std::string_view name);

// Its own metadata (links not followed) can be read, and it is neither a folder nor a link.
bool is_plain_file(const fs::path& path);

using BundleKey = support::SecretBytes<32>;

// SHA-256 over the fixed label and the restored bundle secret; wiped when dropped.
BundleKey derive_bundle_key();
BundleKey derive_bundle_key(const ScrambledText& bundle_secret);

}  // namespace vandrelix::patch
