// Proxy detection: gathers the proxy endpoints this machine knows of (the proxy variables, the
// desktop's proxy settings, common local proxy ports), asks each with a SOCKS5 greeting whether
// it speaks SOCKS5, and answers those that do. It changes nothing and never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/network_config.hpp"
#include "support/environment.hpp"

namespace vandrelix::network {

struct ProxyCandidate {
  std::string type = "socks5";
  std::string host;
  std::uint16_t port = 0;
  ProxySource source = ProxySource::manual;
  bool reachable = false;

  friend bool operator==(const ProxyCandidate&, const ProxyCandidate&) = default;
};

struct ProxyDetection {
  std::string platform = "windows";
  std::vector<ProxyCandidate> candidates;
};

// One system query: a program and its arguments.
struct ProxyQuery {
  std::string program;
  std::vector<std::string> args;
};

struct ProxyDetectionSettings {
  support::Environment env;
  std::vector<std::uint16_t> common_ports = {1080, 1081, 1234, 2080, 3080, 4080, 7890, 7891,
                                             8080, 8787, 8889, 9050, 9150, 10808, 12345, 41080};
  // The desktop's SOCKS proxy, then its HTTP proxy (GNOME settings).
  std::vector<ProxyQuery> system_queries = {
      {"gsettings", {"list-recursively", "org.gnome.system.proxy.socks"}},
      {"gsettings", {"list-recursively", "org.gnome.system.proxy.http"}},
  };
  std::chrono::milliseconds query_limit{4000};
  std::chrono::milliseconds probe_limit{650};
};

ProxyDetection detect_proxy_candidates(const ProxyDetectionSettings& settings);

// The compact answer: {"platform":...,"candidates":[{"type","host","port","source","reachable"}]}.
std::string proxy_detection_to_json(const ProxyDetection& detection);

std::optional<ProxyCandidate> parse_proxy_text(std::string_view piece, ProxySource source);
std::vector<ProxyCandidate> proxy_candidates_from_text(std::string_view text, ProxySource source);

// ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy in this order.
std::vector<ProxyCandidate> environment_candidates(const support::Environment& env);

// Turns "list-recursively" output of a GNOME proxy schema into "host:port" text.
std::string gsettings_proxy_text(std::string_view output);

std::vector<ProxyCandidate> system_proxy_candidates(const ProxyDetectionSettings& settings);

// Gives the candidate with `reachable` set when the endpoint answers the greeting 05 02 00 02 with
// 05 00 or 05 02 within the limit (name resolution included).
std::optional<ProxyCandidate> probe_socks5_endpoint(ProxyCandidate candidate, std::chrono::milliseconds limit);

int source_priority(ProxySource source);
void stable_sort_candidates_by_source(std::vector<ProxyCandidate>& candidates);
void stable_sort_candidates_by_source_and_port(std::vector<ProxyCandidate>& candidates);
void dedup_proxy_candidates(std::vector<ProxyCandidate>& candidates);

}  // namespace vandrelix::network
