#include "commands/command_table.hpp"

#include "commands/files_commands.hpp"
#include "commands/instances_snapshot.hpp"
#include "commands/locale_commands.hpp"

namespace vandrelix::commands {

std::vector<CommandRow> program_commands() {
  std::vector<CommandRow> rows;
  using State = arg::State<desktop::DesktopState>;
  rows.push_back(command("desktop_platform", Runs::sync, desktop_platform));
  rows.push_back(command("runtime_instances", Runs::task, runtime_instances, State{}));
  rows.push_back(command("runtime_version", Runs::sync, runtime_version, State{}));
  rows.push_back(command("get_locale", Runs::sync, get_locale, State{}));
  rows.push_back(command("set_locale", Runs::sync, set_locale, arg::App{}, State{}, arg::Text{"locale"}));
  rows.push_back(command("open_external_url", Runs::sync, open_external_url, arg::App{}, arg::Text{"url"}));
  rows.push_back(command("reveal_file_in_folder", Runs::sync, reveal_file_in_folder, arg::App{}, arg::Text{"path"}));
  rows.push_back(command("open_instance_files_dir", Runs::task, open_instance_files_dir, arg::App{}, State{},
                         arg::Text{"instanceId"}));
  rows.push_back(command("change_instance_files_dir", Runs::task, change_instance_files_dir, arg::App{}, State{},
                         arg::Window{}, arg::Text{"instanceId"}));
  rows.push_back(command("sync_runtime_files_dir", Runs::task, sync_runtime_files_dir, State{}, arg::Window{}));
  rows.push_back(command("pick_runtime_path", Runs::task, pick_runtime_path, arg::App{}, arg::Window{},
                         arg::Text{"mode"}, arg::OptionalTexts{"extensions"}, arg::OptionalText{"filterName"},
                         arg::OptionalBool{"multiple"}, arg::OptionalText{"defaultPath"}));
  return rows;
}

CommandResult desktop_platform() { return nlohmann::ordered_json("windows"); }

}  // namespace vandrelix::commands
