/*
 * Builds the command dispatcher once; the handler shares its ownership, so the dispatcher lives as
 * long as any copy of that handler.
 */
#include "desktop/command_handler.hpp"

#include "commands/command_table.hpp"

namespace vandrelix::desktop {

void register_command_handler(shell::ShellHandlers& handlers) {
  auto dispatcher = std::make_shared<const commands::CommandDispatcher>(commands::program_commands());
  handlers.commands = [dispatcher](shell::Shell& shell, shell::CommandCall& call) {
    return dispatcher->dispatch_command(shell, call);
  };
}

}  // namespace vandrelix::desktop
