// A loopback stand-in for a runtime's action endpoint and health probe: it answers with a scripted
// status and body and keeps what it received. An answer can also break off after its head: cut
// short inside the body, or stalled until the stand-in goes away.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vandrelix::testing {

class ScriptedRuntime {
 public:
  // On an ephemeral port, or on the one given; `body` is the answer from the first request on
  // (a caller that is probed as soon as it listens cannot set it in time afterwards).
  explicit ScriptedRuntime(std::uint16_t port = 0, std::string body = {}) : body_(std::move(body)) {
    server_.Post("/api/actions/execute", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(req.body);
      tokens_.push_back(req.get_header_value("x-vandrelix-agent-token"));
      content_types_.push_back(req.get_header_value("content-type"));
      respond(res);
    });
    server_.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      tokens_.push_back(req.get_header_value("x-vandrelix-agent-token"));
      if (stall_) {
        respond(res);
      } else {
        res.status = status_;
      }
    });
    // SO_REUSEADDR, not the library's SO_REUSEPORT: a given port that an earlier listener left
    // with connections in TIME_WAIT can be bound again, and one that is listened on cannot.
    server_.set_socket_options([](int socket) {
      int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (port == 0) {
      port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    if (port_ == 0) return;  // port() tells the test
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ScriptedRuntime() {
    released_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    cut_after_.reset();
    stall_ = false;
  }
  // The head announces the whole body; the connection closes after `sent` bytes of it.
  void answer_cut_short(int status, std::string body, std::size_t sent) {
    answer(status, std::move(body));
    std::lock_guard lock(mutex_);
    cut_after_ = sent;
  }
  // The head, then nothing until the stand-in goes away (the probe gets this too).
  void answer_then_stall(int status, std::string body) {
    answer(status, std::move(body));
    std::lock_guard lock(mutex_);
    stall_ = true;
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
  }
  std::vector<std::string> content_types() const {
    std::lock_guard lock(mutex_);
    return content_types_;
  }

 private:
  // Called with the lock held.
  void respond(httplib::Response& res) {
    res.status = status_;
    if (!cut_after_ && !stall_) {
      res.set_content(body_, "application/json");
      return;
    }
    std::string sent = body_.substr(0, cut_after_.value_or(0));
    bool stall = stall_;
    res.set_content_provider(body_.size(), "application/json",
                             [this, sent, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0 && !sent.empty()) sink.write(sent.data(), sent.size());
                               while (stall && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               return false;
                             });
  }

  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::optional<std::size_t> cut_after_;
  bool stall_ = false;
  std::vector<std::string> bodies_, tokens_, content_types_;
};

}  // namespace vandrelix::testing
