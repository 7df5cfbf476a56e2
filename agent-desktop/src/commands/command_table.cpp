#include "commands/command_table.hpp"

namespace vandrelix::commands {

std::vector<CommandRow> program_commands() {
  std::vector<CommandRow> rows;
  rows.push_back(command("desktop_platform", Runs::sync, desktop_platform));
  return rows;
}

CommandResult desktop_platform() { return nlohmann::ordered_json("windows"); }

}  // namespace vandrelix::commands
