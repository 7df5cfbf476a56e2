// The runtime pages' view of the machine-wide network setting: read the setting in force, have the
// first running instance try a proposed one, hand a new one to every running instance and then
// store it, and look for SOCKS5 proxies this machine names or listens on. Refusals of a runtime
// reach the page as the runtime's own text.
#pragma once

#include "commands/dispatcher.hpp"
#include "desktop/desktop_state.hpp"
#include "network/proxy_detection.hpp"

#include <memory>

namespace vandrelix::commands {

namespace arg {

// The `config` argument: an object (or the nine fields as an array), every member optional; a
// member of the wrong type refuses the call. Password and secret come in clear.
struct NetworkConfig {
  std::string_view key = "config";
  using value_type = network::NetworkConfig;
  ArgumentInfo info() const { return {key, "NetworkConfig"}; }
  ReadResult<value_type> read(const CallView& view) const;
};

}  // namespace arg

// The program's own detection: its environment (proxy variables and PATH for the system queries).
network::ProxyDetectionSettings program_proxy_detection();

CommandResult network_config(const std::shared_ptr<desktop::DesktopState>& state);
TextCommandResult test_network_config(const std::shared_ptr<desktop::DesktopState>& state,
                                      const network::NetworkConfig& config);
TextCommandResult apply_network_config(const std::shared_ptr<desktop::DesktopState>& state,
                                       const network::NetworkConfig& config);
CommandResult detect_network_proxy(const network::ProxyDetectionSettings& settings);

}  // namespace vandrelix::commands
