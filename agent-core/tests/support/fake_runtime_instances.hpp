// Instances whose runtime is the fake runtime: registrations laid out as the manager lays out its
// own, each on a loopback port of its own, and timings short enough for tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "fake_runtime_fixture.hpp"
#include "instances/registry.hpp"
#include "support/clock.hpp"

namespace vandrelix::testing {

// VX-1 to VX-count in the data folder, files folders under `files_root`.
inline instances::RuntimeInstanceRegistry fake_runtime_registry(const std::filesystem::path& data_dir,
                                                                const std::filesystem::path& files_root,
                                                                std::size_t count, bool synced = true) {
  instances::RuntimeInstanceRegistry registry;
  for (std::size_t i = 1; i <= count; ++i) {
    std::string id = "VX-" + std::to_string(i);
    instances::RuntimeInstanceRegistration r;
    r.instance_id = id;
    r.display_name = id;
    r.port = fake_runtime::free_loopback_port();
    r.data_dir = instances::instance_data_dir(data_dir, id);
    r.cache_dir = instances::instance_cache_dir(data_dir, id);
    r.files_dir = files_root / id;
    r.selected_files_dir_synced = synced;
    registry.instances.push_back(r);
  }
  return registry;
}

inline support::Timings fast_runtime_timings() {
  using namespace std::chrono_literals;
  support::Timings t;
  t.runtime.exit_watch = 50ms;
  t.runtime.stop_grace = 2s;
  t.runtime.readiness_deadline = 20s;
  t.runtime.status_poll = 20ms;
  t.runtime.readiness_probe = 20ms;
  return t;
}

}  // namespace vandrelix::testing
