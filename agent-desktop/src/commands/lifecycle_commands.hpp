// The console's instance commands: create, rename, start, stop, restart, delete, open and the
// retry of the runtime initialisation. Each runs the agent core's operation, which takes the
// instance locks itself, and adds the desktop side: the instance's session window is closed
// before a stop, restart or delete asks for any lock (so it goes at once even while another
// operation holds them), and retitled after a rename.
#pragma once

#include "commands/dispatcher.hpp"
#include "desktop/desktop_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vandrelix::commands {

// The rows of the eight commands, for the program's table.
std::vector<CommandRow> lifecycle_commands();

using StatePtr = std::shared_ptr<desktop::DesktopState>;

// A missing, null or blank name names the instance after its id.
CommandResult create_runtime_instance(StatePtr state, std::optional<std::string> display_name);
CommandResult rename_runtime_instance(shell::Shell& shell, StatePtr state, std::string instance_id,
                                      std::string display_name);
// Answers once the runtime is ready, whether or not it was running already.
CommandResult start_runtime_instance(StatePtr state, std::string instance_id);
CommandResult stop_runtime_instance(shell::Shell& shell, StatePtr state, std::string instance_id);
CommandResult restart_runtime_instance(shell::Shell& shell, StatePtr state, std::string instance_id);
CommandResult delete_runtime_instance(shell::Shell& shell, StatePtr state, std::string instance_id);
CommandResult open_runtime_instance(shell::Shell& shell, StatePtr state, std::string instance_id);
CommandResult retry_runtime_initialization(StatePtr state);

}  // namespace vandrelix::commands
