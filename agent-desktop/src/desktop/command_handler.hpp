// Where the program's named commands reach their handlers: the command dispatcher over the
// program's command table, registered with the shell at start-up.
#pragma once

#include "shell/shell.hpp"

namespace vandrelix::desktop {

void register_command_handler(shell::ShellHandlers& handlers);

}  // namespace vandrelix::desktop
