// The runtime instance manager: owner of the instance registry, of one RuntimeProcess per
// instance used in this run, of the operation lock that keeps instance operations from
// interleaving, and of the set of instances whose files folder the runtime reported unavailable.
// It creates, renames and deletes instances and gives the console's view of each.
//
// Lock order: the operation lock, then the processes map, then the registry or the unavailable
// set. The map is never held while a process is asked for its status.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "instances/registry.hpp"
#include "manager/runtime_process.hpp"
#include "support/agent_error.hpp"
#include "support/clock.hpp"
#include "support/environment.hpp"

namespace vandrelix::manager {

using instances::PortRange;
using instances::RuntimeInstanceRegistration;
using instances::RuntimeInstanceRegistry;
using support::AgentError;
using support::AgentResult;

inline constexpr std::size_t max_instance_name_chars = 48;

// One instance as the console sees it. Paths are given as their lossy text.
struct RuntimeInstanceView {
  std::string instance_id;
  std::string display_name;
  InstancePhase phase = InstancePhase::stopped;
  bool desired_running = false;
  std::string files_dir;          // the selected folder when there is one, else the configured one
  std::string default_files_dir;  // the configured folder
  bool files_dir_unavailable = false;
  std::optional<std::string> last_error;

  friend bool operator==(const RuntimeInstanceView&, const RuntimeInstanceView&) = default;
};

// Members in the order above; the phase by its name, a missing last error as null.
nlohmann::ordered_json instance_view_json(const RuntimeInstanceView& view);

struct InstanceListing {
  std::vector<RuntimeInstanceView> instances;
  bool runtime_installed = false;
  std::optional<std::string> runtime_version;
};

// The name to store: trimmed of Unicode white space, the default when none or blank, at most 48
// scalar values and no control character (below U+0020, U+007F to U+009F).
AgentResult<std::string> validate_instance_name(std::optional<std::string_view> name, std::string_view default_name);

class RuntimeInstanceManager {
 public:
  // Takes the access token by the start-up's token rule and loads the registry. `program_dir` is
  // the running program's folder (running_program_dir()), where a runtime beside the program is
  // looked for; empty: none is.
  static std::expected<std::shared_ptr<RuntimeInstanceManager>, support::RuntimeInstancesError> build(
      const fs::path& data_dir, support::Environment env, PortRange ports = {}, support::Timings timings = {},
      fs::path program_dir = {});

  RuntimeInstanceManager(fs::path data_dir, fs::path runtime_dir, std::string access_token,
                         RuntimeInstanceRegistry registry, support::Environment env, PortRange ports = {},
                         support::Timings timings = {}, fs::path program_dir = {});
  virtual ~RuntimeInstanceManager() = default;
  RuntimeInstanceManager(const RuntimeInstanceManager&) = delete;
  RuntimeInstanceManager& operator=(const RuntimeInstanceManager&) = delete;

  // Creates an instance with the smallest free id and port; its view is stopped.
  AgentResult<RuntimeInstanceView> allocate_instance(std::optional<std::string_view> display_name);
  AgentResult<RuntimeInstanceView> rename_instance(std::string_view instance_id, std::string_view display_name);
  // Stops its runtime, removes its data folder and its registration; never its files folder.
  AgentResult<void> delete_instance(std::string_view instance_id);

  InstanceListing list_instances() const;
  AgentResult<RuntimeInstanceView> instance_view_by_id(std::string_view instance_id) const;
  RuntimeInstanceView instance_view_for(const RuntimeInstanceRegistration& registration) const;
  RuntimeInstanceView build_instance_view(RuntimeProcess& process,
                                          const RuntimeInstanceRegistration& registration) const;
  // Stopped when the instance has no process in this run.
  InstancePhase instance_phase(std::string_view instance_id) const;
  // The registrations whose runtime is running, in registry order.
  std::vector<RuntimeInstanceRegistration> running_instances() const;

  // The instance's process, made on first use from the registration as it is then.
  AgentResult<std::shared_ptr<RuntimeProcess>> get_or_create_runtime(const RuntimeInstanceRegistration& registration);
  // The instance's process when one was made in this run; never makes one.
  std::shared_ptr<RuntimeProcess> find_runtime(std::string_view instance_id) const;
  // Every process made in this run, copied out of the map.
  std::vector<std::shared_ptr<RuntimeProcess>> all_runtimes() const;
  // The number of the latest child started for the instance in this run, counted from 1 by its
  // runtime; 0 before the first. An end reported for child N concerns what child N or an earlier
  // one showed.
  std::uint64_t latest_child(std::string_view instance_id) const;

  // Replaces the handler told of every end of a child of this manager's runtimes that came by
  // itself; an empty one clears it, once a call in progress has returned.
  void on_runtime_ended(RuntimeEndedHandler handler) { ended_handler_->set(std::move(handler)); }

  // The instances whose runtime reported its files folder unavailable.
  void set_files_dir_unavailable(std::string_view instance_id, bool unavailable);
  bool is_files_dir_unavailable(std::string_view instance_id) const;

  // Held for the whole of every operation that changes an instance or its runtime.
  std::mutex& operation_lock() { return operation_lock_; }
  instances::SharedRegistry& registry() { return registry_; }
  const instances::SharedRegistry& registry() const { return registry_; }

  const fs::path& data_dir() const { return data_dir_; }
  const fs::path& runtime_dir() const { return runtime_dir_; }
  const std::string& access_token() const { return access_token_; }
  const support::Environment& environment() const { return location_.environment; }
  const RuntimeLocation& runtime_location() const { return location_; }
  PortRange ports() const { return ports_; }
  const support::Timings& timings() const { return timings_; }

 protected:
  // Ends the runtime of an instance being deleted; called with the processes map locked. A
  // failure comes back logged and mapped, and the process then stays in the map.
  virtual AgentResult<void> stop_runtime_for_delete(RuntimeProcess& process);

 private:
  struct ProcessState {
    InstancePhase phase = InstancePhase::stopped;
    std::optional<AgentError> last_error;
  };
  ProcessState process_state(RuntimeProcess& process) const;

  AgentResult<fs::path> default_files_dir() const;
  AgentResult<void> check_delete_target(const RuntimeInstanceRegistration& registration) const;

  const fs::path data_dir_;
  const fs::path runtime_dir_;
  const std::string access_token_;
  const RuntimeLocation location_;
  const PortRange ports_;
  const support::Timings timings_;

  instances::SharedRegistry registry_;

  mutable std::mutex processes_mutex_;
  std::map<std::string, std::shared_ptr<RuntimeProcess>, std::less<>> processes_;
  const std::shared_ptr<LockedCell<RuntimeEndedHandler>> ended_handler_ =
      std::make_shared<LockedCell<RuntimeEndedHandler>>();

  std::mutex operation_lock_;

  mutable std::shared_mutex unavailable_mutex_;
  std::set<std::string, std::less<>> unavailable_files_dirs_;
};

}  // namespace vandrelix::manager
