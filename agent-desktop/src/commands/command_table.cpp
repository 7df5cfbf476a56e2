/*
 * Builds the table that ties each command name to its handler, the way it runs and the arguments
 * it takes. Handlers that need nothing from the setup are listed directly. The others are wrapped
 * in lambdas that hold one shared, constant copy of the setup, so they still work after the
 * building function has returned. The lifecycle commands come from their own list and are added at
 * the end.
 */
#include "commands/command_table.hpp"

#include "commands/files_commands.hpp"
#include "commands/instances_snapshot.hpp"
#include "commands/lifecycle_commands.hpp"
#include "commands/locale_commands.hpp"

#include <algorithm>
#include <iterator>

namespace vandrelix::commands {

std::vector<CommandRow> program_commands(CommandSetup setup) {
  std::vector<CommandRow> rows;
  using State = arg::State<desktop::DesktopState>;
  // Rows go with their tasks by copy; the setup is shared.
  auto shared = std::make_shared<const CommandSetup>(std::move(setup));
  rows.push_back(command("desktop_platform", Runs::sync, desktop_platform));
  rows.push_back(command("runtime_instances", Runs::task, runtime_instances, State{}));
  rows.push_back(command("runtime_version", Runs::sync, runtime_version, State{}));
  rows.push_back(command("get_locale", Runs::sync, get_locale, State{}));
  // The placeholders stand in the order of the handler's parameters; a text placeholder also names
  // the argument it reads, here `locale`.
  rows.push_back(command("set_locale", Runs::sync, set_locale, arg::App{}, State{}, arg::Text{"locale"}));
  rows.push_back(command("open_external_url", Runs::sync, open_external_url, arg::App{}, arg::Text{"url"}));
  rows.push_back(command("reveal_file_in_folder", Runs::sync, reveal_file_in_folder, arg::App{}, arg::Text{"path"}));
  rows.push_back(command("open_instance_files_dir", Runs::task, open_instance_files_dir, arg::App{}, State{},
                         arg::Text{"instanceId"}));
  rows.push_back(command("change_instance_files_dir", Runs::task, change_instance_files_dir, arg::App{}, State{},
                         arg::Window{}, arg::Text{"instanceId"}));
  rows.push_back(command("sync_runtime_files_dir", Runs::task, sync_runtime_files_dir, State{}, arg::Window{}));
  // filterName and defaultPath use the same placeholder type, so swapping them would still compile
  // but hand each value to the wrong parameter.
  rows.push_back(command("pick_runtime_path", Runs::task, pick_runtime_path, arg::App{}, arg::Window{},
                         arg::Text{"mode"}, arg::OptionalTexts{"extensions"}, arg::OptionalText{"filterName"},
                         arg::OptionalBool{"multiple"}, arg::OptionalText{"defaultPath"}));

  rows.push_back(command("network_config", Runs::task, network_config, State{}));
  rows.push_back(command("test_network_config", Runs::task, test_network_config, State{}, arg::NetworkConfig{}));
  rows.push_back(command("apply_network_config", Runs::task, apply_network_config, State{}, arg::NetworkConfig{}));
  // No placeholders here: the lambda takes no arguments and reads the detection settings from the
  // shared setup.
  rows.push_back(command("detect_network_proxy", Runs::task,
                         [shared] { return detect_network_proxy(shared->proxy_detection); }));

  // Adds the update setup behind the row's own values, so a wrapped handler must take it as its
  // last parameter. The inner lambda copies the shared pointer and the handler, since this helper
  // is gone once the table is built.
  auto with_update_setup = [shared](auto handler) {
    return [shared, handler](auto&&... values) { return handler(values..., shared->update); };
  };
  rows.push_back(command("check_runtime_update_status", Runs::task, with_update_setup(check_runtime_update_status),
                         State{}));
  // The handler gets four values: app, state and update kind from the placeholders, then the
  // update setup from the wrapper.
  rows.push_back(command("open_update_download_link", Runs::task, with_update_setup(open_update_download_link), arg::App{},
                         State{}, arg::UpdateKind{}));
  rows.push_back(command("apply_runtime_update", Runs::task, with_update_setup(apply_runtime_update), arg::App{},
                         State{}));
  rows.push_back(command("install_runtime_patch_from_file", Runs::task,
                         with_update_setup(install_runtime_patch_from_file), arg::App{}, State{}));
  rows.push_back(command("download_full_update_package", Runs::task, with_update_setup(download_full_update_package),
                         arg::App{}, State{}));
  rows.push_back(command("install_full_update", Runs::task, with_update_setup(install_full_update), arg::App{},
                         State{}));
  // Moves the rows out of the returned list instead of copying them.
  std::ranges::move(lifecycle_commands(), std::back_inserter(rows));
  return rows;
}

// A fixed answer; the host system is not asked.
CommandResult desktop_platform() { return nlohmann::ordered_json("windows"); }

}  // namespace vandrelix::commands
