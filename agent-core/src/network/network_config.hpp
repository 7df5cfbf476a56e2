// The machine-wide network setting shared by every runtime instance: its types, its reading
// rules (the command argument and the settings file), its normal form, and its three written
// forms (the compact answer, the indented settings file, the runtime action payload).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_protection.hpp"
#include "support/agent_error.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::network {

using support::AgentResult;

enum class NetworkMode : std::uint8_t { direct = 0, socks5 = 1, mtproto = 2 };
enum class ProxySource : std::uint8_t { manual = 0, system = 1, environment = 2, common_port = 3 };

std::string_view network_mode_text(NetworkMode mode);
std::optional<NetworkMode> network_mode_from_text(std::string_view text);
std::string_view proxy_source_text(ProxySource source);
std::optional<ProxySource> proxy_source_from_text(std::string_view text);

struct NetworkConfig {
  NetworkMode mode = NetworkMode::direct;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::string secret;
  ProxySource source = ProxySource::manual;
  std::uint64_t revision = 0;
  std::uint64_t updated_at_ms = 0;

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// Reads an already parsed value: an object (every member optional, unknown ones skipped) or an
// array of at most nine values in field order. `protector`, when given, opens protected
// `password` and `secret` values; without it only clear texts are accepted.
std::expected<NetworkConfig, support::JsonError> read_network_config(const support::Json& value,
                                                                     platform::SecretProtector* protector = nullptr);

// Reads the settings file's text: strict JSON (no byte-order mark, no member twice, nothing after
// the value), then read_network_config with protected values opened.
std::expected<NetworkConfig, support::JsonError> parse_network_config_file(std::string_view text,
                                                                           platform::SecretProtector& protector);

// The settings file's indented text, with a non-empty password and secret protected.
std::expected<std::string, std::string> network_config_file_text(const NetworkConfig& config,
                                                                 platform::SecretProtector& protector);

// The compact answer form: the nine members in field order.
std::string network_config_to_json(const NetworkConfig& config);

// The runtime action payload: the nine members in byte order of their names, clear texts.
support::Json network_config_payload(const NetworkConfig& config);

AgentResult<void> validate_proxy_endpoint(std::string_view host, std::uint16_t port);
AgentResult<NetworkConfig> normalize_network_config(NetworkConfig config);

}  // namespace vandrelix::network
