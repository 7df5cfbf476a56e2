// A data folder of instances whose runtime is the fake runtime, with the manager and the network
// manager over it, for the benchmarks that start and stop real runtime children. The product's
// own timings are used, so a wait bounded by a period or a grace shows in the figures.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_runtime_fixture.hpp"
#include "fake_runtime_registry.hpp"
#include "instances/registry.hpp"
#include "manager/instance_manager.hpp"
#include "manager/supervision.hpp"
#include "network/network_manager.hpp"

namespace vandrelix::bench {

namespace fs = std::filesystem;
namespace fake = vandrelix::fake_runtime;

// Nanoseconds of the monotonic clock, the clock of the fake runtime's "steady_ns".
inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline double ms_between(std::int64_t from_ns, std::int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

class FakeRuntimeInstances {
 public:
  explicit FakeRuntimeInstances(std::size_t count) {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("vandrelix-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fake::install_native_runtime(runtime_dir());

    auto registry = fake::instance_registry(data_dir(), root_ / "files", count);
    for (const auto& r : registry.instances) ids_.push_back(r.instance_id);
    support::Environment env({{"PATH", "/usr/bin:/bin"}, {"HOME", (root_ / "home").native()}});
    manager_ = std::make_shared<manager::RuntimeInstanceManager>(data_dir(), runtime_dir(), token(), registry, env,
                                                                 manager::PortRange{1, 65535}, support::Timings{});
    network_ = network::create_network_manager(data_dir(), runtime_dir(), token(),
                                               {.protection_key_file = root_ / "key"})
                   .value();
  }

  ~FakeRuntimeInstances() {
    manager::stop_all_instances(*manager_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  FakeRuntimeInstances(const FakeRuntimeInstances&) = delete;
  FakeRuntimeInstances& operator=(const FakeRuntimeInstances&) = delete;

  const std::vector<std::string>& ids() const { return ids_; }
  fs::path instance_dir(const std::string& id) const { return instances::instance_data_dir(data_dir(), id); }
  manager::RuntimeInstanceManager& manager() { return *manager_; }
  const network::NetworkManager& network() const { return *network_; }

  // Forgets what the earlier children recorded, so the next child's records stand alone.
  void clear_records() const {
    for (const auto& id : ids_) fs::remove(instance_dir(id) / "fake-runtime-record.jsonl");
  }

  // The "steady_ns" of the first record of the event, or 0 when there is none.
  std::int64_t first_record_ns(const std::string& id, std::string_view event) const {
    auto found = fake::records_of(instance_dir(id), event);
    return found.empty() ? 0 : found.front().value("steady_ns", std::int64_t{0});
  }

 private:
  static const std::string& token() {
    static const std::string value(48, 'q');
    return value;
  }
  fs::path data_dir() const { return root_ / "data"; }
  fs::path runtime_dir() const { return data_dir() / "runtime"; }

  fs::path root_;
  std::vector<std::string> ids_;
  std::shared_ptr<manager::RuntimeInstanceManager> manager_;
  std::unique_ptr<network::NetworkManager> network_;
};

}  // namespace vandrelix::bench
