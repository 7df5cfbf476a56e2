// The one error value that leaves the agent core, the update service and the commands: the text
// "zarn-msg:" followed by compact JSON naming a translation key and at most one named parameter.
// Details of a failure never go into it; they go to the diagnostic line (diagnostics.hpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vandrelix::support {

inline constexpr std::string_view agent_error_prefix = "zarn-msg:";

class AgentError {
 public:
  // The text form, as handed to the console.
  const std::string& text() const { return text_; }
  // The translation key, read back from the text.
  std::string key() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;

 private:
  friend AgentError make_agent_error(std::string_view, std::optional<std::pair<std::string_view, std::string_view>>);
  explicit AgentError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

template <class T>
using AgentResult = std::expected<T, AgentError>;

// An error for the console that need not be ours: an AgentError's text, or a runtime's own error
// text passed on unchanged.
using ErrorText = std::string;

template <class T>
using TextResult = std::expected<T, ErrorText>;

struct AgentParam {
  std::string_view name;
  std::string_view value;
};

AgentError make_agent_error(std::string_view key,
                            std::optional<std::pair<std::string_view, std::string_view>> param = std::nullopt);

inline AgentError make_agent_error(std::string_view key, AgentParam param) {
  return make_agent_error(key, std::pair{param.name, param.value});
}

inline std::unexpected<AgentError> agent_failure(std::string_view key) {
  return std::unexpected(make_agent_error(key));
}

// "agent.instance.notFound" is the only key with a parameter: the id that was looked for.
AgentError instance_not_found(std::string_view instance_id);

// Writes "[Vandrelix] network operation failed ({key}): {error}" and gives the key's error.
AgentError log_network_failure(std::string_view key, std::string_view error_display);

// The failure of building the instance manager, carried to the start-up's stop message.
struct RuntimeInstancesError {
  AgentError error;
  // RuntimeInstancesError("zarn-msg:{\"key\":...}")
  std::string diagnostic_form() const;
};

// The failure of building the network manager.
struct NetworkError {
  AgentError message;
  // NetworkError { message: "zarn-msg:{\"key\":...}" }
  std::string diagnostic_form() const;
};

}  // namespace vandrelix::support
