// Where the program's named commands reach their handlers. Until the command dispatcher is in
// place no command is known, so the shell answers every call with "Command {name} not found".
#pragma once

#include "shell/shell.hpp"

namespace vandrelix::desktop {

void register_command_handler(shell::ShellHandlers& handlers);

}  // namespace vandrelix::desktop
