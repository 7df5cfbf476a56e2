// The owner of the machine-wide network setting: loads it at start-up, hands out copies, saves a
// new one (normal form, revision, time stamp, atomic write), and sends it to running runtimes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "instances/registry.hpp"
#include "manager/action_client.hpp"
#include "network/network_config.hpp"
#include "platform/secret_protection.hpp"

namespace vandrelix::network {

namespace fs = std::filesystem;
using support::TextResult;

class NetworkManager {
 public:
  struct Options {
    manager::LoopbackClient::Settings client;
    // Where the per-user key of the protected password and secret lives; none when no config
    // folder is known, and then a password or secret cannot be saved.
    std::optional<fs::path> protection_key_file =
        platform::SecretProtector::default_key_file(support::Environment::from_process());
  };

  const fs::path& data_dir() const { return data_dir_; }
  const fs::path& runtime_dir() const { return runtime_dir_; }
  const std::string& access_token() const { return access_token_; }
  const manager::LoopbackClient& client() const { return client_; }

  NetworkConfig current_network_config() const;

  // Normal form, revision + 1 (saturating), time stamp, atomic write, then the held setting.
  AgentResult<NetworkConfig> save_network_config(const NetworkConfig& config);

  NetworkManager(fs::path data_dir, fs::path runtime_dir, std::string access_token, NetworkConfig config,
                 const Options& options);

 private:
  fs::path data_dir_;
  fs::path runtime_dir_;
  std::string access_token_;
  manager::LoopbackClient client_;
  mutable platform::SecretProtector protector_;
  mutable std::shared_mutex settings_mutex_;
  NetworkConfig settings_;
  std::mutex operation_lock_;
};

// Reads "network/config.json" (missing: the default setting) and checks it; the access token
// must hold at least 32 bytes.
std::expected<std::unique_ptr<NetworkManager>, support::NetworkError> create_network_manager(
    const fs::path& data_dir, const fs::path& runtime_dir, const std::string& access_token,
    const NetworkManager::Options& options);

// The action's answer data, named by the action.
struct NetworkActionAnswer {
  std::string action;
  support::Json data;
};

TextResult<NetworkActionAnswer> run_network_config_action(const NetworkManager& manager, std::string_view action,
                                                          const NetworkConfig& config, std::uint16_t port);

// Sends the normal form with "applyNetworkConfig".
TextResult<support::Json> push_network_config(const NetworkManager& manager, const NetworkConfig& config,
                                              std::uint16_t port);

// Asks the first running runtime to try the setting ("testNetworkConfig"); nothing is saved.
TextResult<NetworkActionAnswer> test_network_settings(const NetworkManager& manager,
                                                      std::span<const instances::RuntimeInstanceRegistration> running,
                                                      const NetworkConfig& config);

// Pushes to every running runtime in order, stopping at the first failure; saves only when every
// push succeeded.
TextResult<NetworkConfig> apply_network_settings(NetworkManager& manager,
                                                 std::span<const instances::RuntimeInstanceRegistration> running,
                                                 const NetworkConfig& config);

// {"action":...,"data":...}: the answer of a test.
std::string network_action_answer_to_json(const NetworkActionAnswer& answer);

}  // namespace vandrelix::network
