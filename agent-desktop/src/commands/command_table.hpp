// The program's commands: one row for each name the permission set admits. A name without a row
// answers "Command {name} not found".
#pragma once

#include "commands/dispatcher.hpp"
#include "commands/network_commands.hpp"
#include "commands/update_commands.hpp"

#include <vector>

namespace vandrelix::commands {

// What the commands reach outside the program; the defaults are the program's own.
struct CommandSetup {
  network::ProxyDetectionSettings proxy_detection = program_proxy_detection();
  UpdateCommandSetup update;
};

std::vector<CommandRow> program_commands(CommandSetup setup = {});

// The platform the console is told it runs on; the product's pages know only this one.
CommandResult desktop_platform();

}  // namespace vandrelix::commands
