/*
 * Converts the network setting between its struct and JSON, and checks it before use. Reading
 * accepts an object or a positional array and sends both through one reader that works by field
 * index. Writing starts from one ordered form, which is dumped as it is or, for the settings file,
 * with password and secret sealed by the protector first. Reading checks types and number ranges
 * only. Whether host, port and secret fit the chosen mode is decided by the normalization at the
 * end, which also clears what the mode does not use.
 */
#include "network/network_config.hpp"

#include <array>

#include "support/text.hpp"

namespace vandrelix::network {

using support::Json;
using support::JsonError;

namespace {

// The order is a contract: a position here is the position in the array form and the case number
// in read_field. Moving a name without changing both would store values in the wrong fields.
constexpr std::array<std::string_view, 9> field_names = {
    "mode", "host", "port", "username", "password", "secret", "source", "revision", "updated_at_ms"};

// A protected value in the settings file is an object, so it can never be taken for a clear text.
constexpr std::string_view protected_member = "protected";

JsonError field_error(std::string_view name, std::string_view expected) {
  return JsonError{"network setting: `" + std::string(name) + "` must be " + std::string(expected)};
}

std::expected<std::string, JsonError> read_text(std::string_view name, const Json& value,
                                                platform::SecretProtector* protector) {
  if (value.is_string()) return value.get<std::string>();
  // Only these two fields may come as a sealed object, and only when the caller passed a
  // protector. Without one, such an object is refused as not being a string.
  bool may_be_protected = protector && (name == "password" || name == "secret");
  // The object must have exactly one member. With another member beside it, the value falls
  // through to the type error below.
  auto sealed = may_be_protected && value.is_object() && value.size() == 1 ? value.find(protected_member) : value.end();
  if (sealed != value.end() && sealed->is_string()) {
    // The field name goes along with the sealed text. It has to be the same name that
    // network_config_file_text passed when sealing.
    auto clear = protector->unprotect(sealed->get<std::string>(), name);
    if (!clear) return std::unexpected(JsonError{"network setting: `" + std::string(name) + "`: " + clear.error()});
    return std::move(*clear);
  }
  return std::unexpected(field_error(name, "a string"));
}

std::expected<void, JsonError> read_field(NetworkConfig& config, std::size_t index, const Json& value,
                                          platform::SecretProtector* protector) {
  std::string_view name = field_names[index];
  switch (index) {
    case 0: {
      auto mode = value.is_string() ? network_mode_from_text(value.get<std::string>()) : std::nullopt;
      if (!mode) return std::unexpected(field_error(name, "\"direct\", \"socks5\" or \"mtproto\""));
      config.mode = *mode;
      return {};
    }
    case 2: {
      // Zero is accepted here, since the direct mode stores port 0. The proxy modes refuse it in
      // validate_proxy_endpoint.
      auto port = support::json_integer<std::uint16_t>(value);
      if (!port) return std::unexpected(field_error(name, "an integer from 0 to 65535"));
      config.port = *port;
      return {};
    }
    case 6: {
      auto source = value.is_string() ? proxy_source_from_text(value.get<std::string>()) : std::nullopt;
      if (!source) return std::unexpected(field_error(name, "a proxy source"));
      config.source = *source;
      return {};
    }
    case 7:
    case 8: {
      auto number = support::json_integer<std::uint64_t>(value);
      if (!number) return std::unexpected(field_error(name, "an unsigned 64-bit integer"));
      (index == 7 ? config.revision : config.updated_at_ms) = *number;
      return {};
    }
    // Indexes 1, 3, 4 and 5, the free text fields: host, username, password and secret.
    default: {
      auto text = read_text(name, value, protector);
      if (!text) return std::unexpected(text.error());
      std::string* target = index == 1 ? &config.host : index == 3 ? &config.username
                          : index == 4 ? &config.password : &config.secret;
      *target = std::move(*text);
      return {};
    }
  }
}

}  // namespace

std::string_view network_mode_text(NetworkMode mode) {
  switch (mode) {
    case NetworkMode::socks5: return "socks5";
    case NetworkMode::mtproto: return "mtproto";
    // Any other value is written as direct, so the text can be read back by
    // network_mode_from_text.
    default: return "direct";
  }
}

// The match is exact and case-sensitive. "SOCKS5" gives no mode, and read_field then fails the
// whole setting instead of falling back to a default.
std::optional<NetworkMode> network_mode_from_text(std::string_view text) {
  if (text == "direct") return NetworkMode::direct;
  if (text == "socks5") return NetworkMode::socks5;
  if (text == "mtproto") return NetworkMode::mtproto;
  return std::nullopt;
}

std::string_view proxy_source_text(ProxySource source) {
  switch (source) {
    case ProxySource::system: return "system";
    case ProxySource::environment: return "environment";
    case ProxySource::common_port: return "common_port";
    default: return "manual";
  }
}

std::optional<ProxySource> proxy_source_from_text(std::string_view text) {
  if (text == "manual") return ProxySource::manual;
  if (text == "system") return ProxySource::system;
  if (text == "environment") return ProxySource::environment;
  if (text == "common_port") return ProxySource::common_port;
  return std::nullopt;
}

std::expected<NetworkConfig, JsonError> read_network_config(const Json& value, platform::SecretProtector* protector) {
  NetworkConfig config;
  if (value.is_array()) {
    if (value.size() > field_names.size()) return std::unexpected(JsonError{"network setting: more than nine values"});
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto read = read_field(config, i, value[i], protector); !read) return std::unexpected(read.error());
    }
    return config;
  }
  if (!value.is_object()) return std::unexpected(JsonError{"network setting: expected an object or an array"});
  // Looks up the known names only, so unknown members are ignored and missing ones keep their
  // defaults. A member that is present with a wrong type fails the read.
  for (std::size_t i = 0; i < field_names.size(); ++i) {
    auto it = value.find(field_names[i]);
    if (it == value.end()) continue;
    if (auto read = read_field(config, i, *it, protector); !read) return std::unexpected(read.error());
  }
  return config;
}

std::expected<NetworkConfig, JsonError> parse_network_config_file(std::string_view text,
                                                                  platform::SecretProtector& protector) {
  auto document = support::parse_strict_json(text);
  if (!document) return std::unexpected(document.error());
  return read_network_config(*document, &protector);
}

namespace {

// Holds password and secret in clear text. The members are inserted in the order of field_names,
// and ordered_json keeps that order when written.
nlohmann::ordered_json ordered_form(const NetworkConfig& config) {
  nlohmann::ordered_json out;
  out["mode"] = network_mode_text(config.mode);
  out["host"] = config.host;
  out["port"] = config.port;
  out["username"] = config.username;
  out["password"] = config.password;
  out["secret"] = config.secret;
  out["source"] = proxy_source_text(config.source);
  out["revision"] = config.revision;
  out["updated_at_ms"] = config.updated_at_ms;
  return out;
}

std::string dump(const nlohmann::ordered_json& value) {
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters. The
  // default handler would throw on them.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string network_config_to_json(const NetworkConfig& config) { return dump(ordered_form(config)); }

// Going through the text gives the payload the same replacement of invalid bytes as the written
// form, so serializing it later does not meet them.
Json network_config_payload(const NetworkConfig& config) {
  // nlohmann::json keeps its members in byte order of their names.
  return Json::parse(network_config_to_json(config));
}

std::expected<std::string, std::string> network_config_file_text(const NetworkConfig& config,
                                                                 platform::SecretProtector& protector) {
  auto form = ordered_form(config);
  for (const char* name : {"password", "secret"}) {
    const std::string& clear = form[name].get_ref<const std::string&>();
    // An empty value stays an empty string, so the file shows that nothing is set and the
    // protector is not called.
    if (clear.empty()) continue;
    auto sealed = protector.protect(clear, name);
    // A failed seal ends the whole write, so the clear value does not reach the file text in its
    // place.
    if (!sealed) return std::unexpected(sealed.error());
    // Builds the single-member object that read_text expects. The reference to the clear text
    // points into this same member and must not be used after the assignment.
    form[name] = nlohmann::ordered_json{{protected_member, *sealed}};
  }
  // One member per line, a protected value written compactly on its member's line.
  std::string text = "{\n";
  std::size_t index = 0;
  for (const auto& [name, value] : form.items()) {
    text += "  " + dump(nlohmann::ordered_json(name)) + ": " + dump(value);
    // The index is raised before the comparison, so with nine members the first eight end with a
    // comma and the ninth without.
    text += ++index < form.size() ? ",\n" : "\n";
  }
  text += "}";
  return text;
}

AgentResult<void> validate_proxy_endpoint(std::string_view host, std::uint16_t port) {
  // Outer white space is tolerated for the check but not removed for the caller, who has to trim
  // the host before storing it, as normalize_network_config does.
  std::string_view trimmed = support::trim_white_space(host);
  if (trimmed.empty()) return support::agent_failure("agent.network.hostRequired");
  if (port == 0) return support::agent_failure("agent.network.portInvalid");
  if (trimmed.find_first_of("/\\") != std::string_view::npos) return support::agent_failure("agent.network.hostInvalid");
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    auto c = support::decode_utf8_char(rest);
    if (!c) {
      rest.remove_prefix(1);  // not text: no white space here
      continue;
    }
    // Only inner white space can be left after the trim, so "my host" fails here, and so does a
    // host with a non-ASCII space inside.
    if (support::is_unicode_white_space(c->value)) return support::agent_failure("agent.network.hostInvalid");
    rest.remove_prefix(c->length);
  }
  return {};
}

AgentResult<NetworkConfig> normalize_network_config(NetworkConfig config) {
  // Trimming comes before the checks, so a secret made of spaces counts as missing in the mtproto
  // mode. The password is left untouched, because spaces can be part of it.
  config.host = std::string(support::trim_white_space(config.host));
  config.username = std::string(support::trim_white_space(config.username));
  config.secret = std::string(support::trim_white_space(config.secret));
  switch (config.mode) {
    // Nothing is validated for a direct connection: a leftover host and port 1080 become empty and
    // 0. Source, revision and time are kept in each mode.
    case NetworkMode::direct:
      config.host.clear();
      config.username.clear();
      config.password.clear();
      config.secret.clear();
      config.port = 0;
      break;
    case NetworkMode::socks5:
      if (auto valid = validate_proxy_endpoint(config.host, config.port); !valid) return std::unexpected(valid.error());
      // Credentials of the other proxy kind are dropped, so switching modes does not keep a stale
      // secret here, nor a stale username and password below.
      config.secret.clear();
      break;
    case NetworkMode::mtproto:
      if (auto valid = validate_proxy_endpoint(config.host, config.port); !valid) return std::unexpected(valid.error());
      if (config.secret.empty()) return support::agent_failure("agent.network.secretRequired");
      config.username.clear();
      config.password.clear();
      break;
  }
  return config;
}

}  // namespace vandrelix::network
