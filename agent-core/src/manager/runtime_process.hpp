// The live side of one runtime instance: the child slot, the start/stop lock, and the phase,
// last-error and error-output cells that the start, the supervision and the views share. The
// manager hands it out as a shared handle, so every holder sees the same cells; each cell has a
// lock of its own and is touched one short step at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "manager/launch_contract.hpp"
#include "platform/process.hpp"
#include "support/agent_error.hpp"
#include "support/clock.hpp"

namespace vandrelix::manager {

namespace fs = std::filesystem;

enum class InstancePhase : std::uint8_t { stopped = 0, starting = 1, running = 2, stopping = 3, updating = 4, error = 5 };

constexpr std::string_view instance_phase_name(InstancePhase phase) {
  switch (phase) {
    case InstancePhase::stopped: return "stopped";
    case InstancePhase::starting: return "starting";
    case InstancePhase::running: return "running";
    case InstancePhase::stopping: return "stopping";
    case InstancePhase::updating: return "updating";
    case InstancePhase::error: return "error";
  }
  return "error";
}

// A value under its own lock.
template <class T>
class LockedCell {
 public:
  explicit LockedCell(T initial = T{}) : value_(std::move(initial)) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs one step with the lock held.
  template <class F>
  decltype(auto) with(F&& step) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(step)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// The running child together with the agent's end of its standard input.
struct RuntimeChild {
  platform::ChildProcess process;
  // Which of its runtime's children it is: they are numbered from 1 as they start.
  std::uint64_t number = 0;
};

// The last lines of the child's error output, oldest first.
struct StderrTail {
  std::deque<std::string> lines;
  std::uint64_t bytes = 0;
  // Set by the reader when the child's error output has ended.
  bool stream_ended = false;
};

// The end of a runtime child that came by itself: its own exit or a death by signal, never a stop
// of ours. It may be told after a later child of the same runtime has started (a start noticed
// it, or the end waited for the last of its error output): what that later child shows is not
// this end's to undo.
struct RuntimeEnd {
  std::string instance_id;
  // The number of the child that ended.
  std::uint64_t child = 0;
};

// Told once of every end of a runtime child, whoever noticed it (the exit watcher, a status read
// or a start), on that one's thread, once the end is recorded and the child slot released. A start
// reports while its caller holds the runtime's start/stop lock and the operation lock: a handler
// hands its work on rather than wait for an instance operation.
using RuntimeEndedHandler = std::function<void(const RuntimeEnd&)>;

struct RuntimeProcess {
  RuntimeProcess(fs::path data_dir, fs::path runtime_dir, RuntimeLaunchSpec launch_spec, support::Timings timings,
                 RuntimeLocation location = {})
      : data_dir(std::move(data_dir)),
        runtime_dir(std::move(runtime_dir)),
        launch_spec(std::move(launch_spec)),
        timings(timings),
        location(std::move(location)) {}
  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  const fs::path data_dir;
  const fs::path runtime_dir;
  const RuntimeLaunchSpec launch_spec;
  const support::Timings timings;
  // Where the agent runs: which way starts the runtime, and the environment the child inherits.
  const RuntimeLocation location;

  LockedCell<std::optional<RuntimeChild>> child_slot;
  // The number of the latest child put in the slot, 0 before the first; written with the slot
  // locked, read without it.
  LockedCell<std::uint64_t> children_started{0};
  // Held around a start, a restart and a stop of this one runtime.
  std::mutex start_stop_lock;
  LockedCell<InstancePhase> phase{InstancePhase::stopped};
  LockedCell<std::optional<support::AgentError>> last_error;
  LockedCell<StderrTail> stderr_tail;
  // The manager's handler, shared by all its runtimes; run with its cell locked, so clearing it
  // waits for a call in progress.
  std::shared_ptr<LockedCell<RuntimeEndedHandler>> ended_handler;
};

// Puts a child that was just started in the slot, whose lock the caller holds, under the next
// number.
inline void place_child(RuntimeProcess& process, std::optional<RuntimeChild>& slot, platform::ChildProcess child) {
  std::uint64_t number = process.children_started.with([](std::uint64_t& latest) { return ++latest; });
  slot.emplace(RuntimeChild{std::move(child), number});
}

inline std::shared_ptr<RuntimeProcess> new_runtime_process(const fs::path& data_dir, const fs::path& runtime_dir,
                                                           RuntimeLaunchSpec launch_spec,
                                                           const support::Timings& timings,
                                                           RuntimeLocation location = {}) {
  return std::make_shared<RuntimeProcess>(data_dir, runtime_dir, std::move(launch_spec), timings, std::move(location));
}

}  // namespace vandrelix::manager
