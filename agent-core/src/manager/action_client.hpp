// The agent's two requests to a runtime's loopback port: the action call, by which a running
// runtime is asked to do one named thing, and the readiness probe. One client serves every
// loopback call: never through a proxy, never following a redirect, 3 s to connect, 12 s for a
// whole request.
//
// The access token goes only to a listener that belongs to this user: before a request is sent,
// the kernel's TCP table must show every listening socket that can take a connection to
// 127.0.0.1 at that port as owned by our user id. Otherwise the call counts as no answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "manager/runtime_contract.hpp"
#include "support/agent_error.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::manager {

using support::Json;

class LoopbackClient {
 public:
  struct Settings {
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds request_timeout{12000};
    // The user whose listeners may receive the token; our own when not set (a test seam).
    std::optional<uid_t> listener_owner;
  };

  explicit LoopbackClient(std::string access_token) : LoopbackClient(std::move(access_token), Settings{}) {}
  LoopbackClient(std::string access_token, Settings settings);

  struct Response {
    long status = 0;
    std::string body;
  };

  // POST of a JSON body to http://127.0.0.1:{port}{path}; the error is the client's description.
  std::expected<Response, std::string> post_json(std::uint16_t port, std::string_view path, const std::string& body) const;
  // GET without reading the body; gives the status. A stop request ends a request in flight.
  std::expected<long, std::string> get_status(std::uint16_t port, std::string_view path,
                                              std::stop_token stop = {}) const;

 private:
  std::expected<Response, std::string> send(std::uint16_t port, std::string_view path, const std::string* body,
                                            std::stop_token stop) const;

  std::string token_;
  Settings settings_;
};

// The token travels as a header value: only plain printable ASCII can do so safely.
bool is_valid_token_header_value(std::string_view token);

// Whether every listener on 127.0.0.1 (or a wildcard address) at the port belongs to `owner`,
// read from /proc/net/tcp and /proc/net/tcp6. No listener at all gives false.
bool loopback_listener_owned_by(std::uint16_t port, uid_t owner);

// The action body: {"action":...,"data":...,"request_id":"agent-{action}-{unix ms}"}, compact.
std::string runtime_action_body(std::string_view action, const Json& payload, std::uint64_t now_ms);

// Asks the runtime at `port` to run `action`. Gives the answer's `data` (an empty object when it
// has none), the runtime's own error text, or the AgentError of one of the two keys.
support::TextResult<Json> post_runtime_action(const LoopbackClient& client, std::uint16_t port, std::string_view action,
                                              Json payload, std::string_view no_answer_key,
                                              std::string_view bad_answer_key);

// GET /health: any 2xx means ready; every other outcome means not yet.
bool probe_runtime_ready(const LoopbackClient& client, std::uint16_t port, std::stop_token stop = {});

}  // namespace vandrelix::manager
