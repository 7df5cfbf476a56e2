/*
 * Works out per-user folders from the environment, falling back step by step. A variable that
 * names a folder of this program must be absolute, and a relative value is reported as an error.
 * The XDG variables and HOME are treated more leniently: a relative value counts as not set and
 * the next source is tried. The data folder and the Downloads folder are both built on these
 * lookups, and nothing here creates a folder.
 */
#include "paths/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include "paths/path_form.hpp"
#include "paths/stored_file.hpp"

namespace vandrelix::paths {

std::expected<fs::path, ConfigError> resolve_data_dir(const support::Environment& env) {
  // A value set here is final: a bad one ends in an error instead of falling back, and
  // app_folder_name is not appended to a good one.
  if (auto value = env.get(data_dir_variable)) {
    fs::path dir = normalize_path(*value);
    if (!is_absolute_path(dir)) {
      return std::unexpected(ConfigError{std::string(data_dir_variable) + " must be an absolute path"});
    }
    return dir;
  }
  auto base = local_app_data_dir(env);
  // Can still succeed after the local lookup failed: with no home folder known, an absolute
  // XDG_CONFIG_HOME is enough.
  if (!base) base = roaming_app_data_dir(env);
  if (!base) {
    // A relative data folder would hand the runtimes relative paths.
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) base = fs::path("/");
  }
  return normalize_path(*base / app_folder_name);
}

std::expected<std::optional<fs::path>, ConfigError> dir_from_env(const support::Environment& env,
                                                                  std::string_view name) {
  auto value = env.get(name);
  if (!value) return std::optional<fs::path>{};
  fs::path dir = normalize_path(*value);
  if (!is_absolute_path(dir)) return std::unexpected(ConfigError{std::string(name) + " must be an absolute path"});
  return std::optional<fs::path>{dir};
}

namespace {

std::optional<fs::path> home_dir(const support::Environment& env) {
  if (auto home = env.get("HOME"); home && is_absolute_path(*home)) return fs::path(*home);
  // HOME unset: the account database still knows the folder.
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A return of 0 with found still null means the user has no entry. pw_dir points into the local
  // buffer, so it is copied into a path before returning.
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> xdg_dir(const support::Environment& env, std::string_view variable,
                                std::string_view home_relative) {
  if (auto value = env.get(variable); value && is_absolute_path(*value)) return fs::path(*value);
  if (auto home = home_dir(env)) return *home / home_relative;
  return std::nullopt;
}

// XDG_DOWNLOAD_DIR="$HOME/Downloads" in user-dirs.dirs: a quoted value that is absolute or
// starts with $HOME/.
std::optional<fs::path> xdg_user_download_dir(const support::Environment& env, const fs::path& home) {
  auto config = roaming_app_data_dir(env);
  if (!config) return std::nullopt;
  auto text = read_whole_file(*config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  // The first usable line wins. A matching line whose value is neither absolute nor under $HOME/
  // is passed over and the search goes on.
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key) || !line.ends_with('"')) continue;
    // Cuts the key and the closing quote, so XDG_DOWNLOAD_DIR="$HOME/Downloads" leaves
    // $HOME/Downloads, and the six characters of "$HOME/" are then replaced by the home folder.
    std::string_view value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME/")) return home / std::string(value.substr(6));
    if (value.starts_with('/')) return fs::path(std::string(value));
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_app_data_dir(const support::Environment& env) {
  return xdg_dir(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> roaming_app_data_dir(const support::Environment& env) {
  return xdg_dir(env, "XDG_CONFIG_HOME", ".config");
}

fs::path downloads_dir(const support::Environment& env) {
  auto home = home_dir(env);
  if (!home) return fs::path(".");
  if (auto dir = xdg_user_download_dir(env, *home)) return *dir;
  return *home / "Downloads";
}

fs::path runtime_dir(const fs::path& data_dir) { return data_dir / "runtime"; }
fs::path network_config_path(const fs::path& data_dir) { return data_dir / "network" / "config.json"; }
fs::path patch_bundle_path(const fs::path& runtime_dir) { return runtime_dir / "patch" / "f.bundle"; }
fs::path patch_version_path(const fs::path& runtime_dir) { return runtime_dir / "patch" / "version.json"; }

}  // namespace vandrelix::paths
