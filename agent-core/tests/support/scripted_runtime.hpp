// A loopback stand-in for a runtime's action endpoint and health probe: it answers with a scripted
// status and body and keeps what it received.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vandrelix::testing {

class ScriptedRuntime {
 public:
  ScriptedRuntime() {
    server_.Post("/api/actions/execute", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(req.body);
      tokens_.push_back(req.get_header_value("x-vandrelix-agent-token"));
      content_types_.push_back(req.get_header_value("content-type"));
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      tokens_.push_back(req.get_header_value("x-vandrelix-agent-token"));
      res.status = status_;
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ScriptedRuntime() {
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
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
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> bodies_, tokens_, content_types_;
};

}  // namespace vandrelix::testing
