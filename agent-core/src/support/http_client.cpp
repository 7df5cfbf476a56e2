/*
 * Runs one GET as a chain of hops, each with a new libcurl handle and its own Exchange, the state
 * its callbacks share. Before a hop the host may be looked up and its addresses given to the
 * handle. During it, header lines build the head, finish_head tells interim, redirect and final
 * heads apart, and only a final head lets body data through to the handler. Callbacks that stop a
 * transfer record why, and failure_of reads those flags before libcurl's own code. The loop then
 * ends or takes the redirect target as its next URL.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "support/deadline_call.hpp"

namespace vandrelix::support {

namespace {

using Clock = std::chrono::steady_clock;

// The global set-up runs once even when several threads build clients together; its outcome is
// kept, so a failure is not retried.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Owns one hop's libcurl objects, so every early return in get releases them. The lists are freed
// after the handle because libcurl keeps pointers to them rather than copies.
struct CurlHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~CurlHandle() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

// What one hop (one request, no redirect followed) saw.
struct Exchange {
  const ResponseHandler* handler = nullptr;
  const HttpClientBuilder* settings = nullptr;
  std::string url;
  ResponseHead head;
  // True until a final or redirect head has ended; header lines after that are ignored.
  bool in_head = true;
  bool head_delivered = false;
  bool redirect = false;
  // Set when the handler returned false, so that the resulting libcurl error is reported as
  // Stopped.
  bool stopped = false;
  bool read_timed_out = false;
  bool connected = false;
  // Start of the current wait for data; the header, body and progress callbacks all move it
  // forward.
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  CURL* easy = nullptr;
};

// Decides at the blank line that ends a head whether it is the final answer.
bool finish_head(Exchange& x) {
  // An interim answer such as 100 is followed by another head on the same exchange, so what was
  // collected is cleared and reading goes on.
  if (x.head.status >= 100 && x.head.status < 200) {
    x.head = ResponseHead{};
    x.in_head = true;
    return true;
  }
  x.in_head = false;
  // A redirect status without a Location leads nowhere, so it falls through and is handed over as
  // the final answer.
  if (is_redirect_status(x.head.status) && find_header(x.head.headers, "Location")) {
    x.redirect = true;
    return true;
  }
  const std::string* length = find_header(x.head.headers, "Content-Length");
  // With a transfer coding the header would not give the exact body length; a value that is not a
  // plain decimal number leaves the length unset.
  if (length && !find_header(x.head.headers, "Transfer-Encoding")) x.head.content_length = parse_decimal(*length);
  x.head.url = x.url;
  x.head_delivered = true;
  if (x.handler->on_head && !x.handler->on_head(x.head)) {
    x.stopped = true;
    return false;
  }
  return true;
}

// libcurl calls this once per header line, the status line and the closing blank line included.
// Returning anything but the line's full size makes it abort the transfer, which is how a refusal
// from finish_head takes effect.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  x.last_activity = Clock::now();
  std::string_view line(data, size * count);
  std::string_view content = trim_blanks(line);
  if (!x.in_head) {
    // Trailers after a chunked body: not part of the head the handler saw.
    return line.size();
  }
  if (content.empty()) return finish_head(x) ? line.size() : 0;
  if (content.starts_with("HTTP/")) {
    x.head = ResponseHead{};
    auto space = content.find(' ');
    if (space != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the space is at index 8 and the three characters after it give 200;
      // an unreadable code leaves the status 0.
      auto code = parse_decimal(content.substr(space + 1, 3));
      x.head.status = code ? static_cast<int>(*code) : 0;
    }
    return line.size();
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return line.size();
  x.head.headers.push_back(HttpHeader{std::string(trim_blanks(content.substr(0, colon))),
                                      std::string(trim_blanks(content.substr(colon + 1)))});
  return line.size();
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t n = size * count;
  x.last_activity = Clock::now();
  // A redirect's body is accepted and dropped: the handler must not see it, and reporting fewer
  // bytes than given would fail the hop.
  if (!x.head_delivered || x.redirect) return n;
  if (x.handler->on_data && !x.handler->on_data(std::string_view(data, n))) {
    x.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl has no time-out for one wait for data; the progress callback measures it.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& x = *static_cast<Exchange*>(user);
  auto now = Clock::now();
  // The read time-out must not count name resolution, connecting or the TLS handshake. The
  // pre-transfer time stays 0 until these are done, and only then does the wait for data begin.
  if (!x.connected) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(x.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) return 0;
    x.connected = true;
    x.last_activity = now;
  }
  // Bytes sent count as activity as well as bytes received.
  if (down != x.last_down || up != x.last_up) {
    x.last_down = down;
    x.last_up = up;
    x.last_activity = now;
  }
  if (x.settings->read_timeout && now - x.last_activity > *x.settings->read_timeout) {
    x.read_timed_out = true;
    // A non-zero return makes libcurl abort; the flag set just before lets failure_of tell this
    // from other aborts.
    return 1;
  }
  return 0;
}

// The flags are checked before the code because a transfer stopped by a callback ends with a
// general write or abort error that says nothing of the cause.
HttpFailure failure_of(CURLcode code, const Exchange& x, const char* detail) {
  HttpFailure f;
  f.head_received = x.head_delivered;
  f.message = fmt::format("{}{}{}", curl_easy_strerror(code), *detail ? ": " : "", detail);
  if (x.stopped) {
    f.kind = HttpFailureKind::Stopped;
  } else if (x.read_timed_out) {
    f.kind = HttpFailureKind::ReadTimeout;
    f.message = "no data arrived within the read time-out";
  } else {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        f.kind = HttpFailureKind::Resolve;
        break;
      case CURLE_COULDNT_CONNECT:
        f.kind = HttpFailureKind::Connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        f.kind = HttpFailureKind::Timeout;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        f.kind = HttpFailureKind::Tls;
        break;
      default:
        f.kind = HttpFailureKind::Transfer;
        break;
    }
  }
  return f;
}

// A resolver has no time-out of its own, while libcurl counts its own look-ups against the connect
// time-out and the total one: ours is bounded the same way, abandoned when the sooner one passes.
// Nothing when it was abandoned.
std::optional<ResolveResult> bounded_lookup(const HostResolver& resolver, std::string host,
                                            std::optional<std::chrono::milliseconds> connect_timeout,
                                            std::optional<Clock::time_point> deadline) {
  // With no limit to keep, the look-up runs on the calling thread.
  if (!connect_timeout && !deadline) return resolver(host);
  auto until = deadline.value_or(Clock::time_point::max());
  // The sooner limit wins: with a connect time-out of 5 s and 3 s left in total, the wait ends
  // after 3 s.
  if (connect_timeout) until = std::min(until, Clock::now() + *connect_timeout);
  // The thread may outlive this call, so it gets its own copies of the resolver and the host;
  // whatever the resolver refers to must live as long.
  return call_until<ResolveResult>(until, [resolver, host = std::move(host)] { return resolver(host); });
}

// Builds an entry in the form CURLOPT_RESOLVE takes, such as "name:443:first,second", keeping the
// order of the addresses. IPv6 addresses go in brackets because their own colons would clash with
// the separators.
std::string resolve_entry(const Url& url, const std::vector<ResolvedAddress>& addresses) {
  std::string entry = fmt::format("{}:{}:", url.host(), url.port_or_default());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ',';
    entry += addresses[i].ipv6 ? fmt::format("[{}]", addresses[i].ip) : addresses[i].ip;
  }
  return entry;
}

}  // namespace

// The pointer leads into the given list, so it holds only while that list lives unchanged; null
// means there is no such header.
const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::optional<std::string> proxy_for_scheme(const Environment& env, std::string_view scheme) {
  auto pick = [&env](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
    for (auto name : names) {
      // An empty variable counts as unset, so the search moves on: with https_proxy empty and
      // HTTPS_PROXY set, the latter is used.
      if (auto value = env.get(name); value && !value->empty()) return value;
    }
    return std::nullopt;
  };
  // Upper-case HTTP_PROXY is ignored on purpose, as curl does: CGI servers set it from a request header.
  std::optional<std::string> proxy = scheme == "https" ? pick({"https_proxy", "HTTPS_PROXY"}) : pick({"http_proxy"});
  if (!proxy) proxy = pick({"all_proxy", "ALL_PROXY"});
  return proxy;
}

std::expected<HttpClient, HttpFailure> HttpClientBuilder::build() const {
  if (!curl_ready()) return std::unexpected(HttpFailure{HttpFailureKind::Setup, false, "libcurl did not start"});
  HttpClient client;
  client.settings_ = *this;
  // The proxy variables are fixed here; changes to the process's environment after this do not
  // reach the client.
  client.proxy_environment_ = proxy_environment ? *proxy_environment : Environment::from_process();
  return client;
}

// Each pass of the loop is one hop. An error status such as 404 is still an answer: it goes to the
// handler and the call succeeds.
std::expected<void, HttpFailure> HttpClient::get(const Url& start, const HttpHeaders& headers,
                                                 const ResponseHandler& handler) const {
  // Set once before the loop, so all hops share it: with 10 s in total and 4 s spent on the first
  // hop, the second has 6 s.
  const auto deadline = settings_.total_timeout
                            ? std::optional<Clock::time_point>(Clock::now() + *settings_.total_timeout)
                            : std::nullopt;
  Url url = start;
  for (int redirects = 0;; ++redirects) {
    CurlHandle handle;
    if (!handle.easy) return std::unexpected(HttpFailure{HttpFailureKind::Setup, false, "no libcurl handle"});
    CURL* easy = handle.easy;
    Exchange x;
    x.handler = &handler;
    x.settings = &settings_;
    x.url = url.href();
    x.easy = easy;
    char error_text[CURL_ERROR_SIZE] = {};

    auto proxy = proxy_for_scheme(proxy_environment_, url.scheme());
    if (settings_.resolver && url.host_kind() == UrlHostKind::Domain) {
      auto addresses = bounded_lookup(settings_.resolver, std::string(url.host()), settings_.connect_timeout, deadline);
      // Three outcomes are told apart here: no result in time, a resolver error, and an empty
      // list. Only a list with addresses is given to libcurl, which then makes no look-up of its
      // own for this host and port.
      if (addresses && *addresses && !(*addresses)->empty()) {
        handle.resolve = curl_slist_append(handle.resolve, resolve_entry(url, **addresses).c_str());
      } else if (!proxy) {
        // Through a proxy the proxy resolves the name; without one there is nowhere to connect.
        if (!addresses) {
          return std::unexpected(HttpFailure{HttpFailureKind::Timeout, false, "name resolution outlasted the time-out"});
        }
        return std::unexpected(HttpFailure{HttpFailureKind::Resolve, false,
                                           *addresses ? "the name has no address" : addresses->error().message});
      }
    }

    // Request headers: the defaults unless the request gives the same name itself.
    HttpHeaders all = headers;
    for (const auto& h : settings_.default_headers) {
      // Compared with the caller's headers, not the growing list, so two defaults of the same name
      // are both sent.
      if (!find_header(headers, h.name)) all.push_back(h);
    }
    for (const auto& h : all) {
      handle.headers = curl_slist_append(handle.headers, fmt::format("{}: {}", h.name, h.value).c_str());
    }

    curl_easy_setopt(easy, CURLOPT_URL, x.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    // Makes libcurl hand back each redirect, so the loop can count it and check its target.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, settings_.tcp_nodelay ? 1L : 0L);
    if (settings_.http1_only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (settings_.tcp_keepalive) {
      // libcurl takes whole seconds here: 2500 ms becomes 2, and 500 ms, which would become 0, is
      // raised to 1.
      long seconds = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                             *settings_.tcp_keepalive).count()));
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, seconds);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, seconds);
    }
    if (settings_.connect_timeout) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout->count()));
    }
    if (deadline) {
      // Worked out after the look-up, so the time spent there is taken off what the transfer may
      // use.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // This must return rather than pass the value on, because libcurl reads a time-out of 0 as
      // no limit.
      if (left <= 0) {
        return std::unexpected(HttpFailure{HttpFailureKind::Timeout, false, "the total time-out passed"});
      }
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    if (!settings_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);
    if (handle.resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, handle.resolve);
    // An explicit proxy, or "" so that libcurl does not read the environment behind our back.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    // The lower-case name wins whenever it is set, even to an empty value.
    auto no_proxy = proxy_environment_.get("no_proxy");
    if (!no_proxy) no_proxy = proxy_environment_.get("NO_PROXY");
    if (no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy->c_str());
    // Without this, a proxy's reply to CONNECT would reach on_header_line and its 200 would be
    // taken for the final head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    // Progress calls are off by default, and the read time-out depends on them.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);

    CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) return std::unexpected(failure_of(code, x, error_text));
    if (!x.redirect) {
      // libcurl can report success though no final head came, and the handler has then been told
      // nothing.
      if (!x.head_delivered) {
        return std::unexpected(HttpFailure{HttpFailureKind::Transfer, false, "the answer ended without a head"});
      }
      return {};
    }

    // With a limit of 10, ten redirects are followed and the eleventh fails; a limit of 0 refuses
    // the first.
    if (redirects + 1 > settings_.max_redirects) {
      return std::unexpected(HttpFailure{HttpFailureKind::TooManyRedirects, false,
                                         fmt::format("more than {} redirects", settings_.max_redirects)});
    }
    // libcurl resolves the Location against the URL it asked for, as the standard does.
    char* location = nullptr;
    // The text belongs to the handle, which is destroyed at the end of this pass, so it must be
    // parsed before then.
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    auto next = location ? Url::parse(location) : std::unexpected(UrlError{"no redirect target"});
    if (!next) {
      return std::unexpected(
          HttpFailure{HttpFailureKind::BadRedirect, false, "a redirect to a target that is not an http(s) URL"});
    }
    url = std::move(*next);
  }
}

// Its handler always accepts, so Stopped cannot come from here; if the transfer breaks midway, the
// part of the body already collected is dropped.
std::expected<HttpResponse, HttpFailure> HttpClient::fetch(const Url& url, const HttpHeaders& headers) const {
  HttpResponse response;
  ResponseHandler handler{
      [&response](const ResponseHead& head) {
        response.head = head;
        return true;
      },
      [&response](std::string_view chunk) {
        response.body.append(chunk);
        return true;
      }};
  auto result = get(url, headers, handler);
  if (!result) return std::unexpected(result.error());
  return response;
}

ResolveResult system_host_lookup(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return std::unexpected(ResolveError{gai_strerror(rc)});
  std::vector<ResolvedAddress> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      out.push_back({false, text});
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      out.push_back({true, text});
    }
  }
  freeaddrinfo(list);
  return out;
}

std::optional<ResolvedAddress> ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text(host);
  // Sized for the 16 bytes of an IPv6 address, so the 4 of an IPv4 address fit as well.
  unsigned char buffer[sizeof(in6_addr)];
  char normal[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) {
    inet_ntop(AF_INET, buffer, normal, sizeof normal);
    return ResolvedAddress{false, normal};
  }
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    // Writing the parsed bytes back gives one spelling per address: "0:0:0:0:0:0:0:1" comes out as
    // "::1", so equal addresses compare equal as text.
    inet_ntop(AF_INET6, buffer, normal, sizeof normal);
    return ResolvedAddress{true, normal};
  }
  return std::nullopt;
}

}  // namespace vandrelix::support
