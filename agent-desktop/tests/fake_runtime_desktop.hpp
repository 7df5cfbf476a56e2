// A real DesktopState whose instances VX-1 to VX-n run the fake runtime, in a folder of its own,
// with the agent core's short test timings unless given others. Every runtime still running is
// stopped at the end.
#pragma once

#include "desktop/desktop_state.hpp"
#include "fake_runtime_fixture.hpp"
#include "fake_runtime_registry.hpp"
#include "manager/supervision.hpp"
#include "support/fake_runtime_instances.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

namespace vandrelix::desktop_tests {

class FakeRuntimeDesktop {
 public:
  static constexpr std::string_view token = "desktop-test-token-0123456789abcdefghijklmnop";

  // `Manager` may be a test's own manager, made with the manager's constructor.
  template <class Manager = manager::RuntimeInstanceManager>
  explicit FakeRuntimeDesktop(std::size_t count, std::type_identity<Manager> = {},
                              support::Timings timings = testing::fast_runtime_timings()) {
    fake_runtime::install_native_runtime(runtime_dir());
    auto registry = fake_runtime::instance_registry(data_dir(), temp_ / "files", count);
    support::Environment env({{"PATH", "/usr/bin:/bin"}, {"HOME", (temp_ / "home").native()}});
    std::shared_ptr<manager::RuntimeInstanceManager> instances = std::make_shared<Manager>(
        data_dir(), runtime_dir(), std::string(token), registry, std::move(env), manager::PortRange{1, 65535},
        timings);
    network::NetworkManager::Options options;
    options.protection_key_file = temp_ / "protection.key";
    auto network = std::make_shared<network::NetworkManager>(data_dir(), runtime_dir(), std::string(token),
                                                             network::NetworkConfig{}, options);
    auto preferences = std::make_shared<instances::PreferencesStore>(data_dir());
    state = std::make_shared<desktop::DesktopState>(std::move(network), std::move(preferences), std::move(instances));
  }
  ~FakeRuntimeDesktop() { manager::stop_all_instances(*state->instance_manager); }
  FakeRuntimeDesktop(const FakeRuntimeDesktop&) = delete;
  FakeRuntimeDesktop& operator=(const FakeRuntimeDesktop&) = delete;

  std::filesystem::path data_dir() const { return temp_ / "data"; }
  std::filesystem::path runtime_dir() const { return data_dir() / "runtime"; }
  std::filesystem::path instance_dir(const std::string& id) const { return data_dir() / id; }
  std::uint16_t port(const std::string& id) const {
    return state->instance_manager->registry().find_registration(id).value().port;
  }
  const std::filesystem::path& root() const { return temp_.path(); }

 private:
  testing::TempDir temp_;  // first: the state's folders live in it

 public:
  std::shared_ptr<desktop::DesktopState> state;
};

}  // namespace vandrelix::desktop_tests
