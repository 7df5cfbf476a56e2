// Where the program keeps its state: the data folder and the fixed names inside it, folders named
// by environment variables, and the user's Downloads folder.
//
// The per-user folders follow the XDG base-directory rules: the local application-data folder is
// $XDG_DATA_HOME or ~/.local/share, the roaming one $XDG_CONFIG_HOME or ~/.config.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/environment.hpp"

namespace vandrelix::paths {

namespace fs = std::filesystem;

inline constexpr std::string_view app_folder_name = "com.vandrelix.app";
inline constexpr std::string_view data_dir_variable = "ZA_RN_AGENT_DATA_DIR";

// A folder variable holding something other than an absolute path.
struct ConfigError {
  std::string message;  // "{VARIABLE} must be an absolute path"
};

// The data folder: ZA_RN_AGENT_DATA_DIR when set (it must be absolute and is used as it is),
// else the local application-data folder, else the roaming one, else the current folder, joined
// with "com.vandrelix.app". Not created here.
std::expected<fs::path, ConfigError> resolve_data_dir(const support::Environment& env);

// The folder a variable names, in normal form; none when the variable is not set.
std::expected<std::optional<fs::path>, ConfigError> dir_from_env(const support::Environment& env,
                                                                  std::string_view name);

std::optional<fs::path> local_app_data_dir(const support::Environment& env);
std::optional<fs::path> roaming_app_data_dir(const support::Environment& env);

// The XDG download folder (user-dirs.dirs), else ~/Downloads, else the current folder.
fs::path downloads_dir(const support::Environment& env);

fs::path runtime_dir(const fs::path& data_dir);
fs::path network_config_path(const fs::path& data_dir);
fs::path patch_bundle_path(const fs::path& runtime_dir);
fs::path patch_version_path(const fs::path& runtime_dir);

}  // namespace vandrelix::paths
