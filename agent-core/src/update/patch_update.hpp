// The two ways a runtime patch reaches the installed state: the package the update server offers,
// downloaded into memory, or a package file the user picked, accepted only when it is byte for
// byte one of the offered packages. Both install its bundle and bring the active instances onto
// it. Also the start-up's pruning of the patch folder, which must not run during an install.
#pragma once

#include <filesystem>

#include "manager/instance_manager.hpp"
#include "network/network_manager.hpp"
#include "patch/installed_version.hpp"
#include "patch/package_download.hpp"
#include "patch/patch_install.hpp"
#include "patch/update_lock.hpp"
#include "patch/update_shell.hpp"
#include "patch/version_summary.hpp"
#include "support/agent_error.hpp"

namespace vandrelix::update {

namespace fs = std::filesystem;

// The largest package accepted, downloaded or local.
inline constexpr std::uint64_t patch_size_limit = patch::patch_package_limit;

// What the procedures reach from outside; the defaults are the program's own. The check's bases,
// lookup, proxy variables and client time-outs serve the downloads too; the install's bundle
// secret opens the package as well.
struct PatchUpdateSetup {
  patch::UpdateCheckSetup check;
  patch::PackageDownloadSetup download;
  patch::PatchInstallOptions install;
};

// The desktop state's parts the procedures use.
struct PatchUpdateServices {
  manager::RuntimeInstanceManager& manager;
  const network::NetworkManager& network;
  patch::UpdateShell& shell;
  patch::UpdateLock& update_lock;
  PatchUpdateSetup setup;
};

// Takes the update lock without waiting ("agent.update.busy" at once, nothing else done) and holds
// it to the end: check, download of the first acceptable candidate, install, restart.
support::AgentResult<patch::RuntimeVersionView> update_runtime_patch(PatchUpdateServices& services);

// The caller holds the update lock already: it took it before the user picked the file.
support::AgentResult<patch::RuntimeVersionView> install_local_patch_file(PatchUpdateServices& services,
                                                                         const patch::UpdateLock::Held& held,
                                                                         const fs::path& picked);

// The patch file's bytes, read from the descriptor that was checked: only a regular file (links
// followed) whose size is at most patch_size_limit, and at most one byte more than that is read,
// so a file that grew shows it. "agent.update.localPatchReadFailed" when it cannot be opened or
// read, "agent.update.localPatchMismatch" for any other kind or a larger size.
support::AgentResult<std::vector<std::uint8_t>> read_local_patch_file(const fs::path& path);

// The start-up's pruning, skipped while an update holds the lock (it could remove the bundle an
// install has just written); the lock is held while pruning. True when it pruned.
bool prune_patch_folder_unless_updating(patch::UpdateLock& update_lock, const fs::path& runtime_dir);

}  // namespace vandrelix::update
