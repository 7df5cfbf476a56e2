// The stand-in update server's package route, for tests that need byte-exact faults: a small
// socket server on an ephemeral port of 127.0.0.1 (and the same port of ::1 when asked), speaking
// just enough HTTP/1.1 to answer each GET with the next scripted answer. An answer can break the
// connection before or inside the body, ignore or honour a Range request, carry a Content-Range of
// the test's choosing, send no length, or stall. Every request is logged. An HTTP library would
// answer ranges and lengths by itself and could not fake these faults.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vandrelix::testing {

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // extra header lines, as given
  std::string body;
  // Content-Length of the body that would be sent (after range honouring); none: no length is
  // sent and the body ends when the connection closes.
  bool announce_length = true;
  std::optional<std::string> content_range;
  // A "Range: bytes=N-" request is answered 206 with the body from N and a matching Content-Range
  // (unless content_range is given); otherwise Range is ignored.
  bool honour_range = false;
  bool close_without_answer = false;       // the request is read, then the connection closed
  std::optional<std::size_t> close_after;  // bytes of the body sent before the connection is closed
  // After the bytes that are sent, wait this long (the server's stop ends it early) before closing.
  std::optional<std::chrono::milliseconds> stall;

  static ScriptedAnswer whole(std::string body, int status = 200);
  static ScriptedAnswer broken_connection();
};

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  bool ipv6 = false;                                          // came in over ::1
  bool signature_ok = false;  // _t and _s were right (always false without a secret)
  // The value of the first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

class ScriptedPackageServer {
 public:
  // With a signing secret, a request whose _t/_s do not sign its path gets 403 and uses no answer.
  explicit ScriptedPackageServer(std::optional<std::string> signing_secret = std::nullopt, bool listen_ipv6 = false);
  ~ScriptedPackageServer();
  ScriptedPackageServer(const ScriptedPackageServer&) = delete;
  ScriptedPackageServer& operator=(const ScriptedPackageServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool listens_ipv6() const { return ipv6_fd_ >= 0; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

  // Answers for the next requests, in order.
  void push(ScriptedAnswer answer);
  // The answer once the pushed ones are used up (at first a 404).
  void set_fallback(ScriptedAnswer answer);

  std::vector<SeenRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd, bool ipv6);
  std::shared_ptr<const ScriptedAnswer> next_answer();

  std::optional<std::string> secret_;
  int ipv4_fd_ = -1;
  int ipv6_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const ScriptedAnswer>> script_;
  std::shared_ptr<const ScriptedAnswer> fallback_;
  std::vector<SeenRequest> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace vandrelix::testing
