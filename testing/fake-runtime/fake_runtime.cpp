// The stand-in runtime that tests start in place of the Vandrelix Runtime. It obeys the launch
// contract the way a runtime must (environment, binding file, key line, loopback HTTP with the
// token header, the desktop-session link, ending when its standard input ends) and refuses what a
// runtime would refuse, so a fault of the agent shows up as a failed start or a refused request.
//
// Scripted by "fake-runtime-script.json" in its data folder (all members optional):
//   "exit": {"after_ms": 0, "code": 1, "stderr": "text"}   end with this output and code; at once
//                                                          (before reading anything) when after_ms is 0
//   "stderr": "text"                                       written to standard error once serving
//   "ready_after_ms": 0, "never_ready": false              when /health starts answering "health_status"
//   "health_status": 200                                   (503 before that)
//   "ignore_stdin_eof": false, "eof_exit_code": 0          what the end of standard input does
//   "actions": {"<name>": answer or [answers...]}          a list is used call by call, its last repeating
//   "default_action": answer                               for actions not named (else ok with {})
//   "keep_connections": false                              keep a connection open for further requests
//                                                          (else each answer closes its connection)
// where an answer is {"status": 200, "body": <JSON>, "raw_body": "text", "delay_ms": 0}.
//
// Records into "fake-runtime-record.jsonl" in its data folder, one JSON object per line, each
// written before the answer it concerns is sent: "start" (pid, argv, env in order, cwd), "binding",
// "key_line", "listening" (the port is bound and taking connections), "stdin", "request" (method,
// path, params, headers, body, status, result, peer_port), "stdin_eof", "exit". Each also carries
// "steady_ns", the monotonic clock when it was written, which other processes on this machine read
// alike.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "manager/runtime_contract.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace contract = vandrelix::manager;

constexpr int exit_bad_setup = 2;
constexpr int exit_refused_contract = 3;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// One line per write, so a test reading the file never sees half a record.
class Recorder {
 public:
  bool open(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0;
  }
  void record(json entry) {
    entry["steady_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    std::string line = dump(entry) + "\n";
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

Recorder recorder;

void complain(const std::string& text) {
  std::string line = "fake runtime: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

[[noreturn]] void end_now(int code, const std::string& stderr_text) {
  if (!stderr_text.empty()) (void)!::write(STDERR_FILENO, stderr_text.data(), stderr_text.size());
  recorder.record({{"event", "exit"}, {"code", code}});
  std::_Exit(code);
}

// ---- hashing, written against OpenSSL on its own so the agent's code is checked, not reused ----

std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(digest, size);
}

std::string hmac_hex(const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &size);
  return hex(mac, size);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_lower_hex(const std::string& text, std::size_t size) {
  return text.size() == size &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- the launch contract ----

struct Launch {
  std::string instance_id;
  std::string token;
  std::string host;
  int port = 0;
  fs::path data_dir;
  bool developer_mode = false;
};

std::optional<std::string> check_binding(const Launch& launch) {
  fs::path path = env_text("ZARN_AGENT_BINDING_FILE");
  if (path.empty()) return "ZARN_AGENT_BINDING_FILE is not set";
  if (path != launch.data_dir / contract::binding_file_name) return "binding file is not in the data folder";
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "binding file is missing or not a file";
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json binding = json::parse(bytes, nullptr, false);
  if (!binding.is_object()) return "binding file is not a JSON object";
  if (!binding.contains("version") || binding["version"] != 1 || !binding["version"].is_number_integer()) {
    return "binding version is not 1";
  }
  if (binding.value("instance_id", json()) != launch.instance_id) return "binding names another instance";
  std::string token_sha256 = sha256_hex(launch.token);
  if (binding.value("token_sha256", json()) != token_sha256) return "binding token digest does not match";
  std::string message = std::string(contract::binding_label) + "\n1\n" + launch.instance_id + "\n" + token_sha256;
  if (binding.value("signature", json()) != hmac_hex(launch.token, message)) return "binding signature does not match";
  recorder.record({{"event", "binding"}, {"ok", true}, {"mode", info.st_mode & 07777}, {"bytes", bytes}});
  return std::nullopt;
}

std::optional<std::string> read_launch(Launch& launch) {
  launch.instance_id = env_text("ZARN_INSTANCE_ID");
  if (launch.instance_id.empty()) return "ZARN_INSTANCE_ID is not set";
  if (env_text("ZARN_AGENT_LIFETIME_MODE") != contract::lifetime_mode) return "lifetime mode is not stdin-v1";
  launch.token = env_text("ZA_RN_RUNTIME_ACCESS_TOKEN");
  if (launch.token.size() < 32) return "access token is missing or short";
  launch.host = env_text("ZA_RN_HTTP_HOST");
  if (launch.host != "127.0.0.1") return "HTTP host is not 127.0.0.1";
  std::string port = env_text("ZA_RN_HTTP_PORT");
  if (port.empty() || port.size() > 5 || port[0] == '0' ||
      !std::all_of(port.begin(), port.end(), is_digit) || std::stoi(port) > 65535) {
    return "HTTP port is not a decimal port number";
  }
  launch.port = std::stoi(port);
  for (const char* name : {"ZA_RN_CACHE_DIR", "ZA_RN_FILES_DIR", "ZA_RN_HOST_FILES_DIR", "ZA_RN_RUNTIME_ASSETS_DIR"}) {
    if (!fs::path(env_text(name)).is_absolute()) return std::string(name) + " is not an absolute path";
  }
  if (env_text("ZA_RN_HOST_FILES_DIR") != env_text("ZA_RN_FILES_DIR")) return "host files folder differs from files folder";
  if (env_text("ZA_RN_RUNTIME_BASE_VERSION") != "1.0.0") return "base version is not 1.0.0";
  if (env_text("ZA_RN_RUNTIME_DISPLAY_VERSION").empty()) return "display version is not set";
  return check_binding(launch);
}

// Reads up to and including the first line feed, one byte at a time so nothing after it is taken.
std::optional<std::string> read_first_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return line.empty() ? std::nullopt : std::optional(line);
    line += c;
    if (c == '\n') return line;
  }
}

bool valid_key_line(const std::string& line) {
  return line.size() == 75 && line.starts_with(contract::key_line_prefix) && line.back() == '\n' &&
         is_lower_hex(line.substr(10, 64), 64);
}

// ---- the script ----

json script = json::object();

int script_int(const json& object, const char* name, int fallback) {
  auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

json next_action_answer(const std::string& action) {
  static std::mutex mutex;
  static std::map<std::string, std::size_t> calls;
  std::lock_guard lock(mutex);
  std::size_t call = calls[action]++;
  json answers = script.value("actions", json::object()).value(action, json());
  if (answers.is_null()) answers = script.value("default_action", json());
  if (answers.is_array()) {
    if (answers.empty()) return json();
    return answers[std::min(call, answers.size() - 1)];
  }
  return answers;
}

// ---- the loopback server ----

const auto started_at = std::chrono::steady_clock::now();

json request_record(const httplib::Request& request) {
  json headers = json::object();
  for (const auto& [name, value] : request.headers) {
    // The library files the peer's and our own address among the headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    headers[lower] = value;
  }
  json params = json::object();
  for (const auto& [name, value] : request.params) params[name] = value;
  return {{"event", "request"}, {"method", request.method}, {"path", request.path},
          {"params", params},   {"headers", headers},        {"body", request.body},
          {"peer_port", request.remote_port}};
}

void answer(httplib::Response& response, json record, int status, const std::string& body,
            const char* content_type, const std::string& result) {
  record["status"] = status;
  record["result"] = result;
  recorder.record(std::move(record));
  response.status = status;
  response.set_content(body, content_type);
}

bool token_refused(const Launch& launch, const httplib::Request& request, httplib::Response& response) {
  if (request.get_header_value(std::string(contract::agent_token_header)) == launch.token &&
      request.get_header_value_count(std::string(contract::agent_token_header)) == 1) {
    return false;
  }
  answer(response, request_record(request), 401, R"({"ok":false,"error":"invalid agent token"})", "application/json",
         "unauthorized");
  return true;
}

void serve_health(const Launch& launch, const httplib::Request& request, httplib::Response& response) {
  if (token_refused(launch, request, response)) return;
  auto waited = std::chrono::steady_clock::now() - started_at;
  bool ready = !script.value("never_ready", false) &&
               waited >= std::chrono::milliseconds(script_int(script, "ready_after_ms", 0));
  if (!ready) {
    answer(response, request_record(request), 503, R"({"ok":false})", "application/json", "not ready");
    return;
  }
  answer(response, request_record(request), script_int(script, "health_status", 200), R"({"ok":true})",
         "application/json", "ready");
}

void serve_action(const Launch& launch, const httplib::Request& request, httplib::Response& response) {
  if (token_refused(launch, request, response)) return;
  const json envelope = json::parse(request.body, nullptr, false);
  auto text_member = [&](const char* name) {
    auto it = envelope.is_object() ? envelope.find(name) : envelope.end();
    return it != envelope.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string action = text_member("action");
  bool well_formed = envelope.is_object() && envelope.size() == 3 && envelope.contains("data") && !action.empty() &&
                     text_member("request_id").starts_with("agent-" + action + "-");
  if (!well_formed) {
    answer(response, request_record(request), 400, R"({"ok":false,"error":"malformed action request"})",
           "application/json", "malformed");
    return;
  }
  json scripted = next_action_answer(action);
  if (!scripted.is_object()) scripted = json::object();
  if (int delay = script_int(scripted, "delay_ms", 0); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  int status = script_int(scripted, "status", 200);
  if (auto raw = scripted.find("raw_body"); raw != scripted.end() && raw->is_string()) {
    answer(response, request_record(request), status, raw->get<std::string>(), "text/html", "scripted");
    return;
  }
  json body = scripted.contains("body") ? scripted["body"] : json{{"ok", true}, {"data", json::object()}};
  answer(response, request_record(request), status, dump(body), "application/json", "scripted");
}

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The link is accepted only until its expiry second, once per nonce, and only when signed with
// the access token; a link that expires implausibly far ahead is refused too.
std::string check_session_link(const Launch& launch, const httplib::Request& request) {
  static std::mutex mutex;
  static std::set<std::string> used_nonces;
  for (const char* name : {"expires", "nonce", "signature"}) {
    if (request.get_param_value_count(name) != 1) return std::string("missing ") + name;
  }
  std::string expires = request.get_param_value("expires");
  std::string nonce = request.get_param_value("nonce");
  std::string signature = request.get_param_value("signature");
  if (expires.empty() || expires.size() > 19 || !std::all_of(expires.begin(), expires.end(), is_digit)) {
    return "malformed expires";
  }
  std::uint64_t expiry = std::stoull(expires);
  std::uint64_t now = unix_seconds();
  if (now > expiry) return "expired";
  if (expiry > now + 60) return "expires too far ahead";
  if (nonce.size() != 24 || !std::all_of(nonce.begin(), nonce.end(), is_ascii_alnum)) return "malformed nonce";
  if (!is_lower_hex(signature, 64)) return "malformed signature";
  std::string message = std::string(contract::desktop_session_label) + "\n" + expires + "\n" + nonce;
  if (signature != hmac_hex(launch.token, message)) return "bad signature";
  std::lock_guard lock(mutex);
  if (!used_nonces.insert(nonce).second) return "nonce already used";
  return "";
}

void serve_session(const Launch& launch, const httplib::Request& request, httplib::Response& response) {
  std::string refusal = check_session_link(launch, request);
  if (!refusal.empty()) {
    answer(response, request_record(request), 403, "desktop session refused: " + refusal, "text/plain", refusal);
    return;
  }
  answer(response, request_record(request), 200,
         "<!doctype html><html><head><title>Vandrelix Runtime</title></head><body>" + launch.instance_id +
             "</body></html>",
         "text/html", "accepted");
}

// Without SO_REUSEPORT (the library's default here), so a port in use stays in use for us too.
void exclusive_socket_options(int socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void schedule_exit(const json& exit_script) {
  int after = script_int(exit_script, "after_ms", 0);
  int code = script_int(exit_script, "code", 1);
  std::string text = exit_script.value("stderr", "");
  std::thread([=] {
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    end_now(code, text);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);

  Launch launch;
  launch.data_dir = env_text("ZA_RN_DATA_DIR");
  if (!launch.data_dir.is_absolute()) {
    complain("ZA_RN_DATA_DIR is not an absolute path");
    return exit_bad_setup;
  }
  if (!recorder.open(launch.data_dir / "fake-runtime-record.jsonl")) {
    complain("cannot open the record file in " + launch.data_dir.string());
    return exit_bad_setup;
  }
  json args = json::array();
  for (int i = 0; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::string_view(argv[i]) == "exec:java") launch.developer_mode = true;
  }
  json env = json::array();
  for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
  std::error_code cwd_error;
  recorder.record({{"event", "start"},
                   {"pid", ::getpid()},
                   {"argv", args},
                   {"env", env},
                   {"cwd", fs::current_path(cwd_error).string()}});

  fs::path script_path = launch.data_dir / "fake-runtime-script.json";
  if (fs::exists(script_path)) {
    std::ifstream in(script_path);
    script = json::parse(in, nullptr, false);
    if (!script.is_object()) {
      complain("the script is not a JSON object");
      return exit_bad_setup;
    }
  }
  if (auto exit_script = script.find("exit"); exit_script != script.end() && exit_script->is_object()) {
    if (script_int(*exit_script, "after_ms", 0) <= 0) end_now(script_int(*exit_script, "code", 1),
                                                                exit_script->value("stderr", ""));
    schedule_exit(*exit_script);
  }

  if (auto refused = read_launch(launch)) {
    recorder.record({{"event", "binding"}, {"ok", false}, {"error", *refused}});
    complain(*refused);
    end_now(exit_refused_contract, "");
  }

  if (!launch.developer_mode) {
    auto line = read_first_line();
    if (!line) {
      recorder.record({{"event", "stdin_eof"}});
      end_now(script_int(script, "eof_exit_code", 0), "");
    }
    bool valid = valid_key_line(*line);
    recorder.record({{"event", "key_line"}, {"line", *line}, {"valid", valid}});
    if (!valid) {
      complain("the bundle key line is malformed");
      end_now(exit_refused_contract, "");
    }
  }

  httplib::Server server;
  server.set_socket_options(exclusive_socket_options);
  // The workers exist before the port is bound: a request that comes the moment the fake listens
  // is served at once, not after the library has started its threads (some 1 ms here). The server
  // takes the pool over when it starts serving.
  auto* workers = new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
  server.new_task_queue = [workers] { return workers; };
  if (script.value("keep_connections", false)) {
    // The head and the body go out at once, not held back until the head is acknowledged.
    server.set_tcp_nodelay(true);
  } else {
    server.set_keep_alive_max_count(1);
  }
  server.Get("/health", [&](const auto& req, auto& res) { serve_health(launch, req, res); });
  server.Post("/api/actions/execute", [&](const auto& req, auto& res) { serve_action(launch, req, res); });
  server.Get("/__zarn/desktop-session", [&](const auto& req, auto& res) { serve_session(launch, req, res); });
  auto not_found = [](const httplib::Request& req, httplib::Response& res) {
    answer(res, request_record(req), 404, "not found", "text/plain", "not found");
  };
  server.Get(".*", not_found);
  server.Post(".*", not_found);
  if (!server.bind_to_port(launch.host, launch.port)) {
    int error = errno;
    end_now(1, "fake runtime: unable to listen on " + launch.host + ":" + std::to_string(launch.port) + ": " +
                   std::strerror(error) + "\n");
  }
  recorder.record({{"event", "listening"}, {"port", launch.port}});
  std::atomic<bool> listen_returned{false};
  std::thread serving([&] {
    server.listen_after_bind();
    listen_returned = true;
  });
  if (std::string text = script.value("stderr", ""); !text.empty()) {
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }

  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    recorder.record({{"event", "stdin"}, {"text", std::string(buffer, static_cast<std::size_t>(got))}});
  }
  recorder.record({{"event", "stdin_eof"}});
  if (script.value("ignore_stdin_eof", false)) {
    for (;;) ::pause();
  }
  // A stop that comes before the server's loop runs is lost, and the join would never return: an
  // input closed right after the key line must still end the runtime.
  while (!server.is_running() && !listen_returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
  serving.join();
  int code = script_int(script, "eof_exit_code", 0);
  recorder.record({{"event", "exit"}, {"code", code}});
  return code;
}
