// The setup handler: runs once, on the shell's thread, when the event loop becomes ready and
// before any other event is handled. It builds the main window, checks the application icon,
// pins the stored language to Vietnamese, builds the tray (from the shell's managed TrayHost)
// and starts the start-up task. An error it answers stops the program.
#pragma once

#include "shell/shell.hpp"

#include <string_view>

namespace vandrelix::desktop {

inline constexpr std::string_view missing_icon_message = "Vandrelix desktop icon must be configured";

shell::ShellResult<void> setup_desktop_app(shell::Shell& shell);

}  // namespace vandrelix::desktop
