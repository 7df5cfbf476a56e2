/*
 * Serves scripted HTTP answers over plain sockets, which lets a test cut, stall or mislabel a
 * response. One thread accepts on IPv4 and, if asked, IPv6, and gives each connection a thread
 * that reads one request, records it, takes the next answer and closes. The script, the fallback,
 * the records and the list of threads are shared under mutex_. The blocking waits also watch the
 * stop pipe, so the destructor can end and join the threads at once.
 */
#include "scripted_package_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "fake_update_server.hpp"

namespace vandrelix::testing {

namespace {

// Checked before each read of up to 4096 bytes, so a head can grow past it by at most one buffer.
constexpr std::size_t max_request_head = 65'536;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names are compared without regard to ASCII case, so "range" finds "Range".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Waits until the socket is ready for `events` or the server stops; false when stopping or failed.
bool wait_for(int fd, short events, int stop_fd) {
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop wins even when the socket is ready too. An error or hang-up on the socket counts as
    // ready, and the next recv or send then reports it.
    if (n < 0 || p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

bool send_all(int fd, std::string_view bytes, int stop_fd) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT turns a full send buffer into EAGAIN, so the waiting happens in wait_for(),
    // where a stop is noticed. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, stop_fd)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The first value of a repeated name is kept, and a trailing '&' adds no entry.
std::map<std::string, std::string> split_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace(std::string(pair.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Understands only the open form: "bytes=500-" gives 500. For "bytes=0-99" or "bytes=-5" it gives
// nothing, and the request is then answered as if it had no range.
std::optional<std::size_t> range_start(const SeenRequest& request) {
  auto range = request.header("Range");
  if (!range || !range->starts_with("bytes=") || !range->ends_with('-')) return std::nullopt;
  std::string digits = range->substr(6, range->size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(digits));
}

// Gives a listening loopback socket, or -1 with nothing left open. Port 0 lets the system choose.
// The IPv6 socket is limited to IPv6 so that it can share its port number with the IPv4 one.
int listen_on(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port the system chose; the address type fits IPv4 sockets only.
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

ScriptedAnswer ScriptedAnswer::whole(std::string body, int status) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer ScriptedAnswer::broken_connection() {
  ScriptedAnswer answer;
  answer.close_without_answer = true;
  return answer;
}

// Gives the first header of that name when there are several.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

ScriptedPackageServer::ScriptedPackageServer(std::optional<std::string> signing_secret, bool listen_ipv6)
    : secret_(std::move(signing_secret)) {
  ScriptedAnswer not_found;
  not_found.status = 404;
  fallback_ = std::make_shared<const ScriptedAnswer>(std::move(not_found));
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  // The IPv6 socket takes the IPv4 socket's port; another program may hold it there, so try again.
  for (int tries = 0; tries < 20; ++tries) {
    // Each try asks for a new IPv4 port, since the previous one was taken on the IPv6 side. If all
    // 20 fail, no descriptor is left and no accept thread starts.
    ipv4_fd_ = listen_on(AF_INET, 0);
    if (ipv4_fd_ < 0) return;
    port_ = port_of(ipv4_fd_);
    if (!listen_ipv6) break;
    ipv6_fd_ = listen_on(AF_INET6, port_);
    if (ipv6_fd_ >= 0) break;
    ::close(ipv4_fd_);
    ipv4_fd_ = -1;
    port_ = 0;
  }
  if (ipv4_fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
}

// The order is fixed: signal the stop, join the acceptor so that no connection can be added, join
// the connections, and only then close the descriptors they were polling.
ScriptedPackageServer::~ScriptedPackageServer() {
  // The byte is never read, so every wait of every thread sees the stop from now on.
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out under the lock but joined without it, because serve() needs the
    // same mutex and a join that held it could wait forever.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  for (int fd : {ipv4_fd_, ipv6_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string ScriptedPackageServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedPackageServer::push(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  // Answers are shared and constant, so a connection thread can go on reading one after releasing
  // the lock, even if the fallback is replaced meanwhile.
  script_.push_back(std::make_shared<const ScriptedAnswer>(std::move(answer)));
}

void ScriptedPackageServer::set_fallback(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  fallback_ = std::make_shared<const ScriptedAnswer>(std::move(answer));
}

std::vector<SeenRequest> ScriptedPackageServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The caller must hold mutex_. Scripted answers are used once each, in order; the fallback repeats
// once they run out.
std::shared_ptr<const ScriptedAnswer> ScriptedPackageServer::next_answer() {
  if (script_.empty()) return fallback_;
  auto answer = script_.front();
  script_.pop_front();
  return answer;
}

void ScriptedPackageServer::accept_loop() {
  pollfd p[3] = {{stop_pipe_[0], POLLIN, 0}, {ipv4_fd_, POLLIN, 0}, {ipv6_fd_, POLLIN, 0}};
  // Without IPv6 the third slot holds no open socket and is left out.
  nfds_t count = ipv6_fd_ >= 0 ? 3 : 2;
  while (true) {
    int n = ::poll(p, count, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents) return;
    for (nfds_t i = 1; i < count; ++i) {
      if (!p[i].revents) continue;
      int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      bool ipv6 = p[i].fd == ipv6_fd_;
      std::lock_guard lock(mutex_);
      // The thread owns the accepted socket and closes it after serve(), so serve() can return at
      // any point without closing it. Finished threads stay in the list until the destructor joins
      // them.
      connections_.emplace_back([this, fd, ipv6] {
        serve(fd, ipv6);
        ::close(fd);
      });
    }
  }
}

// Handles one request per connection. Returning early without sending is how the client gets to
// see a broken connection.
void ScriptedPackageServer::serve(int fd, bool ipv6) {
  const int stop_fd = stop_pipe_[0];
  std::string head;
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > max_request_head || !wait_for(fd, POLLIN, stop_fd)) return;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a connection that never asked (a lost race of a dual connect)
    head.append(buffer, static_cast<std::size_t>(n));
  }

  SeenRequest request;
  request.ipv6 = ipv6;
  // Ends before the blank line, so the last header has no line break after it; the loop below
  // treats "not found" as the end of the text.
  std::string_view lines(head.data(), end);
  std::string_view request_line = lines.substr(0, lines.find("\r\n"));
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = split_query(std::string_view(request.target).substr(question + 1));
  // `at` stands on the line break before a header, so the header starts two characters later. A
  // line without a colon is skipped.
  for (std::size_t at = lines.find("\r\n"); at != std::string_view::npos;) {
    std::size_t next = lines.find("\r\n", at + 2);
    std::string_view line = lines.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    at = next;
  }
  if (secret_) {
    auto t = request.query.find("_t");
    auto s = request.query.find("_s");
    request.signature_ok = t != request.query.end() && s != request.query.end() && !t->second.empty() &&
                           t->second.find_first_not_of("0123456789") == std::string::npos &&
                           s->second == FakeUpdateServer::expected_signature(*secret_, request.path, t->second);
  }

  std::shared_ptr<const ScriptedAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before anything is sent, so refused and dropped requests are seen as
    // well. Taking the answer under the same lock makes the order of the records match the order
    // of the script.
    requests_.push_back(request);
    // A wrongly signed request takes no answer, so the script isn't used up by it.
    if (!secret_ || request.signature_ok) answer = next_answer();
  }
  if (!answer) {
    send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop_fd);
    return;
  }
  if (answer->close_without_answer) return;

  int status = answer->status;
  std::string_view body = answer->body;
  std::optional<std::string> content_range = answer->content_range;
  if (answer->honour_range) {
    if (auto from = range_start(request)) {
      if (*from <= body.size()) {
        status = 206;
        // A Content-Range from the script takes precedence, so a test can announce one that
        // differs from the bytes sent.
        if (!content_range) {
          content_range = "bytes " + std::to_string(*from) + "-" +
                          std::to_string(body.size() == 0 ? 0 : body.size() - 1) + "/" + std::to_string(body.size());
        }
        body.remove_prefix(*from);
      } else {
        status = 416;
        content_range = "bytes */" + std::to_string(body.size());
        body = {};
      }
    }
  }

  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  // The length is taken before close_after shortens the body: with 10 bytes and close_after 4, the
  // client is promised 10, gets 4 and sees the connection close.
  if (answer->announce_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (content_range) out += "Content-Range: " + *content_range + "\r\n";
  for (const auto& [name, value] : answer->headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out, stop_fd)) return;
  if (answer->close_after) body = body.substr(0, std::min(*answer->close_after, body.size()));
  if (!send_all(fd, body, stop_fd)) return;
  if (answer->stall) {
    // Keeps the connection open and silent after the body for the scripted time. Only the stop
    // pipe is polled, so the destructor can cut the wait short, but a client that leaves can't.
    pollfd p{stop_fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(answer->stall->count()));
  }
}

}  // namespace vandrelix::testing
