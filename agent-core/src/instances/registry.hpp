// The instance registry: which runtime instances exist, their names, ports and folders, and
// whether the user wants them running. Stored in "runtime-instances.json" in the data folder,
// loaded once when the instance manager is built, and saved whole after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/agent_error.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::instances {

namespace fs = std::filesystem;
using support::AgentError;
using support::AgentResult;

inline constexpr std::string_view registry_file_name = "runtime-instances.json";

struct PortRange {
  std::uint16_t first = 63181;
  std::uint16_t last = 63999;
  bool contains(std::uint16_t port) const { return port >= first && port <= last; }
};

struct RuntimeInstanceRegistration {
  std::string instance_id;
  std::string display_name;
  std::uint16_t port = 0;
  fs::path data_dir;
  fs::path cache_dir;
  fs::path files_dir;
  bool desired_running = false;
  std::optional<fs::path> selected_files_dir;
  bool selected_files_dir_synced = false;

  friend bool operator==(const RuntimeInstanceRegistration&, const RuntimeInstanceRegistration&) = default;
};

struct RuntimeInstanceRegistry {
  std::optional<std::string> active_instance_id;
  std::vector<RuntimeInstanceRegistration> instances;

  friend bool operator==(const RuntimeInstanceRegistry&, const RuntimeInstanceRegistry&) = default;
};

// "VX-" followed by one or more ASCII digits.
bool is_valid_instance_id(std::string_view id);

// An instance's data folder is named by its id in the data folder; its cache is "cache" inside.
fs::path instance_data_dir(const fs::path& data_dir, std::string_view instance_id);
fs::path instance_cache_dir(const fs::path& data_dir, std::string_view instance_id);

// Reads and checks the file; a missing file is an empty registry.
AgentResult<RuntimeInstanceRegistry> load_registry(const fs::path& data_dir, PortRange ports = {});

// The indented text the file holds.
std::expected<std::string, support::JsonError> registry_to_json(const RuntimeInstanceRegistry& registry);

// Writes the file; the caller holds the write access.
AgentResult<void> save_registry(const fs::path& data_dir, const RuntimeInstanceRegistry& registry);

// Logs "[Vandrelix] instance file operation failed: {err}" and gives
// "agent.startup.folderInaccessible" (denied, read-only) or "agent.operation.failed".
AgentError map_instance_io_error(const std::error_code& error);

// Logs "[Vandrelix] instance registry is unreadable: {err}" and gives "agent.instance.registryBroken".
AgentError registry_unreadable_error(std::string_view message);

// The registry in memory, under a short read-write lock held for one synchronous step at a time.
class SharedRegistry {
 public:
  SharedRegistry(fs::path data_dir, RuntimeInstanceRegistry registry)
      : data_dir_(std::move(data_dir)), registry_(std::move(registry)) {}

  template <class F>
  decltype(auto) registry_read(F&& step) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(step)(static_cast<const RuntimeInstanceRegistry&>(registry_));
  }

  template <class F>
  decltype(auto) registry_write(F&& step) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(step)(registry_);
  }

  RuntimeInstanceRegistry snapshot() const {
    return registry_read([](const RuntimeInstanceRegistry& r) { return r; });
  }

  AgentResult<RuntimeInstanceRegistration> find_registration(std::string_view instance_id) const;

  // Finds the registration, changes it and saves; a failed save keeps the change in memory.
  AgentResult<void> update_registration(std::string_view instance_id,
                                        const std::function<void(RuntimeInstanceRegistration&)>& change);

  AgentResult<void> set_desired_running(std::string_view instance_id, bool desired);

  // Saves the registry as it stands; the caller holds the write access (inside registry_write).
  AgentResult<void> save_locked(const RuntimeInstanceRegistry& registry) const {
    return save_registry(data_dir_, registry);
  }

  const fs::path& data_dir() const { return data_dir_; }

 private:
  fs::path data_dir_;
  mutable std::shared_mutex mutex_;
  RuntimeInstanceRegistry registry_;
};

}  // namespace vandrelix::instances
