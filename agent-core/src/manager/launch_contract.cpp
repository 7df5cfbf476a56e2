/*
 * Picks the runtime to start and prepares what it is started with: command, working folder,
 * environment, binding file and key line. The choice falls in a fixed order: a developer project,
 * a runtime beside the program, then the installed one. Several functions repeat that order on
 * their own, and each looks at the disk afresh, so a change to the order must be made in all of
 * them. build_launch_spec joins a registration with the manager's settings, and
 * build_runtime_environment turns that spec, the chosen command and the binding path into
 * environment entries. Failures come back as values, in an optional or an expected.
 */
#include "manager/launch_contract.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "manager/instance_manager.hpp"
#include "manager/runtime_contract.hpp"
#include "patch/installed_version.hpp"
#include "patch/versions.hpp"
#include "paths/data_dir.hpp"
#include "paths/path_form.hpp"
#include "paths/stored_file.hpp"
#include "support/crypto.hpp"
#include "support/diagnostics.hpp"
#include "support/hex.hpp"
#include "support/io_error.hpp"
#include "support/strict_json.hpp"
#include "support/text.hpp"

namespace vandrelix::manager {

namespace {

// Read in dev_project_dir; a usable project named here wins over any other runtime.
constexpr std::string_view dev_project_variable = "ZA_RN_RUNTIME_DEV_PROJECT";
constexpr std::string_view maven_command_variable = "ZA_RN_MAVEN_COMMAND";
// Read from the agent's environment as an override, and set again under the same name for the
// runtime with the folder finally chosen.
constexpr std::string_view assets_dir_variable = "ZA_RN_RUNTIME_ASSETS_DIR";

// The separator of PATH entries on this platform.
constexpr char path_separator = ':';

bool is_file_followed(const fs::path& path);
bool is_folder_followed(const fs::path& path);
std::optional<std::string> beside_program_path_value(const RuntimeLocation& location);
void append_key_line(std::string& out, std::span<const std::uint8_t, 32> bundle_key);
bool is_binding_instance_id(std::string_view id);
std::optional<std::optional<std::string>> nullable_text(const support::Json& value);

}  // namespace

// Tries the candidates from most to least specific and returns at the first that is usable. A
// developer project that does not resolve is no error: the search simply goes on.
std::expected<RuntimeCommand, RuntimeError> build_runtime_command(const RuntimeLocation& location,
                                                                  const fs::path& runtime_dir) {
  // Maven runs in batch mode, so it never waits for an answer on the terminal. The compile phase
  // comes before exec:java so that the class is built before it is run.
  if (dev_project_dir(location)) {
    return RuntimeCommand{RuntimeWay::developer_project,
                          maven_command(location),
                          {"-q", "-B", "-DskipTests", "-Dexec.mainClass=b.App", "-Dexec.cleanupDaemonThreads=false",
                           "-Dexec.classpathScope=test", "compile", "exec:java"},
                          std::nullopt};
  }
  // The only case that carries a PATH value; in the others the runtime keeps the inherited PATH.
  if (auto beside = side_by_side_core_exe(location)) {
    return RuntimeCommand{RuntimeWay::beside_program, *beside, {}, beside_program_path_value(location)};
  }
  // The native program is looked for before the Java pair, so it wins when both are installed.
  fs::path core = paths::normalize_path(core_exe_path(runtime_dir));
  if (is_file_followed(core)) return RuntimeCommand{RuntimeWay::installed_native, core, {}, std::nullopt};
  fs::path java = paths::normalize_path(java_exe_path(runtime_dir));
  fs::path jar = paths::normalize_path(runtime_jar_path(runtime_dir));
  // Both files are needed: a Java program without the jar, or the reverse, counts as not
  // installed.
  if (is_file_followed(java) && is_file_followed(jar)) {
    // The options must stand before -jar, since what follows the jar would go to the program
    // instead. The heap is sized from the memory available: with 8 GB it starts near 0.8 GB and
    // may grow to about 4.8 GB. ExitOnOutOfMemoryError ends the process at the first such error
    // rather than letting it run on half broken.
    return RuntimeCommand{RuntimeWay::installed_java,
                          java,
                          {"-XX:+UseG1GC", "-XX:InitialRAMPercentage=10.0", "-XX:MaxRAMPercentage=60.0",
                           "-XX:MaxGCPauseMillis=200", "-XX:+ParallelRefProcEnabled", "-XX:+UseStringDeduplication",
                           "-XX:+ExitOnOutOfMemoryError", "-Djava.awt.headless=true", "-Dfile.encoding=UTF-8",
                           "-Dsun.jnu.encoding=UTF-8", "--enable-native-access=ALL-UNNAMED", "-jar", jar.native()},
                          std::nullopt};
  }
  return std::unexpected(RuntimeNotInstalled{runtime_dir / "current"});
}

// Must accept exactly the cases in which build_runtime_command finds a command, or the console
// would report a runtime that cannot be started.
bool runtime_available(const RuntimeLocation& location, const fs::path& runtime_dir) {
  return dev_project_dir(location) || side_by_side_core_exe(location) || is_file_followed(core_exe_path(runtime_dir)) ||
         (is_file_followed(java_exe_path(runtime_dir)) && is_file_followed(runtime_jar_path(runtime_dir)));
}

// Follows the same order as the command. The last case is returned without a check that the folder
// exists.
fs::path runtime_working_dir(const RuntimeLocation& location, const fs::path& runtime_dir) {
  if (auto project = dev_project_dir(location)) return *project;
  if (auto beside = side_by_side_core_exe(location)) return beside->parent_path();
  return runtime_dir / "current";
}

// The Java path is the fallback even when no such file exists, so a result here does not prove
// that a runtime is installed.
fs::path runtime_program(const RuntimeLocation& location, const fs::path& runtime_dir) {
  if (dev_project_dir(location)) return maven_command(location);
  if (auto beside = side_by_side_core_exe(location)) return *beside;
  fs::path core = paths::normalize_path(core_exe_path(runtime_dir));
  if (is_file_followed(core)) return core;
  return paths::normalize_path(java_exe_path(runtime_dir));
}

// A developer project has no installed version and gives a fixed text instead. Only the last case
// reads the manifest, and only there can the result be none.
std::optional<std::string> installed_runtime_manifest_version(const RuntimeLocation& location,
                                                              const fs::path& runtime_dir) {
  if (dev_project_dir(location)) return support::make_agent_error("agent.version.development").text();
  if (side_by_side_core_exe(location)) return patch::installed_runtime_version(runtime_dir).display_version;
  auto manifest = read_installed_manifest(runtime_dir);
  if (!manifest) return std::nullopt;
  return manifest_version_text(*manifest);
}

support::AgentResult<RuntimeLaunchSpec> build_launch_spec(
    const RuntimeInstanceManager& manager, const instances::RuntimeInstanceRegistration& registration) {
  // Two layers: the expected fails when the variable's value is not acceptable, while the optional
  // inside is empty when no folder was given, which selects the default under "current".
  auto assets = paths::dir_from_env(manager.environment(), assets_dir_variable);
  if (!assets) {
    // The detail goes to the diagnostics only; the caller gets the general failure.
    support::diagnostic("[Vandrelix] invalid runtime configuration: " + assets.error().message);
    return support::agent_failure("agent.operation.failed");
  }
  // The files folder and the host files folder are the same here, both from the registration. No
  // extra variables are added.
  RuntimeLaunchSpec spec;
  spec.instance_id = registration.instance_id;
  spec.data_dir = registration.data_dir;
  spec.cache_dir = registration.cache_dir;
  spec.files_dir = registration.files_dir;
  spec.host_files_dir = registration.files_dir;
  spec.port = registration.port;
  spec.runtime_assets_dir = assets->value_or(manager.runtime_dir() / "current" / "runtime-assets");
  spec.access_token = manager.access_token();
  return spec;
}

// Starts from the agent's own environment and lays the runtime's variables over it, so the order
// of the calls below decides which value wins.
std::vector<std::string> build_runtime_environment(const RuntimeLocation& location, const fs::path& runtime_dir,
                                                   const RuntimeLaunchSpec& spec, const RuntimeCommand& command,
                                                   const fs::path& binding_path) {
  std::vector<std::pair<std::string, std::string>> vars(location.environment.all().begin(),
                                                        location.environment.all().end());
  // Names compare exactly: on this platform "Path" and "PATH" are two variables.
  auto set = [&](std::string_view name, std::string value) {
    // The old entry is removed before the new one is added, so a name set here occurs once. With
    // an inherited ZA_RN_HTTP_PORT=9000 and a spec port of 9100, only the 9100 entry is left; with
    // both present, a lookup would usually find the stale one first.
    std::erase_if(vars, [&](const auto& var) { return var.first == name; });
    vars.emplace_back(std::string(name), std::move(value));
  };
  if (command.path_value) set("PATH", *command.path_value);
  set("ZARN_INSTANCE_ID", spec.instance_id);
  set("ZARN_AGENT_BINDING_FILE", path_to_display_text(binding_path));
  set("ZARN_AGENT_LIFETIME_MODE", std::string(lifetime_mode));
  set("ZA_RN_RUNTIME_ACCESS_TOKEN", spec.access_token);
  set("ZA_RN_HTTP_HOST", "127.0.0.1");
  set("ZA_RN_HTTP_PORT", std::to_string(spec.port));
  set("ZA_RN_DATA_DIR", path_to_display_text(spec.data_dir));
  set("ZA_RN_CACHE_DIR", path_to_display_text(spec.cache_dir));
  set("ZA_RN_FILES_DIR", path_to_display_text(spec.files_dir));
  set("ZA_RN_HOST_FILES_DIR", path_to_display_text(spec.host_files_dir));
  set("ZA_RN_RUNTIME_ASSETS_DIR", path_to_display_text(spec.runtime_assets_dir));
  set("ZA_RN_RUNTIME_BASE_VERSION", std::string(patch::RUNTIME_BASE_VERSION));
  set("ZA_RN_RUNTIME_DISPLAY_VERSION", patch::installed_runtime_version(runtime_dir).display_version);
  // Applied after the fixed variables, so an extra variable replaces one of the same name, PATH
  // and the access token included.
  for (const auto& [name, value] : spec.extra_env) set(name, value);
  // Set after the extra variables, so the path of an installed bundle has the last word.
  if (auto bundle = patch::installed_patch_bundle_path(runtime_dir)) {
    set("ZA_RN_RUNTIME_PATCH_BUNDLE", path_to_display_text(*bundle));
  }

  // One NAME=value text per variable, the form in which a process environment is passed on.
  std::vector<std::string> entries;
  entries.reserve(vars.size());
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

std::string path_to_display_text(const fs::path& path) { return paths::normalize_path(path).native(); }

fs::path core_exe_path(const fs::path& runtime_dir) { return runtime_dir / "current" / "bin" / "vandrelix-core.exe"; }

fs::path java_exe_path(const fs::path& runtime_dir) {
  return runtime_dir / "current" / "jre" / "bin" / "java.exe";
}

fs::path runtime_jar_path(const fs::path& runtime_dir) {
  return runtime_dir / "current" / "app" / "vandrelix-runtime.jar";
}

// A relative value is taken from the location's current folder, or from the process's own when
// that is empty. The folder must exist and hold a pom.xml; otherwise there is no developer
// project.
std::optional<fs::path> dev_project_dir(const RuntimeLocation& location) {
  auto value = location.environment.get(dev_project_variable);
  if (!value) return std::nullopt;
  fs::path dir(*value);
  if (!dir.is_absolute()) {
    fs::path base = location.current_dir;
    if (base.empty()) {
      std::error_code error;
      base = fs::current_path(error);
      if (error) return std::nullopt;
    }
    dir = base / dir;
  }
  std::error_code error;
  // Resolves links and fails for a missing path, so the result is an absolute path to something
  // that exists.
  fs::path resolved = fs::canonical(dir, error);
  if (error) return std::nullopt;
  resolved = paths::normalize_path(resolved);
  if (!is_file_followed(resolved / "pom.xml")) return std::nullopt;
  return resolved;
}

std::optional<fs::path> side_by_side_core_exe(const RuntimeLocation& location) {
  if (location.program_dir.empty()) return std::nullopt;
  fs::path exe = location.program_dir / "runtime" / "vandrelix-core" / "vandrelix-core.exe";
  // A link planted beside the program could point anywhere: only the entry itself counts.
  struct stat info {};
  // A folder, a link or a missing entry gives none, and the search moves on to the installed
  // runtime.
  if (::lstat(exe.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return std::nullopt;
  return paths::normalize_path(exe);
}

std::string maven_command(const RuntimeLocation& location) {
  return location.environment.get(maven_command_variable).value_or("mvn");
}

// The kernel keeps this link to the running executable, so the answer depends neither on the
// current folder nor on how the program was called.
std::optional<fs::path> running_program_dir() {
  std::error_code error;
  fs::path exe = fs::canonical("/proc/self/exe", error);
  if (error) return std::nullopt;
  return paths::normalize_path(exe.parent_path());
}

support::SecretText bundle_key_line() {
  patch::BundleKey key = patch::derive_bundle_key();
  // The exact length of the finished line: the prefix, 64 hex digits for 32 key bytes, and the
  // newline. Keep it in step with append_key_line, since a string that has to grow can leave key
  // digits behind in released memory.
  support::SecretText line(key_line_prefix.size() + 64 + 1);
  append_key_line(line.value(), key.bytes());
  return line;
}

// Writes the file by which the runtime recognises its instance and token. The id and token are
// checked first, so a refusal on either leaves the disk untouched.
std::expected<fs::path, std::error_code> write_agent_binding(const fs::path& instance_data_dir,
                                                             std::string_view instance_id,
                                                             std::string_view access_token) {
  if (!is_binding_instance_id(instance_id)) return std::unexpected(BindingRefusal::invalid_instance_id);
  if (access_token.size() < 32) return std::unexpected(BindingRefusal::short_token);

  if (auto made = paths::create_folders(instance_data_dir, 0700); !made) return std::unexpected(made.error());
  struct stat folder {};
  // lstat looks at the entry itself, so a link to a folder is refused rather than followed. The
  // errno must be read before another call can change it.
  if (::lstat(instance_data_dir.c_str(), &folder) != 0) return std::unexpected(support::last_errno());
  if (S_ISLNK(folder.st_mode)) return std::unexpected(BindingRefusal::data_dir_is_link);

  fs::path binding_path = instance_data_dir / binding_file_name;
  struct stat existing {};
  // A missing file is the normal first run and passes; an existing regular file is replaced below.
  if (::lstat(binding_path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
    return std::unexpected(BindingRefusal::binding_file_is_link);
  }

  // The runtime checks that the file was made by someone holding the token, for this instance.
  std::string token_sha256 = support::encode_hex_lower(support::sha256(access_token));
  // Four lines: label, version, id and token hash. The id check allows no newline, so an id cannot
  // shift the lines that follow it. The version, the id and the hash must match the members
  // written below, or the signature would not fit the file.
  std::string message = std::string(binding_label) + "\n1\n" + std::string(instance_id) + "\n" + token_sha256;
  nlohmann::ordered_json binding;
  binding["version"] = 1;
  binding["instance_id"] = instance_id;
  binding["token_sha256"] = token_sha256;
  // The token is the HMAC key and is not itself written; the file holds only its hash and the
  // signature.
  binding["signature"] = support::encode_hex_lower(support::hmac_sha256(access_token, message));
  std::string bytes = binding.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  // Owner-only: the signature is derived from the token.
  if (auto written = paths::write_file_atomically(binding_path, bytes, 0600); !written) {
    return std::unexpected(written.error());
  }
  return binding_path;
}

// The same line for a key supplied by the caller, as an ordinary string that the caller then owns.
std::string key_hand_off_line(std::span<const std::uint8_t, 32> bundle_key) {
  std::string line;
  append_key_line(line, bundle_key);
  return line;
}

// A missing file, broken JSON and a wrong shape all give none, so callers cannot tell them apart.
std::optional<InstalledManifest> read_installed_manifest(const fs::path& runtime_dir) {
  auto text = paths::read_whole_file(runtime_dir / "installation.json");
  if (!text) return std::nullopt;
  auto document = support::parse_strict_json(*text);
  if (!document) return std::nullopt;

  InstalledManifest manifest;
  // The array form holds version and latest version by position: ["1.2.0", null] gives version
  // 1.2.0 and no latest version. Any other length is refused.
  if (document->is_array()) {
    if (document->size() != 2) return std::nullopt;
    auto version = nullable_text((*document)[0]);
    auto latest = nullable_text((*document)[1]);
    // Tests the outer optionals only: null is an accepted value, while a number or an object makes
    // the whole manifest invalid.
    if (!version || !latest) return std::nullopt;
    return InstalledManifest{*version, *latest};
  }
  auto reader = support::ObjectReader::of(*document, "installed manifest");
  if (!reader) return std::nullopt;
  auto version = reader->nullable_string("version");
  auto latest = reader->nullable_string("latest_version");
  if (!version || !latest) return std::nullopt;
  return InstalledManifest{*version, *latest};
}

// The latest version stands in only when the version is null, and the result is none when both
// are.
std::optional<std::string> manifest_version_text(const InstalledManifest& manifest) {
  if (manifest.version) return manifest.version;
  return manifest.latest_version;
}

namespace {

// Exists, links followed, and is not a folder.
bool is_file_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool is_folder_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The tool folders of the runtime beside the program that exist, first, then the agent's own
// PATH with its empty entries dropped; none when no tool folder exists.
std::optional<std::string> beside_program_path_value(const RuntimeLocation& location) {
  fs::path folder = location.program_dir / "runtime" / "vandrelix-core";
  // The order is the search order: the bin folder of ffmpeg comes before its parent.
  const fs::path tools[] = {folder / "runtime" / "bin", folder / "app" / "plugins" / "telegram",
                            folder / "app" / "plugins" / "ffmpeg" / "bin", folder / "app" / "plugins" / "ffmpeg"};
  std::string value;
  for (const auto& tool : tools) {
    if (!is_folder_followed(tool)) continue;
    if (!value.empty()) value += path_separator;
    value += path_to_display_text(tool);
  }
  // None, rather than the inherited PATH, tells the caller to leave the variable alone.
  if (value.empty()) return std::nullopt;
  auto inherited = location.environment.get("PATH");
  if (!inherited || inherited->empty()) return value;
  std::string text = support::decode_utf8_lossy(*inherited);
  std::string_view rest = text;
  // Takes one piece per turn and stops after the piece with no separator behind it. From
  // "/usr/bin::/bin" the pieces are "/usr/bin", an empty one and "/bin"; the empty one is skipped,
  // as it would mean the current folder in a search.
  while (true) {
    auto end = rest.find(path_separator);
    std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) {
      value += path_separator;
      value += path_to_display_text(fs::path(std::string(piece)));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return value;
}

// Written straight into `out`, so no copy of the key's digits is left in a temporary.
void append_key_line(std::string& out, std::span<const std::uint8_t, 32> bundle_key) {
  static constexpr char digits[] = "0123456789abcdef";
  out += key_line_prefix;
  for (std::uint8_t byte : bundle_key) {
    // High half first: the byte 0xa7 gives index 10, then 7, and so "a7".
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  out += '\n';
}

// A text or null: the outer optional is empty for any other kind of value.
std::optional<std::optional<std::string>> nullable_text(const support::Json& value) {
  // Null gives a filled outer optional around an empty inner one, which is how callers tell it
  // from a value of the wrong kind.
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string()) return std::optional<std::string>{value.get<std::string>()};
  return std::nullopt;
}

// Gives the refusals their own texts while letting them travel as std::error_code beside the
// system errors of the same function.
class BindingRefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "runtime binding"; }
  std::string message(int code) const override {
    switch (static_cast<BindingRefusal>(code)) {
      case BindingRefusal::invalid_instance_id: return "Invalid Runtime instance id";
      case BindingRefusal::short_token: return "Runtime access token must contain at least 32 characters";
      case BindingRefusal::data_dir_is_link: return "Runtime data directory cannot be a symbolic link";
      case BindingRefusal::binding_file_is_link: return "Runtime binding file cannot be a symbolic link";
    }
    // Reached only for a number that is none of the listed refusals.
    return "Invalid Runtime binding";
  }
  // Every refusal is of the invalid-input kind, which the callers map like any other such error.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::invalid_argument);
  }
};

// Compares plain ranges, so the locale has no say and bytes outside ASCII are refused.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_binding_instance_id(std::string_view id) {
  // The empty test must come first, because front() on an empty view is undefined. Lengths 1 to 64
  // pass; "a-1" is accepted, "-a" is not, as the first character must be a letter or digit.
  if (id.empty() || id.size() > 64 || !is_ascii_alnum(id.front())) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::error_code make_error_code(BindingRefusal refusal) {
  // Error categories are compared by address, so a single shared object is needed for two equal
  // refusals to compare equal.
  static const BindingRefusalCategory category;
  return {static_cast<int>(refusal), category};
}

}  // namespace vandrelix::manager
