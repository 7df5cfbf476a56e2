/*
 * Finds the table row for a call by its name, runs it inline or on the managed task runner, and
 * turns the outcome into a resolve or a reject. Both routes meet in run_command, whose invoke step
 * pulls the arguments through the readers in the lower half and gets its text from write_answer. A
 * reader looks its key up in the call's JSON, checks the type and hands back either a copied value
 * or a finished refusal text, which becomes the rejection unchanged.
 */
#include "commands/dispatcher.hpp"

#include "desktop/tasks.hpp"
#include "support/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace vandrelix::commands {

bool CommandDispatcher::dispatch_command(shell::Shell& shell, shell::CommandCall& call) const {
  // Until a row is found the call is neither answered nor moved from, so a false return leaves it
  // whole for the shell.
  auto row = std::ranges::find(rows_, std::string_view(call.name), &CommandRow::name);
  if (row == rows_.end()) return false;
  if (row->run == Runs::sync) {
    run_command(*row, shell, call);
    return true;
  }
  // The task owns the call; the dispatcher keeps a share only to answer it if the task never starts.
  auto moved = std::make_shared<shell::CommandCall>(std::move(call));
  // Becomes true only after spawn has returned. A missing runner and a failed thread start both
  // leave it false, and from the moment it is true the answer belongs to the task alone.
  bool started = false;
  if (auto tasks = shell.state<desktop::TaskRunner>()) {
    try {
      // The row goes with the task by copy: a task borrows only the shell.
      tasks->spawn([row = *row, &shell, moved] { run_command(row, shell, *moved); });
      started = true;
    } catch (const std::system_error&) {
      // No thread could be made: the call is answered below.
    }
  }
  // The name has to come from the shared copy, because the caller's call was moved from above.
  if (!started) moved->responder.reject(fmt::format("Command {} could not be started", moved->name));
  return true;
}

// Answering happens after the try block, on purpose outside it: an exception out of resolve or
// reject is not caught here and so cannot lead to a second answer for the same call.
void run_command(const CommandRow& row, shell::Shell& shell, shell::CommandCall& call) {
  CommandAnswer answer;
  try {
    answer = row.invoke(CallView{shell, call});
  } catch (const std::exception& error) {
    // The exception's message stays in the diagnostics; the page receives only the general error
    // text.
    support::diagnostic(fmt::format("Command {} failed unexpectedly: {}", call.name, error.what()));
    answer = {false, support::make_agent_error("agent.operation.failed").text()};
  } catch (...) {
    support::diagnostic(fmt::format("Command {} failed unexpectedly", call.name));
    answer = {false, support::make_agent_error("agent.operation.failed").text()};
  }
  if (answer.ok) {
    call.responder.resolve(std::move(answer.text));
  } else {
    call.responder.reject(std::move(answer.text));
  }
}

namespace {

// Serialising can fail too, and then the writer's error text rejects the call in place of a
// result.
CommandAnswer write_json(const nlohmann::ordered_json& value) {
  auto text = shell::compact_json(value);
  if (!text) return {false, std::move(text.error())};
  return {true, std::move(*text)};
}

}  // namespace

CommandAnswer write_answer(const CommandResult& result) {
  if (!result) return {false, result.error().text()};
  return write_json(*result);
}

// The error here is already the text for the page, whereas the overload above has to ask its
// AgentError for one.
CommandAnswer write_answer(const TextCommandResult& result) {
  if (!result) return {false, result.error()};
  return write_json(*result);
}

std::string argument_refusal(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// ---- named argument readers ----

namespace arg {
namespace {

using support::Json;

// Arguments that are not a JSON object count as having no keys: optional readers then give none
// and required ones report a missing key. The pointer leads into the call's own arguments and is
// valid only while they live unchanged.
const Json* member(const CallView& view, std::string_view key) {
  const Json& args = view.call.args;
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Names the JSON type, not the value: 5 where a text is wanted gives "invalid type: number,
// expected a string".
std::string mismatch(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

std::unexpected<std::string> refuse(const CallView& view, std::string_view key, std::string_view detail) {
  return std::unexpected(argument_refusal(key, view.call.name, detail));
}

}  // namespace

// A key that is present with null passes here, since only absence is refused; Text::read then
// rejects it as "invalid type: null, expected a string".
ReadResult<std::reference_wrapper<const Json>> required_member(const CallView& view, std::string_view key) {
  const Json* value = member(view, key);
  if (!value) return refuse(view, key, fmt::format("command {} missing required key {}", view.call.name, key));
  return std::cref(*value);
}

ReadResult<std::string> Text::read(const CallView& view) const {
  auto value = required_member(view, key);
  if (!value) return std::unexpected(value.error());
  if (!value->get().is_string()) return refuse(view, key, mismatch(*value, "a string"));
  return value->get().get<std::string>();
}

ReadResult<std::optional<std::string>> OptionalText::read(const CallView& view) const {
  const Json* value = member(view, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return refuse(view, key, mismatch(*value, "a string"));
  return value->get<std::string>();
}

ReadResult<std::optional<bool>> OptionalBool::read(const CallView& view) const {
  const Json* value = member(view, key);
  if (!value || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return refuse(view, key, mismatch(*value, "a boolean"));
  return value->get<bool>();
}

// An empty array reads as a present, empty list, which stays distinct from none for a missing or
// null key.
ReadResult<std::optional<std::vector<std::string>>> OptionalTexts::read(const CallView& view) const {
  const Json* value = member(view, key);
  if (!value || value->is_null()) return std::optional<std::vector<std::string>>();
  if (!value->is_array()) return refuse(view, key, mismatch(*value, "a sequence of strings"));
  std::vector<std::string> texts;
  for (const Json& item : *value) {
    // One item of the wrong type refuses the whole list; the text names that item's type but not
    // its position.
    if (!item.is_string()) return refuse(view, key, mismatch(item, "a string"));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace arg

}  // namespace vandrelix::commands
