#include "commands/command_table.hpp"

#include "commands/instances_snapshot.hpp"
#include "commands/lifecycle_commands.hpp"

#include <algorithm>
#include <iterator>

namespace vandrelix::commands {

std::vector<CommandRow> program_commands() {
  std::vector<CommandRow> rows;
  using State = arg::State<desktop::DesktopState>;
  rows.push_back(command("desktop_platform", Runs::sync, desktop_platform));
  rows.push_back(command("runtime_instances", Runs::task, runtime_instances, State{}));
  rows.push_back(command("runtime_version", Runs::sync, runtime_version, State{}));
  std::ranges::move(lifecycle_commands(), std::back_inserter(rows));
  return rows;
}

CommandResult desktop_platform() { return nlohmann::ordered_json("windows"); }

}  // namespace vandrelix::commands
