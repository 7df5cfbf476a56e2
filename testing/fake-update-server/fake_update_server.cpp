/*
 * Runs an HTTP server on its own thread and answers GET requests for the version summary when
 * their signature is right. The constructor registers one handler for all GET paths, binds a port,
 * starts the thread and waits for the loop; the destructor stops the loop and joins. The handler
 * checks _t and _s, picks the status and adds a record. It runs on the server's threads while the
 * test calls set_summary() and requests(), so the scripted answer and the records are shared under
 * mutex_.
 */
#include "fake_update_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>

namespace vandrelix::testing {

namespace {

constexpr const char* summary_route = "/download/vandrelix/vandrelix_version_summary_1.json";

// The server's own parse of a raw query: the two values are digits and hex, so no decoding.
std::map<std::string, std::string> split_query(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // An empty query gives no entries, but a trailing '&' gives one with an empty name: for "a=1&"
  // the last round starts at the end of the text.
  while (start <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    std::size_t eq = pair.find('=');
    // emplace keeps the first value of a repeated name. A name without '=' gets an empty value.
    out.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The signed message is the path, a colon and the time text, with the prefix counted as part of
// the path.
std::string FakeUpdateServer::expected_signature(const std::string& secret, const std::string& path,
                                                 const std::string& t) {
  std::string message = path + ":" + t;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  std::string hex;
  char digits[3];
  // Only the first 8 of the 32 digest bytes are used, so a signature has 16 hex characters.
  for (unsigned int i = 0; i < 8; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", mac[i]);
    hex += digits;
  }
  return hex;
}

FakeUpdateServer::FakeUpdateServer(std::string signing_secret, std::string path_prefix)
    : secret_(std::move(signing_secret)), prefix_(std::move(path_prefix)), server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.target = req.target;
    auto question = req.target.find('?');
    record.path = req.target.substr(0, question);
    record.query = question == std::string::npos ? std::map<std::string, std::string>{}
                                                 : split_query(req.target.substr(question + 1));
    for (const auto& [name, value] : req.headers) record.headers.emplace(name, value);
    record.version = req.version;
    record.remote_port = req.remote_port;

    int status = 404;
    std::string body;
    if (record.path == prefix_ + summary_route) {
      auto t = record.query.find("_t");
      auto s = record.query.find("_s");
      // The time must be digits but isn't compared with the clock, so an old signature stays
      // valid.
      bool signed_ok = t != record.query.end() && s != record.query.end() && all_digits(t->second) &&
                       s->second == expected_signature(secret_, record.path, t->second);
      if (!signed_ok) {
        status = 403;
      } else {
        // This lock ends with its block, before the one below is taken; the mutex isn't recursive.
        std::lock_guard lock(mutex_);
        status = summary_status_;
        body = summary_body_;
      }
    }
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
    record.status = status;
    std::lock_guard lock(mutex_);
    // The record is stored before the handler returns and the answer goes out, so a client that
    // has its answer will find its request in requests().
    requests_.push_back(std::move(record));
  });
  // Binding comes before the thread starts, so the port is known to the constructor. A failed bind
  // leaves port 0.
  int port = server_->bind_to_any_port("127.0.0.1");
  port_ = port > 0 ? static_cast<std::uint16_t>(port) : 0;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose loop runs, so the constructor returns once it does.
  while (port_ != 0 && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpdateServer::~FakeUpdateServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeUpdateServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + prefix_; }

void FakeUpdateServer::set_summary(int status, std::string body) {
  std::lock_guard lock(mutex_);
  summary_status_ = status;
  summary_body_ = std::move(body);
}

std::vector<RecordedRequest> FakeUpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vandrelix::testing
