// How the update service reaches its update server: the built-in texts (base URL, request-signing
// secret, bundle secret) kept scrambled in the program and restored on each use, the list of
// server bases, the signed URL every request to a server path carries (_t and _s), the name
// resolver with its IPv4/IPv6 preference, and the HTTP client settings all update requests share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_error.hpp"
#include "support/crypto.hpp"
#include "support/http_client.hpp"
#include "support/url.hpp"

namespace vandrelix::patch {

struct ScrambledText {
  std::span<const std::uint8_t> bytes;  // one per character
  std::uint8_t seed = 0;
};

enum class BuiltinText { UpdateServerBaseUrl, UpdateSigningSecret, BundleSecret };

// The build's scrambled value (generated from the build settings; empty when not set).
ScrambledText builtin_text(BuiltinText which);

// Restores one built-in text; the caller's SecretText wipes it when dropped. Never fails.
support::SecretText unscramble_builtin_text(const ScrambledText& text);

// The one base: the restored base URL without its trailing "/"s.
std::vector<std::string> update_server_bases();
std::vector<std::string> update_server_bases(const ScrambledText& base_url);

// The URL of a path on the update server with the query _t={unix seconds}&_s={signature}; any query
// the base or the path brought is dropped, a fragment is kept. Fails with "agent.update.checkFailed"
// when the joined text is no absolute http(s) URL or the clock is before 1970.
support::AgentResult<support::Url> signed_update_url(std::string_view base, std::string_view path);
support::AgentResult<support::Url> signed_update_url(std::string_view base, std::string_view path,
                                                     const ScrambledText& signing_secret,
                                                     std::chrono::system_clock::time_point now);

// The addresses of a host with one family first: IPv4 unless ipv6_first, each family in the order
// the look-up gave. An IP literal is its own single address, without a look-up.
support::ResolveResult resolve_update_host(std::string_view host, bool ipv6_first);
support::ResolveResult resolve_update_host(std::string_view host, bool ipv6_first,
                                           const support::HostResolver& lookup);

// The resolver of one update HTTP client. Copies share one ipv6_first flag, which the download
// loop sets and each new connection's look-up reads.
class UpdateHostResolver {
 public:
  UpdateHostResolver();
  explicit UpdateHostResolver(support::HostResolver lookup);

  void set_ipv6_first(bool value) const { ipv6_first_->store(value, std::memory_order_relaxed); }
  bool ipv6_first() const { return ipv6_first_->load(std::memory_order_relaxed); }

  support::ResolveResult resolve(std::string_view host) const;
  // The callable the HTTP client takes; it keeps the flag alive.
  support::HostResolver client_resolver() const;

 private:
  std::shared_ptr<std::atomic<bool>> ipv6_first_;
  support::HostResolver lookup_;
};

inline constexpr int update_max_redirects = 5;

// User-Agent "Vandrelix/1.0.0", Accept "*/*", at most 5 redirects, HTTP/1.1 only, no-delay, the
// resolver; no time-outs: each flow adds its own.
support::HttpClientBuilder update_http_client_builder(const UpdateHostResolver& resolver);

}  // namespace vandrelix::patch
