// The command dispatcher: the one command handler the shell calls for every admitted page call.
// Commands are rows of a table, each naming the command, how it runs (on the shell's thread before
// the handler returns, or as a task of its own), the arguments it reads in their order, and its
// handler. A name without a row is not handled, so the page gets "Command {name} not found".
//
// A row's readers run in the row's order and the first that cannot read ends the call with the
// shell's argument refusal; the handler then answers a result, written as compact JSON, or an
// AgentError, whose text rejects the call. Every call is answered exactly once: a handler that
// throws and a task that cannot start are answered too.
#pragma once

#include "shell/shell.hpp"
#include "support/agent_error.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vandrelix::commands {

// Fields in the order the result's type lists them.
using CommandResult = support::AgentResult<nlohmann::ordered_json>;

enum class Runs { sync, task };

// What a reader may look at: the shell the call came through and the call itself.
struct CallView {
  shell::Shell& shell;
  const shell::CommandCall& call;
};

// A reader's failure is the whole text the page receives.
template <class T>
using ReadResult = std::expected<T, std::string>;

// "invalid args `{key}` for command `{name}`: {detail}"
std::string argument_refusal(std::string_view key, std::string_view command, std::string_view detail);

// How a row's argument is named in the table: its key ("instanceId", or the shell-supplied
// "app", "state", "window") and its kind ("text", "optional text", ...).
struct ArgumentInfo {
  std::string_view key;
  std::string_view kind;
  friend bool operator==(const ArgumentInfo&, const ArgumentInfo&) = default;
};

// A reader is any type with a `value_type`, an `info()` naming it, and
// `read(const CallView&) -> ReadResult<value_type>`; commands with arguments of their own kind
// (network settings, update kinds) bring their reader with them.
namespace arg {

// The shell-supplied values; the page has no say in them.
struct App {
  using value_type = std::reference_wrapper<shell::Shell>;
  ArgumentInfo info() const { return {"app", "application handle"}; }
  ReadResult<value_type> read(const CallView& view) const { return std::ref(view.shell); }
};

// The state the shell manages for the whole run, found by its type.
template <class T>
struct State {
  using value_type = std::shared_ptr<T>;
  ArgumentInfo info() const { return {"state", "application state"}; }
  ReadResult<value_type> read(const CallView& view) const {
    if (auto state = view.shell.template state<T>()) return state;
    return std::unexpected(argument_refusal("state", view.call.name, "the application state is not managed"));
  }
};

// The calling window's label.
struct Window {
  using value_type = std::string;
  ArgumentInfo info() const { return {"window", "calling window"}; }
  ReadResult<value_type> read(const CallView& view) const { return view.call.window_label; }
};

// Named values, looked up under their exact key. A required one must be present and of its type
// (null included); an optional one reads as none when missing or null.
struct Text {
  std::string_view key;
  using value_type = std::string;
  ArgumentInfo info() const { return {key, "text"}; }
  ReadResult<value_type> read(const CallView& view) const;
};
struct OptionalText {
  std::string_view key;
  using value_type = std::optional<std::string>;
  ArgumentInfo info() const { return {key, "optional text"}; }
  ReadResult<value_type> read(const CallView& view) const;
};
struct OptionalBool {
  std::string_view key;
  using value_type = std::optional<bool>;
  ArgumentInfo info() const { return {key, "optional bool"}; }
  ReadResult<value_type> read(const CallView& view) const;
};
struct OptionalTexts {
  std::string_view key;
  using value_type = std::optional<std::vector<std::string>>;
  ArgumentInfo info() const { return {key, "optional list of texts"}; }
  ReadResult<value_type> read(const CallView& view) const;
};

}  // namespace arg

// What a call comes to: the JSON text that resolves it, or the text that rejects it.
struct CommandAnswer {
  bool ok = false;
  std::string text;
  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

struct CommandRow {
  std::string_view name;
  Runs run = Runs::task;
  std::vector<ArgumentInfo> arguments;
  // Reads the arguments, runs the handler and writes its answer; may throw what the handler throws.
  std::function<CommandAnswer(const CallView&)> invoke;
};

// Writes a handler's outcome: compact JSON, or the AgentError's text, or the writer's error text.
CommandAnswer write_answer(const CommandResult& result);

// A row whose handler takes the readers' values in their order.
template <class Handler, class... Readers>
CommandRow command(std::string_view name, Runs run, Handler handler, Readers... readers) {
  return CommandRow{
      name, run, {readers.info()...},
      [handler = std::move(handler), readers = std::make_tuple(std::move(readers)...)](const CallView& view) {
        std::tuple<std::optional<typename Readers::value_type>...> values;
        std::string refusal;
        // The && fold reads in order and stops at the first reader that fails.
        bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
          return ([&] {
            auto value = std::get<I>(readers).read(view);
            if (!value) {
              refusal = std::move(value.error());
              return false;
            }
            std::get<I>(values).emplace(std::move(*value));
            return true;
          }() && ...);
        }(std::index_sequence_for<Readers...>{});
        if (!read) return CommandAnswer{false, std::move(refusal)};
        return write_answer(std::apply([&](auto&... value) { return handler(std::move(*value)...); }, values));
      }};
}

class CommandDispatcher {
 public:
  explicit CommandDispatcher(std::vector<CommandRow> rows) : rows_(std::move(rows)) {}

  // The shell's command handler: false for a name that has no row (compared byte for byte);
  // true once a sync command has been answered or a task command's task has been started on the
  // shell's managed desktop::TaskRunner (without one, the call is rejected).
  bool dispatch_command(shell::Shell& shell, shell::CommandCall& call) const;

  shell::CommandHandler handler() const {
    return [this](shell::Shell& shell, shell::CommandCall& call) { return dispatch_command(shell, call); };
  }

  std::span<const CommandRow> rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
};

// Runs the row on the call and answers it; a throwing handler is answered with
// "agent.operation.failed", its message going to the diagnostic line.
void run_command(const CommandRow& row, shell::Shell& shell, shell::CommandCall& call);

}  // namespace vandrelix::commands
