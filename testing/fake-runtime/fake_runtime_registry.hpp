// Instances whose runtime is the fake runtime: registrations laid out as the instance manager
// lays out its own, each on a loopback port of its own. For the process tests and the benchmarks.
#pragma once

#include <filesystem>
#include <string>

#include "fake_runtime_fixture.hpp"
#include "instances/registry.hpp"

namespace vandrelix::fake_runtime {

// VX-1 to VX-count in the data folder, their files folders under `files_root`.
inline instances::RuntimeInstanceRegistry instance_registry(const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& files_root,
                                                            std::size_t count, bool synced = true) {
  instances::RuntimeInstanceRegistry registry;
  for (std::size_t i = 1; i <= count; ++i) {
    std::string id = "VX-" + std::to_string(i);
    instances::RuntimeInstanceRegistration r;
    r.instance_id = id;
    r.display_name = id;
    r.port = free_loopback_port();
    r.data_dir = instances::instance_data_dir(data_dir, id);
    r.cache_dir = instances::instance_cache_dir(data_dir, id);
    r.files_dir = files_root / id;
    r.selected_files_dir_synced = synced;
    registry.instances.push_back(r);
  }
  return registry;
}

}  // namespace vandrelix::fake_runtime
