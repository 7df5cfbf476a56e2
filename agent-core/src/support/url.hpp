// Absolute http and https URLs, parsed and serialised as the WHATWG URL Standard does it (the
// browsers' and Node's rules): scheme and host lower-cased, IPv4 numbers in every form the standard
// reads normalised to dotted decimal, IPv6 compressed, international names turned into their
// ASCII form, default ports dropped, "." and ".." path segments resolved, and path, query,
// fragment and user info percent-encoded with the standard's sets.
//
// No packaged library parses URLs this way, so this is our own, for the two special schemes the
// program handles; any other scheme and every relative reference is refused. International labels
// go through libidn2 one by one, whose IDNA2008 rules refuse a few labels the standard's looser
// UTS 46 rules accept (symbols or emoji inside an international label, hyphens at its ends, some
// "xn--" labels, labels over 63 bytes); such URLs fail to parse here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelix::support {

struct UrlError {
  std::string message;  // names the rule that failed, never quotes the input
};

enum class UrlHostKind { Domain, Ipv4, Ipv6 };

class Url {
 public:
  static std::expected<Url, UrlError> parse(std::string_view input);

  const std::string& scheme() const { return scheme_; }  // "http" or "https"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Serialised: the ASCII domain, dotted-decimal IPv4, or an IPv6 address in brackets.
  const std::string& host() const { return host_; }
  UrlHostKind host_kind() const { return host_kind_; }
  // The host as a name look-up or a socket takes it: IPv6 without its brackets.
  std::string host_without_brackets() const;
  // None when the URL gives no port or the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::uint16_t port_or_default() const;
  // The serialised path: begins with "/".
  const std::string& path() const { return path_; }
  // Without the "?" / "#"; none when the URL has no "?" / "#" at all (empty is different).
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Sets the query as already-encoded text (none removes it, "?" included).
  void set_query(std::optional<std::string> query) { query_ = std::move(query); }

  // The whole URL as text.
  std::string href() const;

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  UrlHostKind host_kind_ = UrlHostKind::Domain;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Appends application/x-www-form-urlencoded name=value pairs to a query text.
void append_form_pair(std::string& query, std::string_view name, std::string_view value);

}  // namespace vandrelix::support
