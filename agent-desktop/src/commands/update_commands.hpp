// The console's update commands: the check and the offer it shows, the browser link to the
// offered package, the runtime patch (downloaded, or picked from a file), and the full installer
// (downloaded into the data folder, then started while the program exits). Every update flow
// holds the state's update lock for its whole run, tried without waiting; the check and the link
// take no lock.
#pragma once

#include "commands/dispatcher.hpp"
#include "desktop/desktop_state.hpp"
#include "full_update/full_package.hpp"
#include "patch/versions.hpp"
#include "update/patch_update.hpp"

#include <memory>
#include <string>

namespace vandrelix::commands {

// What the update commands reach outside the program; the defaults are the program's own.
struct UpdateCommandSetup {
  // Its check also serves the offer and the link.
  update::PatchUpdateSetup patch;
  // Its key also checks the package again at install.
  full_update::FullDownloadSetup full;
  std::shared_ptr<full_update::InstallerStarter> installer = std::make_shared<full_update::DetachedInstallerStarter>();
};

namespace arg {

// The `kind` argument: "patch" or "full".
struct UpdateKind {
  std::string_view key = "kind";
  using value_type = patch::UpdateKind;
  ArgumentInfo info() const { return {key, "update kind"}; }
  ReadResult<value_type> read(const CallView& view) const;
};

}  // namespace arg

CommandResult check_runtime_update_status(const std::shared_ptr<desktop::DesktopState>& state,
                                          const UpdateCommandSetup& setup);

// The address the browser gets for the requested kind: of the offer's targets of that kind the
// first that is an absolute URL or can be signed against the first base, and names a file.
support::AgentResult<std::string> update_download_address(const patch::UpdateCheckResult& result,
                                                          patch::UpdateKind kind, const patch::UpdateCheckSetup& check);

// The browser is the shell's opener.
CommandResult open_update_download_link(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                        patch::UpdateKind kind, const UpdateCommandSetup& setup);

CommandResult apply_runtime_update(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                   const UpdateCommandSetup& setup);
CommandResult install_runtime_patch_from_file(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                              const UpdateCommandSetup& setup);
CommandResult download_full_update_package(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                           const UpdateCommandSetup& setup);
CommandResult install_full_update(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                  const UpdateCommandSetup& setup);

}  // namespace vandrelix::commands
