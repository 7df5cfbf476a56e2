#include "commands/command_table.hpp"

#include "commands/instances_snapshot.hpp"

namespace vandrelix::commands {

std::vector<CommandRow> program_commands(CommandSetup setup) {
  std::vector<CommandRow> rows;
  using State = arg::State<desktop::DesktopState>;
  // Rows go with their tasks by copy; the setup is shared.
  auto shared = std::make_shared<const CommandSetup>(std::move(setup));
  rows.push_back(command("desktop_platform", Runs::sync, desktop_platform));
  rows.push_back(command("runtime_instances", Runs::task, runtime_instances, State{}));
  rows.push_back(command("runtime_version", Runs::sync, runtime_version, State{}));

  rows.push_back(command("network_config", Runs::task, network_config, State{}));
  rows.push_back(command("test_network_config", Runs::task, test_network_config, State{}, arg::NetworkConfig{}));
  rows.push_back(command("apply_network_config", Runs::task, apply_network_config, State{}, arg::NetworkConfig{}));
  rows.push_back(command("detect_network_proxy", Runs::task,
                         [shared] { return detect_network_proxy(shared->proxy_detection); }));

  auto with_update_setup = [shared](auto handler) {
    return [shared, handler](auto&&... values) { return handler(values..., shared->update); };
  };
  rows.push_back(command("check_runtime_update_status", Runs::task, with_update_setup(check_runtime_update_status),
                         State{}));
  rows.push_back(command("open_update_download_link", Runs::task, with_update_setup(open_update_download_link), State{},
                         arg::UpdateKind{}));
  rows.push_back(command("apply_runtime_update", Runs::task, with_update_setup(apply_runtime_update), arg::App{},
                         State{}));
  rows.push_back(command("install_runtime_patch_from_file", Runs::task,
                         with_update_setup(install_runtime_patch_from_file), arg::App{}, State{}));
  rows.push_back(command("download_full_update_package", Runs::task, with_update_setup(download_full_update_package),
                         arg::App{}, State{}));
  rows.push_back(command("install_full_update", Runs::task, with_update_setup(install_full_update), arg::App{},
                         State{}));
  return rows;
}

CommandResult desktop_platform() { return nlohmann::ordered_json("windows"); }

}  // namespace vandrelix::commands
