// The agent's two requests to a runtime's loopback port: the action call, by which a running
// runtime is asked to do one named thing, and the readiness probe. One client serves every
// loopback call: never through a proxy, never following a redirect, 3 s to connect, 12 s for a
// whole request.
//
// The access token goes only to a listener that belongs to this user: before a request is sent on
// a new connection, the kernel must show every listening socket that can take a connection to
// 127.0.0.1 at that port as owned by our user id. Otherwise the call counts as no answer.
//
// Each call has a connection of its own, unless the caller holds the port's connections: then a
// call that was answered whole leaves its connection open for the next call to that port, which
// needs neither a connect nor a new listener check (the connection still leads to the socket that
// listener accepted it on). A kept connection that the runtime has closed is replaced by a new
// one, checked like any other, and a request that such a connection dropped before any answer
// is sent once more on the new one.
//
// A runtime's answer is read with the strict JSON reader (its depth cap included) and only up to
// max_runtime_answer_size bytes; a transfer that breaks once the status line has arrived is a bad
// answer, not a missing one.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "manager/runtime_contract.hpp"
#include "support/agent_error.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::manager {

using support::Json;

// The longest runtime answer read: a longer one is a bad answer.
inline constexpr std::size_t max_runtime_answer_size = 8 * 1024 * 1024;

class LoopbackClient {
  struct Connections;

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

  struct Failure {
    std::string message;  // the client's description
    // A listener of the user took the connection and the request went out.
    bool reached_listener = false;
    // The status line had arrived: the runtime answered, and its answer broke.
    bool answered = false;
  };

  // POST of a JSON body to http://127.0.0.1:{port}{path}; the body read up to
  // max_runtime_answer_size bytes.
  std::expected<Response, Failure> post_json(std::uint16_t port, std::string_view path, const std::string& body) const;
  // GET that ends at the status line and gives its status; neither the rest of the head nor the
  // body is waited for. A stop request ends a request in flight.
  std::expected<long, Failure> get_status(std::uint16_t port, std::string_view path, std::stop_token stop = {}) const;

  // Whether a listener of the user the token may go to serves the port now.
  bool owns_listener(std::uint16_t port) const;

  // While it lives, calls to its port keep their connection for the next call. Its end closes
  // what was kept, so no idle connection outlives the calls that wanted one.
  class ConnectionHold {
   public:
    ~ConnectionHold();
    ConnectionHold(ConnectionHold&& other) noexcept = default;
    ConnectionHold& operator=(ConnectionHold&&) = delete;

   private:
    friend class LoopbackClient;
    ConnectionHold(std::shared_ptr<Connections> connections, std::uint16_t port);
    std::shared_ptr<Connections> connections_;
    std::uint16_t port_;
  };
  [[nodiscard]] ConnectionHold hold_connections(std::uint16_t port) const;

 private:
  enum class Reading { whole_answer, status_line };
  std::expected<Response, Failure> send(std::uint16_t port, std::string_view path, const std::string* body,
                                        Reading reading, std::stop_token stop) const;
  uid_t listener_owner() const;

  std::string token_;
  Settings settings_;
  std::shared_ptr<Connections> connections_;
};

// The token travels as a header value: only plain printable ASCII can do so safely.
bool is_valid_token_header_value(std::string_view token);

// A listening TCP socket as the kernel reports it.
struct TcpListener {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
  std::uint16_t port = 0;
  uid_t uid = 0;
  // An IPv6 socket that takes no IPv4 connection, its wildcard included. Only the socket
  // diagnostics tell; a listener read from /proc counts as dual-stack.
  bool v6_only = false;
};

// The listening TCP sockets at the port, asked of the kernel's socket diagnostics (netlink);
// nothing when that interface cannot be used.
std::optional<std::vector<TcpListener>> sock_diag_listeners(std::uint16_t port);
// The same read from /proc/net/tcp and /proc/net/tcp6, which costs a walk of the whole table.
std::vector<TcpListener> proc_net_listeners(std::uint16_t port);

// Whether every listener that takes connections to 127.0.0.1 at the port (one on 127.0.0.1 or
// ::ffff:127.0.0.1, or a wildcard one; never an IPv6-only socket) belongs to `owner`, from the
// socket diagnostics, or /proc when they cannot be asked. No such listener at all gives false.
bool loopback_listener_owned_by(std::uint16_t port, uid_t owner);

// The action body: {"action":...,"data":...,"request_id":"agent-{action}-{unix ms}"}, compact.
std::string runtime_action_body(std::string_view action, const Json& payload, std::uint64_t now_ms);

// Asks the runtime at `port` to run `action`. Gives the answer's `data` (an empty object when it
// has none), the runtime's own error text, or the AgentError of one of the two keys.
support::TextResult<Json> post_runtime_action(const LoopbackClient& client, std::uint16_t port, std::string_view action,
                                              Json payload, std::string_view no_answer_key,
                                              std::string_view bad_answer_key);

enum class Readiness {
  ready,          // a 2xx status
  not_ready,      // a listener of ours took the probe and did not answer 2xx
  not_listening,  // no listener of ours took it
};

// GET /health: any 2xx means ready; every other outcome means not yet, and tells whether a
// listener of ours was there to take the probe.
Readiness probe_runtime_readiness(const LoopbackClient& client, std::uint16_t port, std::stop_token stop = {});

}  // namespace vandrelix::manager
