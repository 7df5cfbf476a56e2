// The setup handler: runs once, on the shell's thread, when the event loop becomes ready and
// before any other event is handled. An error it answers stops the program.
#pragma once

#include "shell/shell.hpp"

namespace vandrelix::desktop {

shell::ShellResult<void> setup_desktop_app(shell::Shell& shell);

}  // namespace vandrelix::desktop
