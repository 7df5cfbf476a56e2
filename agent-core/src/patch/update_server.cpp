/*
 * Builds what an update request needs: the server base, a signed URL, a host look-up with a chosen
 * address family first, and the shared client settings. Built-in texts are restored just before
 * use into SecretText buffers. The short overloads fill in the built-in text, the system clock or
 * the system look-up and pass on to the longer ones, which take them as arguments. A client gets
 * its resolver as a callable holding a copy of UpdateHostResolver, whose family flag is shared
 * between copies and read again on each look-up.
 */
#include "patch/update_server.hpp"

#include <algorithm>

#include "patch/versions.hpp"
#include "support/hex.hpp"

namespace vandrelix::patch {

namespace {

// Must match cmake/BuiltinTexts.cmake, which prepares the stored bytes.
constexpr unsigned scramble_step = 59;
constexpr unsigned scramble_seed_modulus = 7;
constexpr unsigned scramble_index_modulus = 13;

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

support::SecretText unscramble_builtin_text(const ScrambledText& text) {
  // Room for two UTF-8 bytes per character, so appending never reallocates and leaves no copy.
  support::SecretText out(text.bytes.size() * 2);
  std::string& value = out.value();
  for (std::size_t i = 0; i < text.bytes.size(); ++i) {
    auto key = static_cast<std::uint8_t>((text.seed + scramble_step * i) % 256);
    // The subtraction wraps modulo 256. With seed 10 and i = 2 the key is (10 + 118) % 256 = 128,
    // and a stored 198 gives 198 ^ 128 = 70, then 70 - 3 - 2 = 65, the letter "A".
    auto v = static_cast<std::uint8_t>((text.bytes[i] ^ key) - text.seed % scramble_seed_modulus -
                                       i % scramble_index_modulus);
    if (v < 0x80) {
      value += static_cast<char>(v);
    } else {
      // Values from 0x80 up are code points U+0080 to U+00FF and take two UTF-8 bytes: 0xE9
      // becomes 0xC3 0xA9.
      value += static_cast<char>(0xC0 | (v >> 6));
      value += static_cast<char>(0x80 | (v & 0x3F));
    }
  }
  return out;
}

std::vector<std::string> update_server_bases() {
  return update_server_bases(builtin_text(BuiltinText::UpdateServerBaseUrl));
}

std::vector<std::string> update_server_bases(const ScrambledText& base_url) {
  support::SecretText restored = unscramble_builtin_text(base_url);
  return {std::string(without_trailing_slashes(restored.view()))};
}

support::AgentResult<support::Url> signed_update_url(std::string_view base, std::string_view path) {
  return signed_update_url(base, path, builtin_text(BuiltinText::UpdateSigningSecret),
                           std::chrono::system_clock::now());
}

support::AgentResult<support::Url> signed_update_url(std::string_view base, std::string_view path,
                                                     const ScrambledText& signing_secret,
                                                     std::chrono::system_clock::time_point now) {
  std::string joined(without_trailing_slashes(base));
  if (!path.starts_with('/')) joined += '/';
  joined += path;
  auto url = support::Url::parse(joined);
  if (!url) return support::agent_failure("agent.update.checkFailed");
  url->set_query(std::nullopt);

  auto since_epoch = now.time_since_epoch();
  // Tested before the cast to seconds, which rounds toward zero and would turn half a second
  // before 1970 into a valid 0.
  if (since_epoch < std::chrono::system_clock::duration::zero()) return support::agent_failure("agent.update.checkFailed");
  std::string t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  support::SecretText secret = unscramble_builtin_text(signing_secret);
  // The signed message is the parsed path, including any path the base brought, then ":" and the
  // same seconds sent as _t, for example "/a/b:1700000000".
  support::Sha256Digest mac = support::hmac_sha256(secret.view(), url->path() + ":" + t);
  // The signature is the first 8 bytes of the digest, written as 16 hex digits.
  std::string s = support::encode_hex_lower(std::span<const std::uint8_t>(mac.data(), 8));
  support::secure_wipe(std::span<std::uint8_t>(mac));

  std::string query;
  support::append_form_pair(query, "_t", t);
  support::append_form_pair(query, "_s", s);
  url->set_query(std::move(query));
  return std::move(*url);
}

support::ResolveResult resolve_update_host(std::string_view host, bool ipv6_first) {
  return resolve_update_host(host, ipv6_first, support::system_host_lookup);
}

support::ResolveResult resolve_update_host(std::string_view host, bool ipv6_first,
                                           const support::HostResolver& lookup) {
  if (auto literal = support::ip_literal(host)) return std::vector<support::ResolvedAddress>{*literal};
  auto addresses = lookup(host);
  if (!addresses) return addresses;
  std::stable_sort(addresses->begin(), addresses->end(),
                   [ipv6_first](const support::ResolvedAddress& a, const support::ResolvedAddress& b) {
                     // False sorts before true, so addresses of the preferred family come first.
                     // With ipv6_first false, a look-up giving 6a, 4a, 6b, 4b is returned as 4a,
                     // 4b, 6a, 6b.
                     return (a.ipv6 != ipv6_first) < (b.ipv6 != ipv6_first);
                   });
  return addresses;
}

UpdateHostResolver::UpdateHostResolver() : UpdateHostResolver(support::system_host_lookup) {}

UpdateHostResolver::UpdateHostResolver(support::HostResolver lookup)
    : ipv6_first_(std::make_shared<std::atomic<bool>>(false)), lookup_(std::move(lookup)) {}

support::ResolveResult UpdateHostResolver::resolve(std::string_view host) const {
  return resolve_update_host(host, ipv6_first(), lookup_);
}

support::HostResolver UpdateHostResolver::client_resolver() const {
  // Captures a copy, so the callable may outlive this object, while set_ipv6_first on the original
  // still reaches it.
  return [self = *this](std::string_view host) { return self.resolve(host); };
}

support::HttpClientBuilder update_http_client_builder(const UpdateHostResolver& resolver) {
  support::HttpClientBuilder builder;
  builder.user_agent = "Vandrelix/" + std::string(AGENT_VERSION);
  builder.default_headers = {{"Accept", "*/*"}};
  builder.max_redirects = update_max_redirects;
  builder.http1_only = true;
  builder.tcp_nodelay = true;
  builder.resolver = resolver.client_resolver();
  return builder;
}

}  // namespace vandrelix::patch
