#include "manager/action_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "paths/stored_file.hpp"
#include "platform/process.hpp"
#include "support/clock.hpp"
#include "support/diagnostics.hpp"

namespace vandrelix::manager {

// The error is the runtime's own text when it sent one, otherwise a message made from one of the
// two keys. A status of 200 with {"ok":true} gives an empty object; 200 with
// {"ok":false,"error":{"message":"busy"}} gives the error busy.
support::TextResult<Json> post_runtime_action(const LoopbackClient& client, std::uint16_t port, std::string_view action,
                                              Json payload, std::string_view no_answer_key,
                                              std::string_view bad_answer_key) {
  auto body = runtime_action_body(action, payload, support::unix_time_ms());
  auto response = client.post_json(port, "/api/actions/execute", body);
  if (!response) {
    // Once the status line has arrived the runtime did answer: what broke is its answer.
    auto key = response.error().answered ? bad_answer_key : no_answer_key;
    return std::unexpected(support::log_network_failure(key, response.error().message).text());
  }

  auto parsed = support::parse_strict_json(response->body);
  if (!parsed) {
    return std::unexpected(support::log_network_failure(bad_answer_key, "error decoding response body").text());
  }
  Json answer = std::move(*parsed);
  bool success = response->status >= 200 && response->status <= 299;
  auto ok = answer.find("ok");
  if (success && ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
    auto data = answer.find("data");
    if (data == answer.end()) return Json::object();
    return std::move(*data);
  }

  if (auto error = answer.find("error"); error != answer.end()) {
    if (error->is_string()) return std::unexpected(error->get<std::string>());
    if (auto message = error->find("message"); message != error->end() && message->is_string()) {
      return std::unexpected(message->get<std::string>());
    }
  }
  support::diagnostic(fmt::format("[Vandrelix] Runtime action failed with HTTP {}", response->status));
  return std::unexpected(support::make_agent_error(bad_answer_key).text());
}

// A status outside 2xx, such as 503, is not_ready, and so is a connection that passed the listener
// check but brought no status. A refused connection or a listener of another user counts as
// not_listening.
Readiness probe_runtime_readiness(const LoopbackClient& client, std::uint16_t port, std::stop_token stop) {
  auto status = client.get_status(port, "/health", std::move(stop));
  if (status) return *status >= 200 && *status <= 299 ? Readiness::ready : Readiness::not_ready;
  return status.error().reached_listener ? Readiness::not_ready : Readiness::not_listening;
}

// The action stop at 5000 ms gets the request_id agent-stop-5000.
std::string runtime_action_body(std::string_view action, const Json& payload, std::uint64_t now_ms) {
  // nlohmann::json writes members in byte order of their names: action, data, request_id.
  Json body = {{"action", std::string(action)},
               {"data", payload},
               {"request_id", fmt::format("agent-{}-{}", action, now_ms)}};
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Allows visible ASCII without the space. A carriage return or line feed would end the header line
// in the request and start another one; bytes above 0x7E fail whether char is signed or not.
bool is_valid_token_header_value(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

namespace {

// One family's table in /proc: "sl local rem st ... uid ...", addresses as hex words.
void read_proc_table(const char* table, bool v6, std::uint16_t port, std::vector<TcpListener>& out) {
  auto text = paths::read_whole_file(table);
  if (!text) return;
  std::string_view rest(*text);
  bool header = true;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (std::exchange(header, false)) continue;
    // Each width in the scan is one less than its buffer, leaving room for the closing zero.
    // Starred fields are skipped and not counted, so a full line gives 5.
    char local[64], remote[64], state[8];
    unsigned long uid = 0;
    unsigned slot = 0;
    // sl: local rem st tx:rx tr:when retrnsmt uid
    if (std::sscanf(line.c_str(), " %u: %63s %63s %7s %*s %*s %*s %lu", &slot, local, remote, state, &uid) != 5) continue;
    if (std::string_view(state) != "0A") continue;  // LISTEN
    std::string_view l(local);
    auto colon = l.find(':');
    std::size_t words = v6 ? 4 : 1;
    // Eight hex digits for each 32-bit word put the colon at 8 for IPv4 and at 32 for IPv6. The
    // port after it is plain hex: F6CD is 63181.
    if (colon != words * 8) continue;
    unsigned local_port = 0;
    std::sscanf(local + colon + 1, "%x", &local_port);
    if (local_port != port) continue;
    TcpListener listener{v6, {}, port, static_cast<uid_t>(uid)};
    // The kernel prints each 32-bit word of the address as it lies in memory, read in host order.
    for (std::size_t w = 0; w < words; ++w) {
      std::string hex(l.substr(w * 8, 8));
      auto word = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
      std::memcpy(listener.address.data() + w * 4, &word, 4);
    }
    out.push_back(listener);
  }
}

bool takes_loopback_connections(const TcpListener& l) {
  constexpr std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  auto starts = [&](std::initializer_list<std::uint8_t> bytes, std::size_t at = 0) {
    return std::equal(bytes.begin(), bytes.end(), l.address.begin() + static_cast<std::ptrdiff_t>(at));
  };
  auto all_zero = [&](std::size_t n) {
    return std::all_of(l.address.begin(), l.address.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; });
  };
  if (!l.ipv6) return all_zero(4) || std::equal(loopback.begin(), loopback.end(), l.address.begin());
  // An IPv6-only socket never sees an IPv4 connection, on :: neither.
  if (l.v6_only) return false;
  // :: and ::ffff:127.0.0.1
  return all_zero(16) || (all_zero(10) && starts({0xff, 0xff, 127, 0, 0, 1}, 10));
}

// One family's listening TCP sockets at the port, from one dump of the socket diagnostics.
bool read_sock_diag(int family, std::uint16_t port, std::vector<TcpListener>& out) {
  platform::FileDescriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  // The kernel walks only the listeners of this port.
  message.request.id.idiag_sport = htons(port);
  // An IPv6 listener's v6-only flag: some kernels send it only along with the traffic class.
  message.request.idiag_ext = 1u << (INET_DIAG_TCLASS - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port) continue;
      TcpListener listener{socket->idiag_family == AF_INET6, {}, port, static_cast<uid_t>(socket->idiag_uid)};
      std::memcpy(listener.address.data(), socket->id.idiag_src, listener.address.size());
      int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* a = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
          listener.v6_only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
        }
      }
      out.push_back(listener);
    }
  }
}

std::once_flag curl_ready;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one exchange saw, for the callbacks.
struct Exchange {
  std::uint16_t port = 0;
  uid_t owner = 0;
  bool stop_at_status_line = false;
  std::string* body = nullptr;  // none: the body is dropped
  bool new_connection = false;
  bool refused_listener = false;
  bool reached_listener = false;
  bool status_line = false;
  bool too_large = false;
  long status = 0;
};

// Called for every socket the exchange opens, before it connects.
int note_new_connection(void* context, curl_socket_t, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Exchange*>(context)->new_connection = true;
  return CURL_SOCKOPT_OK;
}

// Before each request, on a kept connection too. Only a kept connection that was checked when it
// was made goes without a new check: an exchange refused here never leaves its handle for reuse.
int check_listener_before_sending(void* context, char*, char*, int, int) {
  // libcurl calls this once the connection stands but before it sends the request, so a refusal
  // here keeps the token header from leaving.
  auto* x = static_cast<Exchange*>(context);
  if (x->new_connection && !loopback_listener_owned_by(x->port, x->owner)) {
    x->refused_listener = true;
    return CURL_PREREQFUNC_ABORT;
  }
  x->reached_listener = true;
  return CURL_PREREQFUNC_OK;
}

// The status line of the final answer; an interim 1xx answer is passed over.
size_t on_header_line(char* data, size_t size, size_t count, void* context) {
  auto* x = static_cast<Exchange*>(context);
  std::string_view line(data, size * count);
  if (!x->status_line && line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    long code = 0;
    // In HTTP/1.1 200 OK the space is at 8 and the code goes 2, 20, 200. A character that is no
    // digit turns it to -1, where it stays, and the status becomes 0.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char c : line.substr(space + 1, 3)) code = c >= '0' && c <= '9' && code >= 0 ? code * 10 + (c - '0') : -1;
    }
    if (code >= 100 && code <= 199) return line.size();
    x->status = std::max(code, 0L);
    x->status_line = true;
    // Ending the transfer here is how the probe decides on the status line alone.
    if (x->stop_at_status_line) return 0;
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* context) {
  auto* x = static_cast<Exchange*>(context);
  size_t n = size * count;
  if (!x->body) return n;
  // Tested before the append, so the body does not grow past the limit; an answer of exactly that
  // size passes. Returning fewer bytes than were given makes libcurl end the transfer.
  if (x->body->size() + n > max_runtime_answer_size) {
    x->too_large = true;
    return 0;
  }
  x->body->append(data, n);
  return n;
}

// A non-zero answer makes libcurl abort. It calls this now and then during the transfer, so a stop
// takes effect at the next call rather than at once.
int abort_when_stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

}  // namespace

// Both families must answer. With one missing, a listener there could go unnoticed, so the result
// is none and loopback_listener_owned_by turns to /proc.
std::optional<std::vector<TcpListener>> sock_diag_listeners(std::uint16_t port) {
  std::vector<TcpListener> out;
  for (int family : {AF_INET, AF_INET6}) {
    if (!read_sock_diag(family, port, out)) return std::nullopt;
  }
  return out;
}

std::vector<TcpListener> proc_net_listeners(std::uint16_t port) {
  std::vector<TcpListener> out;
  read_proc_table("/proc/net/tcp", false, port, out);
  read_proc_table("/proc/net/tcp6", true, port, out);
  return out;
}

bool loopback_listener_owned_by(std::uint16_t port, uid_t owner) {
  // The diagnostics answer for one port at once; /proc makes the kernel print every socket.
  auto listeners = sock_diag_listeners(port);
  if (!listeners) listeners = proc_net_listeners(port);
  bool any = false;
  for (const auto& l : *listeners) {
    if (l.port != port || !takes_loopback_connections(l)) continue;
    if (l.uid != owner) return false;
    any = true;
  }
  return any;
}

// The handles whose connection stays open for the next call, per port with holds. A handle keeps
// the connections of its own exchanges; one thread at a time uses it.
struct LoopbackClient::Connections {
  struct Port {
    int holds = 0;
    CurlHandle idle;
  };
  std::mutex mutex;
  std::map<std::uint16_t, Port> ports;

  // The port's kept handle, or a new one.
  CurlHandle take(std::uint16_t port) {
    {
      std::lock_guard lock(mutex);
      if (auto held = ports.find(port); held != ports.end() && held->second.idle) {
        // Moved out of the map, so a second call to the port at the same time finds none and
        // builds its own.
        CurlHandle handle = std::move(held->second.idle);
        // Its options go, its open connection stays.
        curl_easy_reset(handle.get());
        return handle;
      }
    }
    return CurlHandle(curl_easy_init());
  }

  // Kept when the port is held and has no kept handle yet; closed otherwise, outside the lock.
  void give_back(std::uint16_t port, CurlHandle handle) {
    std::lock_guard lock(mutex);
    if (auto held = ports.find(port); held != ports.end() && held->second.holds > 0 && !held->second.idle) {
      held->second.idle = std::move(handle);
    }
  }

  void hold(std::uint16_t port) {
    std::lock_guard lock(mutex);
    ++ports[port].holds;
  }

  void release(std::uint16_t port) {
    // Declared before the lock so that it is destroyed after it: the connection is closed with the
    // mutex already free.
    CurlHandle closing;
    std::lock_guard lock(mutex);
    auto held = ports.find(port);
    if (held == ports.end() || --held->second.holds > 0) return;
    closing = std::move(held->second.idle);
    ports.erase(held);
  }
};

LoopbackClient::LoopbackClient(std::string access_token, Settings settings)
    : token_(std::move(access_token)), settings_(settings), connections_(std::make_shared<Connections>()) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The hold shares ownership of Connections, so it may outlive the client that gave it.
LoopbackClient::ConnectionHold LoopbackClient::hold_connections(std::uint16_t port) const {
  return ConnectionHold(connections_, port);
}

LoopbackClient::ConnectionHold::ConnectionHold(std::shared_ptr<Connections> connections, std::uint16_t port)
    : connections_(std::move(connections)), port_(port) {
  connections_->hold(port_);
}

LoopbackClient::ConnectionHold::~ConnectionHold() {
  if (connections_) connections_->release(port_);
}

uid_t LoopbackClient::listener_owner() const { return settings_.listener_owner.value_or(::geteuid()); }

bool LoopbackClient::owns_listener(std::uint16_t port) const {
  return loopback_listener_owned_by(port, listener_owner());
}

std::expected<LoopbackClient::Response, LoopbackClient::Failure> LoopbackClient::post_json(
    std::uint16_t port, std::string_view path, const std::string& body) const {
  return send(port, path, &body, Reading::whole_answer, {});
}

std::expected<long, LoopbackClient::Failure> LoopbackClient::get_status(std::uint16_t port, std::string_view path,
                                                                        std::stop_token stop) const {
  auto response = send(port, path, nullptr, Reading::status_line, std::move(stop));
  if (!response) return std::unexpected(response.error());
  return response->status;
}

// The handle keeps raw pointers to x, stop, headers and body, which all last until
// curl_easy_perform returns. A kept handle still holds the old ones, which is why take resets it
// before the next use. A return before give_back destroys the handle and closes its connection.
std::expected<LoopbackClient::Response, LoopbackClient::Failure> LoopbackClient::send(
    std::uint16_t port, std::string_view path, const std::string* body, Reading reading, std::stop_token stop) const {
  if (!is_valid_token_header_value(token_)) return std::unexpected(Failure{"the access token is not a valid header value"});
  CurlHandle curl = connections_->take(port);
  if (!curl) return std::unexpected(Failure{"the HTTP client could not be built"});
  CURL* h = curl.get();
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  Response response;
  Exchange x;
  x.port = port;
  x.owner = listener_owner();
  x.stop_at_status_line = reading == Reading::status_line;
  x.body = reading == Reading::whole_answer ? &response.body : nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  add_header(std::string(agent_token_header) + ": " + token_);
  // A header name with no value takes out libcurl's own Expect header, which would make it wait
  // for an interim answer before sending a larger body.
  add_header("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // The star matches every host, so a proxy set in the environment does not get the request.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A redirect is handed back as its 3xx status; following it would send the token header on to
  // wherever it points.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, note_new_connection);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &x);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, check_listener_before_sending);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  if (stop.stop_possible()) {
    // The progress callback is called only with NOPROGRESS off. A token that cannot be stopped, as
    // from post_json, goes without it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_when_stopped);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  }
  if (body) {
    add_header("content-type: application/json");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, and the explicit size lets the body hold any byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode result = curl_easy_perform(h);
  // Has to come before the result check: on_header_line ended the transfer on purpose, so libcurl
  // reports an error although the status is known.
  if (x.stop_at_status_line && x.status_line) return Response{x.status, {}};
  if (result != CURLE_OK) {
    Failure failure{std::string(curl_easy_strerror(result)), x.reached_listener, x.status_line};
    // libcurl's own text would just say that a callback aborted; the flags in x name the real
    // cause.
    if (x.refused_listener) failure.message = fmt::format("the listener on port {} does not belong to this user", port);
    if (x.too_large) failure.message = fmt::format("the answer is longer than {} bytes", max_runtime_answer_size);
    return std::unexpected(std::move(failure));
  }
  response.status = x.status;
  // Only an exchange read to its end leaves a connection fit for the next request.
  connections_->give_back(port, std::move(curl));
  return response;
}

}  // namespace vandrelix::manager
