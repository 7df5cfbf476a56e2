/*
 * Joins the files-folder operations of the manager with the desktop's dialogs and folder opener.
 * The handlers receive arguments already read by the dispatcher, call into the manager or a
 * dialog, and pass a failure on as the rejection. Success answers JSON null, the refreshed
 * instance view or the picked selection. The caller's window label serves two ends: it goes to the
 * dialogs, and it tells which instance a runtime page belongs to.
 */
#include "commands/files_commands.hpp"

#include <algorithm>

#include "desktop/native_dialogs.hpp"
#include "desktop/shell_openers.hpp"
#include "desktop/window_helpers.hpp"
#include "manager/files_folder.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::commands {

namespace {

using nlohmann::ordered_json;
using support::make_agent_error;


}  // namespace

CommandResult open_instance_files_dir(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                      const std::string& instance_id) {
  // Starts from the default hooks and replaces only the one that opens a folder, so that opening
  // goes through this shell's openers.
  auto hooks = manager::default_files_folder_hooks();
  hooks.open_folder = [openers = desktop::shell_openers(shell)](const std::filesystem::path& folder) {
    return openers.open_in_explorer(folder);
  };
  auto opened = manager::open_files_dir(*state->instance_manager, instance_id, hooks);
  if (!opened) return std::unexpected(opened.error());
  return nullptr;
}

TextCommandResult change_instance_files_dir(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                            const std::string& window_label, const std::string& instance_id) {
  // Looked up before the dialog, because the view supplies the folder the dialog starts in; a
  // failed lookup ends the call with no dialog shown.
  auto view = state->instance_manager->instance_view_by_id(instance_id);
  if (!view) return std::unexpected(view.error().text());
  auto chosen = desktop::pick_folder_task(shell, view->files_dir, window_label);
  if (!chosen) return std::unexpected(chosen.error());
  // Anything but a single chosen path ends here with null and no change made. The front() below
  // relies on this check, as it must not be called on an empty list.
  if (chosen->form != desktop::DialogSelection::Form::one) return nullptr;
  auto changed = manager::change_files_dir(*state->instance_manager, *state->network_manager, instance_id,
                                           chosen->paths.front());
  if (!changed) return std::unexpected(changed.error());
  return manager::instance_view_json(*changed);
}

TextCommandResult sync_runtime_files_dir(const std::shared_ptr<desktop::DesktopState>& state,
                                         const std::string& window_label) {
  // The page sends no instance id. The label is worked out for the listed instances in turn and
  // compared with the caller's, so the id comes from the window itself.
  auto listing = state->instance_manager->list_instances();
  auto view = std::ranges::find_if(listing.instances, [&](const manager::RuntimeInstanceView& v) {
    return desktop::runtime_window_label(v.instance_id) == window_label;
  });
  // A window whose label matches no listed instance is refused; the iterator may be dereferenced
  // only after this test.
  if (view == listing.instances.end()) return std::unexpected(make_agent_error("agent.operation.failed").text());
  auto synced = manager::sync_files_dir_from_runtime(*state->instance_manager, view->instance_id,
                                                     *state->network_manager);
  if (!synced) return std::unexpected(synced.error());
  return nullptr;
}

// Missing options get neutral values before the dialog: no extensions, an empty filter label,
// single choice. The default path is handed over as it came, absent or not.
TextCommandResult pick_runtime_path(shell::Shell& shell, const std::string& window_label, const std::string& mode,
                                    const std::optional<std::vector<std::string>>& extensions,
                                    const std::optional<std::string>& filter_name, std::optional<bool> multiple,
                                    const std::optional<std::string>& default_path) {
  auto chosen = desktop::pick_path_task(shell, mode, desktop::clean_dialog_extensions(extensions.value_or(std::vector<std::string>{})),
                                        desktop::clean_filter_label(filter_name.value_or("")), multiple.value_or(false),
                                        default_path, window_label);
  if (!chosen) return std::unexpected(chosen.error());
  return ordered_json(desktop::selection_value(*chosen));
}

}  // namespace vandrelix::commands
