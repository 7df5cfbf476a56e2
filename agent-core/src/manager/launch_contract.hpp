// What the agent hands a runtime it starts, besides its command and environment: the binding file
// that tells the runtime which agent started it and for which instance, signed with the access
// token, and the key hand-off line that gives it the bundle key on its standard input; and the
// installed runtime's manifest, which names its version.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vandrelix::manager {

namespace fs = std::filesystem;

// What one instance's runtime is started from.
struct RuntimeLaunchSpec {
  std::string instance_id;
  fs::path data_dir;
  fs::path cache_dir;
  fs::path files_dir;
  fs::path host_files_dir;  // the files folder
  std::uint16_t port = 0;
  fs::path runtime_assets_dir;
  std::string access_token;
  // Set after the fixed variables and before the patch-bundle variable; empty as built.
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// The refusals of `write_agent_binding`: errors of the invalid-argument kind whose messages are
// the texts the runtime's diagnostics show.
enum class BindingRefusal {
  invalid_instance_id = 1,  // "Invalid Runtime instance id"
  short_token,              // "Runtime access token must contain at least 32 characters"
  data_dir_is_link,         // "Runtime data directory cannot be a symbolic link"
  binding_file_is_link,     // "Runtime binding file cannot be a symbolic link"
};
std::error_code make_error_code(BindingRefusal refusal);

// Writes ".vandrelix-agent-binding.json" into the instance data folder (created when missing) and
// gives its path as joined. The file is owner-only and replaces an old one atomically; a link
// planted at its name or at the folder is refused, never followed.
std::expected<fs::path, std::error_code> write_agent_binding(const fs::path& instance_data_dir,
                                                             std::string_view instance_id,
                                                             std::string_view access_token);

// The key hand-off line for a bundle key: "ZARNKEY 1 ", 64 lower-case hex digits, a line feed.
std::string key_hand_off_line(std::span<const std::uint8_t, 32> bundle_key);

// "installation.json" of the runtime folder, read and never written here.
struct InstalledManifest {
  std::optional<std::string> version;
  std::optional<std::string> latest_version;
};

// Nothing when the file is missing, unreadable or not a manifest: an object whose two members
// are texts or null (others skipped), or an array of exactly those two values in that order.
std::optional<InstalledManifest> read_installed_manifest(const fs::path& runtime_dir);

// `version` when given, else `latest_version`; an empty text counts as given.
std::optional<std::string> manifest_version_text(const InstalledManifest& manifest);

}  // namespace vandrelix::manager

template <>
struct std::is_error_code_enum<vandrelix::manager::BindingRefusal> : std::true_type {};
