/*
 * Builds the table rows for the instance lifecycle and holds the handlers they run. A row's
 * readers turn the call into a shell, the shared state and texts; the handler does its window work
 * around one manager or desktop operation, and view_answer or null_answer converts the outcome.
 * The handlers take the state as a shared pointer by value, which keeps it alive for as long as
 * the operation runs on its task.
 */
#include "commands/lifecycle_commands.hpp"

#include "desktop/session_windows.hpp"
#include "desktop/startup_task.hpp"
#include "desktop/window_helpers.hpp"
#include "manager/startup_sequence.hpp"
#include "manager/supervision.hpp"

namespace vandrelix::commands {

namespace {

using nlohmann::ordered_json;

// Passes the AgentError on untouched, so the page sees the text of the operation that failed.
CommandResult view_answer(const manager::AgentResult<manager::RuntimeInstanceView>& view) {
  if (!view) return std::unexpected(view.error());
  return manager::instance_view_json(*view);
}

// For operations that leave nothing to show: success resolves the call with JSON null.
CommandResult null_answer(const support::AgentResult<void>& done) {
  if (!done) return std::unexpected(done.error());
  return ordered_json(nullptr);
}

}  // namespace

// Readers must stand in the order of the handler's parameters, as their values are passed by
// position. A wrong type fails to compile, but in the rename row the id and the name are both
// texts, and swapping them would go unnoticed.
std::vector<CommandRow> lifecycle_commands() {
  using State = arg::State<desktop::DesktopState>;
  // The reader holds only a view of its key, so the key must outlive the rows; a string literal
  // does.
  const arg::Text id{"instanceId"};
  std::vector<CommandRow> rows;
  // The name is optional here, while the rename row below uses a required text and refuses a
  // missing or null one.
  rows.push_back(command("create_runtime_instance", Runs::task, create_runtime_instance, State{},
                         arg::OptionalText{"displayName"}));
  rows.push_back(command("rename_runtime_instance", Runs::task, rename_runtime_instance, arg::App{}, State{}, id,
                         arg::Text{"displayName"}));
  rows.push_back(command("start_runtime_instance", Runs::task, start_runtime_instance, State{}, id));
  rows.push_back(command("stop_runtime_instance", Runs::task, stop_runtime_instance, arg::App{}, State{}, id));
  rows.push_back(command("restart_runtime_instance", Runs::task, restart_runtime_instance, arg::App{}, State{}, id));
  rows.push_back(command("delete_runtime_instance", Runs::task, delete_runtime_instance, arg::App{}, State{}, id));
  rows.push_back(command("open_runtime_instance", Runs::task, open_runtime_instance, arg::App{}, State{}, id));
  rows.push_back(command("retry_runtime_initialization", Runs::task, retry_runtime_initialization, State{}));
  return rows;
}

CommandResult create_runtime_instance(StatePtr state, std::optional<std::string> display_name) {
  return view_answer(state->instance_manager->allocate_instance(display_name));
}

CommandResult rename_runtime_instance(shell::Shell& shell, StatePtr state, std::string instance_id,
                                      std::string display_name) {
  auto view = state->instance_manager->rename_instance(instance_id, display_name);
  // The window is retitled only after the rename succeeded, and from the name in the returned
  // view, which need not equal the requested text. An instance without an open window is skipped,
  // and a failed retitle is ignored because the rename itself already stands.
  if (view) {
    std::string label = desktop::runtime_window_label(instance_id);
    if (shell.has_window(label)) (void)shell.set_title(label, desktop::session_window_title(view->display_name));
  }
  return view_answer(view);
}

CommandResult start_runtime_instance(StatePtr state, std::string instance_id) {
  return view_answer(manager::start_instance(*state->instance_manager, instance_id, *state->network_manager));
}

CommandResult stop_runtime_instance(shell::Shell& shell, StatePtr state, std::string instance_id) {
  // The close is not undone: if the stop then fails, the page gets the error and the window
  // remains closed.
  desktop::close_runtime_window(shell, instance_id);
  return view_answer(manager::stop_instance(*state->instance_manager, instance_id));
}

// Only the runtime is started again here; the session window closed first is not reopened by this
// command.
CommandResult restart_runtime_instance(shell::Shell& shell, StatePtr state, std::string instance_id) {
  desktop::close_runtime_window(shell, instance_id);
  return view_answer(manager::restart_instance(*state->instance_manager, instance_id, *state->network_manager));
}

CommandResult delete_runtime_instance(shell::Shell& shell, StatePtr state, std::string instance_id) {
  desktop::close_runtime_window(shell, instance_id);
  // The instance is gone after a success, so there is no view to answer with.
  return null_answer(state->instance_manager->delete_instance(instance_id));
}

CommandResult open_runtime_instance(shell::Shell& shell, StatePtr state, std::string instance_id) {
  return null_answer(desktop::open_runtime_instance(shell, *state, instance_id));
}

// Runs the initialisation on this command's own task, and the call is answered when it returns.
CommandResult retry_runtime_initialization(StatePtr state) {
  return null_answer(desktop::run_runtime_initialization(*state));
}

}  // namespace vandrelix::commands
