// What the agent hands a runtime it starts: which of the four ways starts it (a developer project
// through Maven, the native runtime beside the program, the installed native runtime, or the
// installed Java runtime with the runtime archive) and that way's exact command and working
// folder; the environment of the launch contract in its fixed order; the binding file that tells
// the runtime which agent started it and for which instance, signed with the access token; the
// key hand-off line that gives it the bundle key on its standard input; and the installed
// runtime's version text.
//
// Nothing here caches: the disk is consulted at every call, so a runtime installed or removed
// while the program runs is seen at the next start. The program folder and the environment come
// in a RuntimeLocation, never from the process itself, so what a test sees is what it hands in.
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

#include "instances/registry.hpp"
#include "manager/runtime_error.hpp"
#include "support/agent_error.hpp"
#include "support/crypto.hpp"
#include "support/environment.hpp"

namespace vandrelix::manager {

namespace fs = std::filesystem;

class RuntimeInstanceManager;

// Where the agent runs: its program folder and its environment.
struct RuntimeLocation {
  // The running program's folder in canonical, normal form; empty when not known, and then no
  // runtime beside the program is looked for.
  fs::path program_dir;
  // The agent's environment: the configuration variables are read from it and a child inherits it.
  support::Environment environment;
  // A relative developer project is taken from here; empty: this process's current folder.
  fs::path current_dir;
};

// The folder of the running program's executable, links resolved; none when it cannot be read.
std::optional<fs::path> running_program_dir();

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

// What starts a runtime from the runtime folder (the "runtime" folder of the data folder).
fs::path core_exe_path(const fs::path& runtime_dir);     // current/bin/vandrelix-core.exe
fs::path java_exe_path(const fs::path& runtime_dir);     // current/jre/bin/java.exe
fs::path runtime_jar_path(const fs::path& runtime_dir);  // current/app/vandrelix-runtime.jar

// ZA_RN_RUNTIME_DEV_PROJECT resolved, when it names an existing folder holding a "pom.xml" file.
std::optional<fs::path> dev_project_dir(const RuntimeLocation& location);
// "runtime/vandrelix-core/vandrelix-core.exe" of the program folder, when it is neither a folder
// nor a link.
std::optional<fs::path> side_by_side_core_exe(const RuntimeLocation& location);
// ZA_RN_MAVEN_COMMAND taken whole, else "mvn".
std::string maven_command(const RuntimeLocation& location);

enum class RuntimeWay { developer_project, beside_program, installed_native, installed_java };

struct RuntimeCommand {
  RuntimeWay way = RuntimeWay::installed_native;
  fs::path program;
  std::vector<std::string> arguments;
  // PATH for the child: only for the runtime beside the program, and only when one of its tool
  // folders exists.
  std::optional<std::string> path_value;
};

// True when one of the four ways applies.
bool runtime_available(const RuntimeLocation& location, const fs::path& runtime_dir);

// The first way that applies, with its exact arguments; not installed (carrying "current" of
// the runtime folder) when none does.
std::expected<RuntimeCommand, RuntimeError> build_runtime_command(const RuntimeLocation& location,
                                                                  const fs::path& runtime_dir);

// The developer project, else the folder of the runtime beside the program, else "current".
fs::path runtime_working_dir(const RuntimeLocation& location, const fs::path& runtime_dir);

// The program a status names: the Maven command in developer mode, the runtime beside the
// program, else the installed native runtime when it is there, else the installed Java runtime.
fs::path runtime_program(const RuntimeLocation& location, const fs::path& runtime_dir);

// The installed runtime's version text: the "agent.version.development" error text in developer
// mode, the installed patch's display version for the runtime beside the program, else the
// manifest's version; none when nothing names one.
std::optional<std::string> installed_runtime_manifest_version(const RuntimeLocation& location,
                                                              const fs::path& runtime_dir);

// A path as the runtime is told it: its normal form, bytes unchanged.
std::string path_to_display_text(const fs::path& path);

// The launch description of an instance: the registration's id, folders and port, the manager's
// token, and the runtime-assets folder from ZA_RN_RUNTIME_ASSETS_DIR or "current/runtime-assets".
// A relative or empty ZA_RN_RUNTIME_ASSETS_DIR fails this one call (its line goes to the
// diagnostic log) and never the program: runtimes may be running when it is read.
support::AgentResult<RuntimeLaunchSpec> build_launch_spec(
    const RuntimeInstanceManager& manager, const instances::RuntimeInstanceRegistration& registration);

// The child's whole environment as "NAME=value" entries: the agent's variables, then the
// command's PATH, then the launch-contract variables in their fixed order with the extra
// variables before ZA_RN_RUNTIME_PATCH_BUNDLE. A later setting of a name replaces an earlier one
// and takes its place in this order.
std::vector<std::string> build_runtime_environment(const RuntimeLocation& location, const fs::path& runtime_dir,
                                                   const RuntimeLaunchSpec& spec, const RuntimeCommand& command,
                                                   const fs::path& binding_path);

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

// The key hand-off line of the built-in bundle key, made anew for every start and wiped when
// dropped.
support::SecretText bundle_key_line();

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
