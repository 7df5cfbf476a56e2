// The program's HTTP client, on libcurl: GET requests to http and https URLs with the settings a
// caller chooses (time-outs, keep-alive, no-delay, HTTP/1.1 only, user agent, default headers, a
// redirect limit), the body handed over chunk by chunk as it arrives.
//
// Every request opens a connection of its own, so no idle connection is ever reused. Redirects are
// followed here rather than inside libcurl, so that each hop's host goes through the caller's
// resolver (which decides the order of the addresses) and each hop's target is checked again.
// Proxies come from the proxy variables of an Environment, read the way curl reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/environment.hpp"
#include "support/url.hpp"

namespace vandrelix::support {

// One address of a host, port left to the URL.
struct ResolvedAddress {
  bool ipv6 = false;
  std::string ip;  // numeric form, IPv6 without brackets
  friend bool operator==(const ResolvedAddress&, const ResolvedAddress&) = default;
};

struct ResolveError {
  std::string message;
};

using ResolveResult = std::expected<std::vector<ResolvedAddress>, ResolveError>;
using HostResolver = std::function<ResolveResult(std::string_view host)>;

// The system's name resolution (getaddrinfo), addresses in the order it gives them.
ResolveResult system_host_lookup(std::string_view host);

// An IPv4 or IPv6 literal (brackets allowed around IPv6); none for a name.
std::optional<ResolvedAddress> ip_literal(std::string_view host);

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first header of that name, compared without letter case.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

// The status line and headers of the final answer (after redirects).
struct ResponseHead {
  int status = 0;
  HttpHeaders headers;  // values as received, surrounding blanks removed
  // The body length when the answer announces it exactly (Content-Length, no transfer coding).
  std::optional<std::uint64_t> content_length;
  std::string url;  // the URL that gave this answer
};

enum class HttpFailureKind {
  Setup,             // the client or the request could not be set up
  Resolve,           // name resolution failed
  Connect,           // no connection could be made
  Tls,               // the TLS handshake or the certificate check failed
  Timeout,           // the connect or the total time-out passed
  ReadTimeout,       // no data arrived for the read time-out
  TooManyRedirects,  // more redirects in a row than the limit
  BadRedirect,       // a redirect to a target that is not an http or https URL
  Transfer,          // the connection failed while sending or receiving
  Stopped,           // the response handler asked to stop
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Transfer;
  bool head_received = false;  // the final answer's head had been handed over
  std::string message;         // for diagnostic lines; names no secret
};

// Called once with the final head, then once per body chunk; false stops the exchange.
struct ResponseHandler {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
};

struct HttpResponse {
  ResponseHead head;
  std::string body;
};

class HttpClient;

struct HttpClientBuilder {
  using ms = std::chrono::milliseconds;

  std::string user_agent;
  HttpHeaders default_headers;  // sent on every request unless the request names them itself
  int max_redirects = 10;
  bool http1_only = false;
  bool tcp_nodelay = true;
  std::optional<ms> tcp_keepalive;    // none: keep-alive probes off
  std::optional<ms> connect_timeout;  // none: libcurl's own limit
  std::optional<ms> read_timeout;     // longest wait for data once connected
  std::optional<ms> total_timeout;    // the whole request, redirects and body included
  // Empty: libcurl resolves names itself. Its look-up counts against the connect and total
  // time-outs like libcurl's own: one that outlasts the sooner of them is a Timeout failure.
  HostResolver resolver;
  // The proxy variables to honour; none means this process's environment.
  std::optional<Environment> proxy_environment;

  std::expected<HttpClient, HttpFailure> build() const;
};

class HttpClient {
 public:
  // One GET exchange. The handler sees only the final answer, never a redirect's.
  std::expected<void, HttpFailure> get(const Url& url, const HttpHeaders& headers,
                                       const ResponseHandler& handler) const;

  // The whole answer, body collected in memory.
  std::expected<HttpResponse, HttpFailure> fetch(const Url& url, const HttpHeaders& headers = {}) const;

 private:
  friend struct HttpClientBuilder;
  HttpClient() = default;
  HttpClientBuilder settings_;
  Environment proxy_environment_;
};

// The proxy curl would use for a URL's scheme: "http_proxy" for http, "https_proxy" or
// "HTTPS_PROXY" for https, else "all_proxy" or "ALL_PROXY"; none when unset or empty.
std::optional<std::string> proxy_for_scheme(const Environment& env, std::string_view scheme);

}  // namespace vandrelix::support
