/*
 * Builds the prefixed JSON text that makes up an AgentError, reads the key back from it, and
 * renders two wrapper errors for diagnostics. The text is the error's only state, so key() parses
 * what make_agent_error wrote. The cause of a network failure goes to the diagnostic line, and
 * only the key is returned.
 */
#include "support/agent_error.hpp"

#include <nlohmann/json.hpp>

#include "support/diagnostics.hpp"

namespace vandrelix::support {

// For the instance id "a1", instance_not_found gets
// zarn-msg:{"key":"agent.instance.notFound","params":{"name":"a1"}}. Without a parameter there is
// no "params" member at all.
AgentError make_agent_error(std::string_view key,
                            std::optional<std::pair<std::string_view, std::string_view>> param) {
  // nlohmann::json keeps members in byte order of their names, which the payload requires.
  nlohmann::json payload = {{"key", std::string(key)}};
  if (param) {
    payload["params"] = {{std::string(param->first), std::string(param->second)}};
  }
  // An indent of -1 gives one compact line. Invalid UTF-8 in a parameter is replaced, where the
  // default handler would throw.
  return AgentError(std::string(agent_error_prefix) +
                    payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string AgentError::key() const {
  auto payload = nlohmann::json::parse(std::string_view(text_).substr(agent_error_prefix.size()),
                                       nullptr, /*allow_exceptions=*/false);
  // A text that does not parse gives a discarded value, which is no object, so it ends in the
  // empty key too.
  if (!payload.is_object() || !payload.contains("key") || !payload["key"].is_string()) return {};
  return payload["key"].get<std::string>();
}

AgentError instance_not_found(std::string_view instance_id) {
  return make_agent_error("agent.instance.notFound", AgentParam{"name", instance_id});
}

AgentError log_network_failure(std::string_view key, std::string_view error_display) {
  diagnostic(fmt::format("[Vandrelix] network operation failed ({}): {}", key, error_display));
  return make_agent_error(key);
}

namespace {

// Puts a backslash before quotes and backslashes only, so {"key" becomes {\"key\"; control
// characters pass unchanged.
std::string quoted_for_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string RuntimeInstancesError::diagnostic_form() const {
  return "RuntimeInstancesError(" + quoted_for_debug(error.text()) + ")";
}

std::string NetworkError::diagnostic_form() const {
  return "NetworkError { message: " + quoted_for_debug(message.text()) + " }";
}

}  // namespace vandrelix::support
