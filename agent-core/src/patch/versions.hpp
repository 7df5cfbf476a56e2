// The fixed facts every update decision rests on: the program's and the runtime's versions, the
// platform key and its package extension, the installer file name, the one version order, the
// update kind a command names, and the start-up clean-up of the "update" folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/strict_json.hpp"

namespace vandrelix::patch {

namespace fs = std::filesystem;

inline constexpr std::string_view AGENT_VERSION = "1.0.0";
inline constexpr std::string_view RUNTIME_BASE_VERSION = "1.0.0";
inline constexpr std::string_view PLATFORM_OS = "win32";
inline constexpr std::string_view PLATFORM_ARCH = "x64";

// One number per dot-separated part; none when the text is not a version.
std::optional<std::vector<std::uint64_t>> parse_version_parts(std::string_view text);

// True only when both texts are versions and a is strictly newer (missing parts count as 0).
bool is_newer_version(std::string_view a, std::string_view b);

std::string platform_key();

// "exe", "dmg" or "tar.gz" by the word before the first hyphen; none for anything else.
std::optional<std::string> package_extension_for_platform(std::string_view platform_key);

// "Vandrelix-{version}-{platform}.{extension}", each used exactly as passed.
std::string full_package_file_name(std::string_view version, std::string_view platform_key,
                                   std::string_view extension);

enum class UpdateKind { Patch = 0, Full = 1 };

// "patch" or "full", or an object holding one of them with a null value.
std::expected<UpdateKind, support::JsonError> read_update_kind(const support::Json& value);

// Removes from the data folder's "update" folder everything but regular files named as installers
// of this platform with a version newer than AGENT_VERSION. Links are removed as links; an
// "update" folder that is itself a link is left alone. Never reports anything.
void prune_update_folder(const fs::path& data_dir);

}  // namespace vandrelix::patch
