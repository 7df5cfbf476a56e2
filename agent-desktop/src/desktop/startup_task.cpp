/*
 * Does its housekeeping before anything the user waits for: old patch bundles and installers are
 * swept first, then the instance list is checked and a first instance made if it is empty. The
 * sweeps hand back no result, so a folder that cannot be tidied does not hold up the
 * initialisation. Each stage of the initialisation goes into the init_status of the shared
 * DesktopState, and init_lock keeps two runs from overlapping.
 */
#include "desktop/startup_task.hpp"

#include "desktop/tasks.hpp"
#include "patch/versions.hpp"
#include "support/text.hpp"
#include "update/patch_update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace vandrelix::desktop {

namespace fs = std::filesystem;

// The task keeps a reference to the shell, which must therefore outlive it. Without a registered
// TaskRunner nothing is started.
void spawn_startup_task(shell::Shell& shell) {
  if (auto tasks = shell.state<TaskRunner>()) tasks->spawn([&shell] { startup_task(shell); });
}

void startup_task(shell::Shell& shell) {
  auto state = shell.state<DesktopState>();
  if (!state) return;
  const auto& instances = *state->instance_manager;
  // Never while an update holds its lock: the bundle it has just written would go.
  update::prune_patch_folder_unless_updating(state->update_lock, instances.runtime_dir());
  prune_update_folder(instances.data_dir() / "update");
  (void)run_runtime_initialization(*state);
}

namespace {

// With platform key K and extension E, "Vandrelix-2.0.1-K.E" leaves "2.0.1-K.E" after the prefix
// and "2.0.1" once "-K.E" is cut off. A platform without an extension keeps nothing.
bool is_kept_installer(const std::string& name, const std::optional<std::string>& extension, int dir_fd) {
  constexpr std::string_view prefix = "Vandrelix-";
  if (!extension || !support::is_valid_utf8(name) || !name.starts_with(prefix)) return false;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  std::string suffix = "-" + patch::platform_key() + "." + *extension;
  if (!rest.ends_with(suffix)) return false;
  // The ends_with test above keeps this subtraction from wrapping below zero.
  std::string_view version = rest.substr(0, rest.size() - suffix.size());
  if (!patch::is_newer_version(version, patch::AGENT_VERSION)) return false;
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

void remove_entry(const fs::path& path) {
  std::error_code ec;
  // A folder goes with its content; anything else, a link included, is removed itself.
  if (fs::symlink_status(path, ec).type() == fs::file_type::directory) {
    fs::remove_all(path, ec);
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

void prune_update_folder(const fs::path& update_dir) {
  struct stat st {};
  if (::lstat(update_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(update_dir.c_str()), ::closedir);
  if (!dir) return;
  auto extension = patch::package_extension_for_platform(patch::platform_key());
  // Names are gathered first and removed after the loop, so the folder does not change while
  // readdir walks it.
  std::vector<std::string> removed;
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_kept_installer(name, extension, ::dirfd(dir.get()))) removed.push_back(std::move(name));
  }
  for (const auto& name : removed) remove_entry(update_dir / name);
}

support::AgentResult<void> run_runtime_initialization(DesktopState& state) {
  // Held across check and creation: a second caller waits, then finds the first one's instance
  // instead of making another.
  std::lock_guard lock(state.init_lock);
  set_initialization_status(state, true, 12, "agent.init.checking", std::nullopt);
  support::AgentResult<void> outcome;
  if (state.instance_manager->list_instances().instances.empty()) {
    set_initialization_status(state, true, 30, "agent.init.creatingFirst", std::nullopt);
    if (auto created = state.instance_manager->allocate_instance(std::nullopt); !created) {
      outcome = std::unexpected(created.error());
    }
  }
  if (outcome) {
    set_initialization_status(state, false, 100, "agent.init.ready", std::nullopt);
  } else {
    set_initialization_status(state, false, 100, "agent.init.failed", outcome.error().text());
  }
  return outcome;
}

void set_initialization_status(DesktopState& state, bool initializing, unsigned progress, std::string_view key,
                               std::optional<std::string> error) {
  // The clamp comes before the cast, as 300 would otherwise wrap to 44 in eight bits.
  state.init_status.replace({initializing, static_cast<std::uint8_t>(std::min(progress, 100u)),
                             support::make_agent_error(key).text(), std::move(error)});
}

}  // namespace vandrelix::desktop
