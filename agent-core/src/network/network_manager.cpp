/*
 * Loads one network setting at start, holds it in memory, replaces it on save and posts it to
 * runtimes by port. The stored file is parsed and brought to normal form before
 * create_network_manager builds a manager. A save writes the file first and the held copy second;
 * applying a setting sends it to the runtimes before it is saved. Two locks divide the work:
 * operation_lock_ keeps saves in sequence, and settings_mutex_ guards the held setting against
 * concurrent readers.
 */
#include "network/network_manager.hpp"

#include <sys/stat.h>

#include <limits>

#include "paths/data_dir.hpp"
#include "paths/stored_file.hpp"
#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "support/io_error.hpp"

namespace vandrelix::network {

using support::log_network_failure;

std::expected<std::unique_ptr<NetworkManager>, support::NetworkError> create_network_manager(
    const fs::path& data_dir, const fs::path& runtime_dir, const std::string& access_token,
    const NetworkManager::Options& options) {
  auto fail = [](support::AgentError error) { return std::unexpected(support::NetworkError{std::move(error)}); };
  if (access_token.size() < 32) return fail(support::make_agent_error("agent.operation.failed"));

  NetworkConfig stored;
  fs::path file = paths::network_config_path(data_dir);
  struct stat st {};
  // The reason for a failure is read from errno afterwards, so no other system call may come
  // between this one and the check.
  bool present = ::stat(file.c_str(), &st) == 0;
  if (!present && !support::is_not_found(support::last_errno())) {
    // Only a missing file means the default: taking it after a passing failure would let the next
    // save replace the user's setting.
    return fail(log_network_failure("agent.network.configFileFailed", support::describe_io_error(support::last_errno())));
  }
  if (present) {
    auto text = paths::read_whole_file(file);
    if (!text) {
      return fail(log_network_failure("agent.network.configFileFailed", support::describe_io_error(text.error())));
    }
    platform::SecretProtector protector(options.protection_key_file);
    auto parsed = parse_network_config_file(*text, protector);
    // Wiped before the parse result is looked at, so the text, which may hold a clear password, is
    // cleared on the failure path too.
    support::secure_wipe(*text);
    // The error names the kind and place only, never the file's content.
    if (!parsed) return fail(log_network_failure("agent.network.configFileFailed", parsed.error().display()));
    stored = std::move(*parsed);
  }
  // The default setting passes through here as well. A stored setting that fails these checks
  // stops the start instead of being replaced by the default.
  auto normal = normalize_network_config(std::move(stored));
  if (!normal) return fail(normal.error());
  return std::make_unique<NetworkManager>(data_dir, runtime_dir, access_token, std::move(*normal), options);
}

// client_ is built from the member access_token_, because the parameter of nearly the same name
// has already been moved from. This relies on access_token_ being declared before client_ in the
// class, since members are initialised in declaration order.
NetworkManager::NetworkManager(fs::path data_dir, fs::path runtime_dir, std::string access_token, NetworkConfig config,
                               const Options& options)
    : data_dir_(std::move(data_dir)),
      runtime_dir_(std::move(runtime_dir)),
      access_token_(std::move(access_token)),
      client_(access_token_, options.client),
      protector_(options.protection_key_file),
      settings_(std::move(config)) {}

NetworkConfig NetworkManager::current_network_config() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

AgentResult<NetworkConfig> NetworkManager::save_network_config(const NetworkConfig& config) {
  // Held to the end, so two saves cannot both read revision 7 and both write 8, and the file and
  // the held copy receive settings in the same order.
  std::lock_guard operation(operation_lock_);
  auto normal = normalize_network_config(config);
  if (!normal) return normal;
  auto current = current_network_config();
  // Counts on from the held setting, whatever revision the caller passed in. At the largest 64-bit
  // value it stays put, since adding one would wrap to 0.
  normal->revision = current.revision == std::numeric_limits<std::uint64_t>::max() ? current.revision
                                                                                   : current.revision + 1;
  normal->updated_at_ms = support::unix_time_ms();

  fs::path file = paths::network_config_path(data_dir_);
  if (auto made = paths::create_folders(file.parent_path(), 0700); !made) {
    return std::unexpected(log_network_failure("agent.network.configFileFailed", support::describe_io_error(made.error())));
  }
  auto text = network_config_file_text(*normal, protector_);
  if (!text) return std::unexpected(log_network_failure("agent.network.configFileFailed", text.error()));
  auto written = paths::write_file_atomically(file, *text, 0600);
  if (!written) {
    return std::unexpected(
        log_network_failure("agent.network.configFileFailed", support::describe_io_error(written.error())));
  }
  {
    // Reached only after the write succeeded, so a failed save leaves the old setting in force.
    // The exclusive lock covers just the assignment, and readers do not wait for the disk.
    std::unique_lock lock(settings_mutex_);
    settings_ = *normal;
  }
  return normal;
}

TextResult<NetworkActionAnswer> run_network_config_action(const NetworkManager& manager, std::string_view action,
                                                          const NetworkConfig& config, std::uint16_t port) {
  // The parameter `manager` does not hide the namespace here: a name before `::` is looked up
  // among namespaces and types only.
  auto data = manager::post_runtime_action(manager.client(), port, action, network_config_payload(config),
                                           "agent.network.runtimeUnreachable", "agent.network.runtimeFailed");
  if (!data) return std::unexpected(data.error());
  return NetworkActionAnswer{std::string(action), std::move(*data)};
}

TextResult<support::Json> push_network_config(const NetworkManager& manager, const NetworkConfig& config,
                                              std::uint16_t port) {
  auto normal = normalize_network_config(config);
  if (!normal) return std::unexpected(normal.error().text());
  auto answer = run_network_config_action(manager, "applyNetworkConfig", *normal, port);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->data);
}

TextResult<NetworkActionAnswer> test_network_settings(const NetworkManager& manager,
                                                      std::span<const instances::RuntimeInstanceRegistration> running,
                                                      const NetworkConfig& config) {
  if (running.empty()) return std::unexpected(support::make_agent_error("agent.network.startAccountFirst").text());
  auto normal = normalize_network_config(config);
  if (!normal) return std::unexpected(normal.error().text());
  return run_network_config_action(manager, "testNetworkConfig", *normal, running.front().port);
}

TextResult<NetworkConfig> apply_network_settings(NetworkManager& manager,
                                                 std::span<const instances::RuntimeInstanceRegistration> running,
                                                 const NetworkConfig& config) {
  // If the second of three runtimes fails, the first has already been sent the setting, the third
  // is not contacted and nothing is saved. With no runtime running the loop is skipped and the
  // setting is just saved.
  for (const auto& instance : running) {
    if (auto pushed = push_network_config(manager, config, instance.port); !pushed) {
      return std::unexpected(pushed.error());
    }
  }
  auto saved = manager.save_network_config(config);
  if (!saved) return std::unexpected(saved.error().text());
  return std::move(*saved);
}

std::string network_action_answer_to_json(const NetworkActionAnswer& answer) {
  nlohmann::ordered_json out;
  out["action"] = answer.action;
  out["data"] = answer.data;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vandrelix::network
