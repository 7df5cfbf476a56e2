// A DesktopState over an empty data folder, with managers that touch nothing until asked.
#pragma once

#include "desktop/desktop_state.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace vandrelix::desktop_tests {

inline std::shared_ptr<desktop::DesktopState> make_test_state(const std::filesystem::path& data_dir) {
  auto runtime_dir = data_dir / "runtime";
  std::string token(48, 'T');
  network::NetworkManager::Options options;
  options.protection_key_file = data_dir / "protection.key";
  auto network =
      std::make_shared<network::NetworkManager>(data_dir, runtime_dir, token, network::NetworkConfig{}, options);
  auto preferences = std::make_shared<instances::PreferencesStore>(data_dir);
  // New instances get their files folders under the data folder, never in the user's Downloads.
  support::Environment env;
  env.set("HOME", (data_dir / "home").string());
  auto instances = std::make_shared<manager::RuntimeInstanceManager>(
      data_dir, runtime_dir, token, instances::RuntimeInstanceRegistry{}, std::move(env));
  return std::make_shared<desktop::DesktopState>(std::move(network), std::move(preferences), std::move(instances));
}

}  // namespace vandrelix::desktop_tests
