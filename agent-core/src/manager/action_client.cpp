#include "manager/action_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "paths/stored_file.hpp"
#include "support/clock.hpp"
#include "support/diagnostics.hpp"

namespace vandrelix::manager {

support::TextResult<Json> post_runtime_action(const LoopbackClient& client, std::uint16_t port, std::string_view action,
                                              Json payload, std::string_view no_answer_key,
                                              std::string_view bad_answer_key) {
  auto body = runtime_action_body(action, payload, support::unix_time_ms());
  auto response = client.post_json(port, "/api/actions/execute", body);
  if (!response) return std::unexpected(support::log_network_failure(no_answer_key, response.error()).text());

  auto answer = Json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) {
    return std::unexpected(support::log_network_failure(bad_answer_key, "error decoding response body").text());
  }
  bool success = response->status >= 200 && response->status <= 299;
  bool ok = answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>();
  if (success && ok) return answer.contains("data") ? answer["data"] : Json::object();

  if (answer.is_object() && answer.contains("error")) {
    const Json& error = answer["error"];
    if (error.is_string()) return std::unexpected(error.get<std::string>());
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      return std::unexpected(error["message"].get<std::string>());
    }
  }
  support::diagnostic(fmt::format("[Vandrelix] Runtime action failed with HTTP {}", response->status));
  return std::unexpected(support::make_agent_error(bad_answer_key).text());
}

bool probe_runtime_ready(const LoopbackClient& client, std::uint16_t port, std::stop_token stop) {
  auto status = client.get_status(port, "/health", std::move(stop));
  return status && *status >= 200 && *status <= 299;
}

std::string runtime_action_body(std::string_view action, const Json& payload, std::uint64_t now_ms) {
  // nlohmann::json writes members in byte order of their names: action, data, request_id.
  Json body = {{"action", std::string(action)},
               {"data", payload},
               {"request_id", fmt::format("agent-{}-{}", action, now_ms)}};
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_valid_token_header_value(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

namespace {

// One line of /proc/net/tcp{,6}: "sl local rem st ... uid ...", addresses as hex.
struct Listener {
  std::string address;  // hex as the kernel prints it
  std::uint16_t port;
  uid_t uid;
};

std::vector<Listener> read_listeners(const char* table) {
  std::vector<Listener> out;
  auto text = paths::read_whole_file(table);
  if (!text) return out;
  std::string_view rest(*text);
  bool header = true;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (std::exchange(header, false)) continue;
    char local[64], remote[64], state[8];
    unsigned long uid = 0;
    unsigned slot = 0;
    // sl: local rem st tx:rx tr:when retrnsmt uid
    if (std::sscanf(line.c_str(), " %u: %63s %63s %7s %*s %*s %*s %lu", &slot, local, remote, state, &uid) != 5) continue;
    if (std::string_view(state) != "0A") continue;  // LISTEN
    std::string_view l(local);
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    unsigned port = 0;
    std::sscanf(local + colon + 1, "%x", &port);
    out.push_back({std::string(l.substr(0, colon)), static_cast<std::uint16_t>(port), static_cast<uid_t>(uid)});
  }
  return out;
}

// The kernel prints each 32-bit word in host order: 127.0.0.1 reads 0100007F on little endian.
std::string hex_of_ipv4_word(std::uint32_t network_order) {
  return fmt::format("{:08X}", network_order);
}

bool takes_loopback_connections(const Listener& l, bool v6) {
  std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (!v6) return l.address == hex_of_ipv4_word(loopback) || l.address == "00000000";
  // :: and ::ffff:127.0.0.1
  return l.address == std::string(32, '0') ||
         l.address == "0000000000000000" + hex_of_ipv4_word(htonl(0x0000FFFF)) + hex_of_ipv4_word(loopback);
}

std::once_flag curl_ready;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t collect_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

size_t drop_body(char*, size_t size, size_t count, void*) { return size * count; }

struct PrereqContext {
  std::uint16_t port;
  uid_t owner;
};

int check_listener_before_sending(void* context, char*, char*, int, int) {
  auto* c = static_cast<PrereqContext*>(context);
  return loopback_listener_owned_by(c->port, c->owner) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

int abort_when_stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

}  // namespace

bool loopback_listener_owned_by(std::uint16_t port, uid_t owner) {
  bool any = false;
  for (auto [table, v6] : {std::pair{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}}) {
    for (const auto& l : read_listeners(table)) {
      if (l.port != port || !takes_loopback_connections(l, v6)) continue;
      if (l.uid != owner) return false;
      any = true;
    }
  }
  return any;
}

LoopbackClient::LoopbackClient(std::string access_token, Settings settings)
    : token_(std::move(access_token)), settings_(settings) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<LoopbackClient::Response, std::string> LoopbackClient::post_json(std::uint16_t port, std::string_view path,
                                                                               const std::string& body) const {
  return send(port, path, &body, {});
}

std::expected<long, std::string> LoopbackClient::get_status(std::uint16_t port, std::string_view path,
                                                            std::stop_token stop) const {
  auto response = send(port, path, nullptr, std::move(stop));
  if (!response) return std::unexpected(response.error());
  return response->status;
}

std::expected<LoopbackClient::Response, std::string> LoopbackClient::send(std::uint16_t port, std::string_view path,
                                                                          const std::string* body,
                                                                          std::stop_token stop) const {
  if (!is_valid_token_header_value(token_)) return std::unexpected("the access token is not a valid header value");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("the HTTP client could not be built");
  CURL* h = curl.get();
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  Response response;
  PrereqContext prereq{port, settings_.listener_owner.value_or(::geteuid())};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  add_header(std::string(agent_token_header) + ": " + token_);
  add_header("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, check_listener_before_sending);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &prereq);
  if (stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_when_stopped);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  }
  if (body) {
    add_header("content-type: application/json");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop_body);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode result = curl_easy_perform(h);
  if (result == CURLE_ABORTED_BY_CALLBACK) {
    return std::unexpected(fmt::format("the listener on port {} does not belong to this user", port));
  }
  if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace vandrelix::manager
