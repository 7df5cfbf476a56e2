// The program's commands: one row each, in the order the commands were built. A command whose
// handler is not built has no row and so answers "Command {name} not found".
#pragma once

#include "commands/dispatcher.hpp"

#include <vector>

namespace vandrelix::commands {

std::vector<CommandRow> program_commands();

// The platform the console is told it runs on; the product's pages know only this one.
CommandResult desktop_platform();

}  // namespace vandrelix::commands
