/*
 * Answers the pages' network calls by handing the setting in force, or a proposed one, to the
 * network module and turning its result into JSON. Test and apply first ask the instance manager
 * for the running instances, then pass that list on with the network manager; a failure comes back
 * as the callee's own error. The reader at the end turns the `config` argument into the typed
 * setting that both take.
 */
#include "commands/network_commands.hpp"

namespace vandrelix::commands {

namespace {

// Parsing into ordered_json keeps the members in the order the serializer wrote them; plain json
// would sort them by name.
nlohmann::ordered_json ordered(const std::string& compact) { return nlohmann::ordered_json::parse(compact); }

}  // namespace

CommandResult network_config(const std::shared_ptr<desktop::DesktopState>& state) {
  return ordered(network::network_config_to_json(state->network_manager->current_network_config()));
}

TextCommandResult test_network_config(const std::shared_ptr<desktop::DesktopState>& state,
                                      const network::NetworkConfig& config) {
  auto running = state->instance_manager->running_instances();
  auto answer = network::test_network_settings(*state->network_manager, running, config);
  if (!answer) return std::unexpected(answer.error());
  return ordered(network::network_action_answer_to_json(*answer));
}

TextCommandResult apply_network_config(const std::shared_ptr<desktop::DesktopState>& state,
                                       const network::NetworkConfig& config) {
  auto running = state->instance_manager->running_instances();
  auto stored = network::apply_network_settings(*state->network_manager, running, config);
  if (!stored) return std::unexpected(stored.error());
  // Built from the value the apply call returns, not from the `config` that came in.
  return ordered(network::network_config_to_json(*stored));
}

network::ProxyDetectionSettings program_proxy_detection() {
  network::ProxyDetectionSettings settings;
  settings.env = support::Environment::from_process();
  return settings;
}

CommandResult detect_network_proxy(const network::ProxyDetectionSettings& settings) {
  return ordered(network::proxy_detection_to_json(network::detect_proxy_candidates(settings)));
}

ReadResult<network::NetworkConfig> arg::NetworkConfig::read(const CallView& view) const {
  auto value = required_member(view, key);
  if (!value) return std::unexpected(value.error());
  auto config = network::read_network_config(value->get());
  if (!config) return std::unexpected(argument_refusal(key, view.call.name, config.error().display()));
  return std::move(*config);
}

}  // namespace vandrelix::commands
