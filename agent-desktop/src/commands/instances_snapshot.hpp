// The console's board in one answer: the instances with their phase of the moment, whether and
// which runtime is installed, and a copy of the initialisation status; and the installed runtime
// version for the console's version label. Both only read, and neither takes the instance
// manager's operation lock, so they answer while an instance operation is under way.
#pragma once

#include "commands/dispatcher.hpp"
#include "desktop/desktop_state.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vandrelix::commands {

struct RuntimeInstancesSnapshot {
  bool runtime_installed = false;
  std::optional<std::string> runtime_version;
  std::vector<manager::RuntimeInstanceView> instances;
  bool initializing = true;
  std::uint8_t initialization_progress = 0;
  std::string initialization_message;
  std::optional<std::string> initialization_error;
};

// The listing first, then the status copied under its lock.
RuntimeInstancesSnapshot take_instances_snapshot(const desktop::DesktopState& state);

// Fields in the order above; absent texts as null.
nlohmann::ordered_json serialize_instances_snapshot(const RuntimeInstancesSnapshot& snapshot);

CommandResult runtime_instances(const std::shared_ptr<desktop::DesktopState>& state);
CommandResult runtime_version(const std::shared_ptr<desktop::DesktopState>& state);

}  // namespace vandrelix::commands
