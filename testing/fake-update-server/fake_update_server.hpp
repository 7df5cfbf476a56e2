// A stand-in for the update server, for tests: it listens on an ephemeral port of 127.0.0.1 and
// answers like the real server would. Requests to signed paths must carry _t and _s, checked with
// the server's own HMAC-SHA256 under the signing secret it was given (403 when wrong). It keeps a
// record of every request for the test to inspect.
//
// Routes:
//   {prefix}/download/vandrelix/vandrelix_version_summary_1.json  the scripted version summary
// Packages come from ScriptedPackageServer (scripted_package_server.hpp), on a port of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vandrelix::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, percent-encoding kept
  std::string path;    // the target without its query
  std::map<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names as httplib keeps them
  std::string version;
  int remote_port = 0;
  int status = 0;  // what the server answered
};

class FakeUpdateServer {
 public:
  // `path_prefix` is where the server's tree starts ("" or "/updates"): signed paths include it.
  explicit FakeUpdateServer(std::string signing_secret, std::string path_prefix = "");
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{prefix}"
  std::string base_url() const;

  // What the version-summary route answers to a correctly signed request.
  void set_summary(int status, std::string body);

  std::vector<RecordedRequest> requests() const;

  // The signature the server expects for a path and time text.
  static std::string expected_signature(const std::string& secret, const std::string& path, const std::string& t);

 private:
  std::string secret_;
  std::string prefix_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  int summary_status_ = 200;
  std::string summary_body_ = "{}";
  std::vector<RecordedRequest> requests_;
};

}  // namespace vandrelix::testing
