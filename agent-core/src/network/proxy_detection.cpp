#include "network/proxy_detection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/hidden_command.hpp"
#include "support/deadline_call.hpp"
#include "support/text.hpp"

namespace vandrelix::network {

using Clock = std::chrono::steady_clock;

ProxyDetection detect_proxy_candidates(const ProxyDetectionSettings& settings) {
  std::vector<ProxyCandidate> list = environment_candidates(settings.env);
  for (auto& c : system_proxy_candidates(settings)) list.push_back(std::move(c));
  for (auto port : settings.common_ports) list.push_back({"socks5", "127.0.0.1", port, ProxySource::common_port});
  stable_sort_candidates_by_source(list);
  dedup_proxy_candidates(list);

  // Every probe at once; answers are gathered in the order the probes finish.
  std::mutex mutex;
  std::vector<ProxyCandidate> answered;
  std::vector<std::thread> probes;
  probes.reserve(list.size());
  for (auto& candidate : list) {
    // Each thread owns its candidate, which leaves only moved-from entries in `list`. `mutex`,
    // `answered` and `settings` are captured by reference, which holds only because every thread
    // is joined before this function returns.
    probes.emplace_back([&, candidate = std::move(candidate)]() mutable {
      if (auto reachable = probe_socks5_endpoint(std::move(candidate), settings.probe_limit)) {
        std::lock_guard lock(mutex);
        answered.push_back(std::move(*reachable));
      }
    });
  }
  for (auto& t : probes) t.join();
  // Makes the result independent of which probe finished first, except that entries of equal rank
  // and port on different hosts stay in finishing order.
  stable_sort_candidates_by_source_and_port(answered);
  return ProxyDetection{"windows", std::move(answered)};
}

std::string proxy_detection_to_json(const ProxyDetection& detection) {
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const auto& c : detection.candidates) {
    nlohmann::ordered_json entry;
    entry["type"] = c.type;
    entry["host"] = c.host;
    entry["port"] = c.port;
    entry["source"] = proxy_source_text(c.source);
    entry["reachable"] = c.reachable;
    candidates.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["platform"] = detection.platform;
  out["candidates"] = std::move(candidates);
  // By default dump throws on a string that is not valid UTF-8; with `replace` it writes a
  // replacement character instead.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Treats `chars` as a set, not as a sequence, and cuts its members from both ends. The result is a
// view into the caller's text, so it must not outlive that text.
std::string_view trim_chars(std::string_view s, std::string_view chars) {
  auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

// The casts matter because std::tolower is undefined for negative values, which a plain char above
// 127 can be.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Digits with at most one leading plus sign; 1 to 65535. Leading zeros do not count: "001080" is
// port 1080, so the value is checked as it grows, not the number of digits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping here also prevents overflow: the value is at most 65535 before each step, so ten
    // times that plus a digit still fits.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_loopback_host(const std::string& host) {
  if (ascii_iequals(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::optional<ProxyCandidate> parse_proxy_text(std::string_view piece, ProxySource source) {
  std::string_view s = trim_chars(support::trim_white_space(piece), "\"',");
  if (s.empty() || ascii_iequals(s, "none")) return std::nullopt;
  if (auto eq = s.rfind('='); eq != std::string_view::npos) s = s.substr(eq + 1);
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s = s.substr(scheme + 3);
  // The last @ is used because a password may contain one: `user:p@ss@host:1080` leaves
  // `host:1080`.
  if (auto at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  while (s.ends_with('/')) s.remove_suffix(1);
  auto colon = s.rfind(':');
  // No default port is assumed, so a text that names only a host gives no candidate.
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(trim_chars(s.substr(colon + 1), "/"));
  if (!port) return std::nullopt;
  std::string host(support::trim_white_space(trim_chars(s.substr(0, colon), "[]")));
  if (host.empty()) return std::nullopt;
  if (is_loopback_host(host)) host = "127.0.0.1";
  // The type is socks5 whatever scheme the text named; whether the endpoint really speaks it is
  // left to the probe.
  return ProxyCandidate{"socks5", std::move(host), *port, source, false};
}

std::vector<ProxyCandidate> proxy_candidates_from_text(std::string_view text, ProxySource source) {
  std::vector<ProxyCandidate> out;
  while (!text.empty()) {
    auto end = text.find_first_of("; \r\n\t");
    if (auto c = parse_proxy_text(text.substr(0, end), source)) out.push_back(std::move(*c));
    // The last piece has no separator after it. Without this break npos + 1 would wrap to 0,
    // nothing would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<ProxyCandidate> environment_candidates(const support::Environment& env) {
  std::vector<ProxyCandidate> out;
  // Several variables often name the same endpoint; the repeats are kept here and dropped later by
  // dedup_proxy_candidates.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto value = env.get(name);
    if (!value || !support::is_valid_utf8(*value)) continue;
    for (auto& c : proxy_candidates_from_text(*value, ProxySource::environment)) out.push_back(std::move(c));
  }
  return out;
}

std::string gsettings_proxy_text(std::string_view output) {
  // Lines read "<schema> host '<name>'" and "<schema> port <number>".
  std::string host, port;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    auto key_start = line.find(' ');
    if (key_start == std::string_view::npos) continue;
    std::string_view rest = line.substr(key_start + 1);
    if (rest.starts_with("host ")) {
      host = std::string(trim_chars(rest.substr(5), "'"));
    } else if (rest.starts_with("port ")) {
      port = std::string(support::trim_white_space(rest.substr(5)));
    }
  }
  // An unset host is printed as two quotes and trims to nothing. The empty result then yields no
  // candidate, even when a port line was present.
  if (host.empty()) return {};
  // An IPv6 address needs brackets so that its last colon is not taken for the port's.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // If no port line was seen, the text ends in a colon and parse_port rejects the empty port; a
  // port of 0 is rejected there too.
  return host + ":" + port;
}

std::vector<ProxyCandidate> system_proxy_candidates(const ProxyDetectionSettings& settings) {
  std::vector<ProxyCandidate> out;
  for (const auto& query : settings.system_queries) {
    auto output = platform::run_hidden_command(query.program, query.args, settings.env, settings.query_limit);
    // A failed query is passed over, so the remaining ones still contribute.
    if (!output) continue;
    for (auto& c : proxy_candidates_from_text(gsettings_proxy_text(*output), ProxySource::system)) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

namespace {

struct Addresses {
  std::vector<sockaddr_storage> list;
};

// Names are resolved on a thread of their own, which the probe abandons at its deadline.
std::optional<Addresses> resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  Addresses out;
  sockaddr_storage literal{};
  // Both pointers view the same zeroed storage, and the family is set only once the text has
  // parsed as that kind of address.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&literal);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&literal);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.list.push_back(literal);
    return out;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.list.push_back(literal);
    return out;
  }
  // Host and port are captured by value because the lookup may still be running after this
  // function has given up; references would then dangle.
  return support::call_until<Addresses>(deadline, [host, port] {
    addrinfo hints{};
    // Without a socket type getaddrinfo would list each address once per type, and the probe would
    // try it repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    Addresses addresses;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
      for (auto* a = found; a; a = a->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        addresses.list.push_back(s);
      }
      ::freeaddrinfo(found);
    }
    return addresses;
  });
}

// Returns poll's result: above 0 when ready, 0 at the deadline, below 0 on failure. The time left
// is worked out anew after an interrupting signal, so signals cannot stretch the wait. Less than a
// whole millisecond left counts as expired.
int poll_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Gives a connected, non-blocking descriptor that the caller must close, or -1.
int connect_before(const sockaddr_storage& address, Clock::time_point deadline) {
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), len) == 0) return fd;
  if (errno == EINPROGRESS && poll_until(fd, POLLOUT, deadline) > 0) {
    // Being writable only means that the attempt has ended. A refused connection wakes poll as
    // well, and SO_ERROR tells the two apart.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return fd;
  }
  ::close(fd);
  return -1;
}

bool greet(int fd, Clock::time_point deadline) {
  // SOCKS version 5, a count of two methods, then the methods: no authentication (0) and user name
  // with password (2).
  static const unsigned char greeting[] = {0x05, 0x02, 0x00, 0x02};
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
  // default end the process.
  if (::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof greeting)) return false;
  unsigned char answer[2];
  std::size_t got = 0;
  // TCP may deliver the two bytes separately, so reading goes on until both are there or the peer
  // closes.
  while (got < 2) {
    if (poll_until(fd, POLLIN, deadline) <= 0) return false;
    ssize_t n = ::recv(fd, answer + got, 2 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return answer[0] == 0x05 && (answer[1] == 0x00 || answer[1] == 0x02);
}

}  // namespace

std::optional<ProxyCandidate> probe_socks5_endpoint(ProxyCandidate candidate, std::chrono::milliseconds limit) {
  // One deadline covers the lookup, every connection attempt and the greeting, so a host with
  // several addresses gets no extra time.
  auto deadline = Clock::now() + limit;
  auto addresses = resolve(candidate.host, candidate.port, deadline);
  if (!addresses) return std::nullopt;
  for (const auto& address : addresses->list) {
    int fd = connect_before(address, deadline);
    if (fd < 0) continue;
    bool speaks_socks5 = greet(fd, deadline);
    ::close(fd);
    // The first address that accepts a connection decides the outcome; later ones are tried only
    // after a failed connection.
    if (!speaks_socks5) return std::nullopt;
    candidate.reachable = true;
    return candidate;
  }
  return std::nullopt;
}

// A lower number ranks higher. Manual entries fall to the default, behind the common ports.
int source_priority(ProxySource source) {
  switch (source) {
    case ProxySource::system:
    case ProxySource::environment: return 1;
    case ProxySource::common_port: return 2;
    default: return 3;
  }
}

void stable_sort_candidates_by_source(std::vector<ProxyCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return source_priority(a.source) < source_priority(b.source);
  });
}

void stable_sort_candidates_by_source_and_port(std::vector<ProxyCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    // The pair compares rank first and port second, so (1, 7890) comes before (2, 1080).
    return std::pair(source_priority(a.source), a.port) < std::pair(source_priority(b.source), b.port);
  });
}

// An entry is erased when its lower-case host and port are already in the set. Type and source are
// not compared, so the list order decides which source is kept.
void dedup_proxy_candidates(std::vector<ProxyCandidate>& candidates) {
  std::set<std::pair<std::string, std::uint16_t>> seen;
  std::erase_if(candidates, [&](const ProxyCandidate& c) { return !seen.emplace(ascii_lower(c.host), c.port).second; });
}

}  // namespace vandrelix::network
