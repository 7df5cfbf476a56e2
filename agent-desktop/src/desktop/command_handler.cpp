#include "desktop/command_handler.hpp"

namespace vandrelix::desktop {

void register_command_handler(shell::ShellHandlers& handlers) {
  handlers.commands = [](shell::Shell&, shell::CommandCall&) { return false; };
}

}  // namespace vandrelix::desktop
