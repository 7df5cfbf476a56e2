// The commands of an instance's files folder and the runtime pages' path picker. All run as tasks:
// the dialogs block their task's thread until the user closes them, never the shell's.
#pragma once

#include "commands/dispatcher.hpp"
#include "desktop/desktop_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vandrelix::commands {

// Makes the instance's folder in use again when it was deleted, and opens it in the file manager.
CommandResult open_instance_files_dir(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                      const std::string& instance_id);

// The folder dialog (owned by the calling window, started at the folder in use) outside every
// lock; then the choice checked, pushed to a running runtime and stored. Null when nothing was chosen.
TextCommandResult change_instance_files_dir(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                            const std::string& window_label, const std::string& instance_id);

// Re-reads the files folder from the runtime whose session window called.
TextCommandResult sync_runtime_files_dir(const std::shared_ptr<desktop::DesktopState>& state,
                                         const std::string& window_label);

// A text, a list of texts (open-file with `multiple`) or null.
TextCommandResult pick_runtime_path(shell::Shell& shell, const std::string& window_label, const std::string& mode,
                                    const std::optional<std::vector<std::string>>& extensions,
                                    const std::optional<std::string>& filter_name, std::optional<bool> multiple,
                                    const std::optional<std::string>& default_path);

}  // namespace vandrelix::commands
