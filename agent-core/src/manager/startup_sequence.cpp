#include "manager/startup_sequence.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "manager/files_folder.hpp"
#include "manager/runtime_start.hpp"
#include "manager/supervision.hpp"
#include "support/diagnostics.hpp"

namespace vandrelix::manager {

using support::make_agent_error;

namespace {

enum class Launch { start, restart };

AgentResult<RuntimeInstanceView> launch_then_wait(RuntimeInstanceManager& manager, std::string_view instance_id,
                                                  const network::NetworkManager& network, Launch how) {
  {
    std::lock_guard operation(manager.operation_lock());
    auto registration = manager.registry().find_registration(instance_id);
    if (!registration) return std::unexpected(registration.error());
    auto process = manager.get_or_create_runtime(*registration);
    if (!process) return std::unexpected(process.error());
    {
      std::lock_guard start_stop((*process)->start_stop_lock);
      if (how == Launch::restart) {
        if (auto stopped = stop_runtime_process(**process); !stopped) {
          return std::unexpected(log_runtime_failure(stopped.error()));
        }
      }
      if (auto spawned = spawn_runtime_process(*process); !spawned) {
        return std::unexpected(log_runtime_failure(spawned.error()));
      }
      poll_runtime_status(**process);
    }
    if (auto saved = manager.registry().set_desired_running(instance_id, true); !saved) {
      return std::unexpected(saved.error());
    }
  }
  return run_startup_sequence(manager, instance_id, network);
}

// The readiness probe, repeated on a thread of its own until a 2xx answer or the deadline; the
// exit watch on the calling thread ends it early, a probe in flight included. A runtime that
// listened and said "not yet" is probed again after the period. One that did not listen yet is
// probed again the moment its listener shows (looked for every few milliseconds, and every fraction
// of one at first), and after the period at the latest: a start then waits for the runtime, not
// for the period.
class ReadinessWait {
 public:
  ReadinessWait(const LoopbackClient& client, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                const support::Timings::Runtime& timings)
      : began_(std::chrono::steady_clock::now()),
        thread_([this, &client, port, deadline, timings](std::stop_token stop) {
          for (;;) {
            auto outcome = probe_runtime_readiness(client, port, stop);
            if (outcome == Readiness::ready) return finish(true);
            if (stop.stop_requested()) return;
            if (std::chrono::steady_clock::now() >= deadline) return finish(false);
            pause(client, port, outcome == Readiness::not_listening, timings, stop);
            if (stop.stop_requested()) return;
          }
        }) {}

  ~ReadinessWait() {
    thread_.request_stop();
    thread_.join();
  }

  // Nothing while it runs; then whether the runtime answered.
  std::optional<bool> result() {
    std::lock_guard lock(mutex_);
    return result_;
  }

  // Waits up to `period` for the result.
  void wait_for(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, period, [&] { return result_.has_value(); });
  }

 private:
  // Until the next probe is due: one period, cut short when a listener shows that was not there.
  void pause(const LoopbackClient& client, std::uint16_t port, bool look_for_listener,
             const support::Timings::Runtime& timings, std::stop_token stop) {
    using namespace std::chrono;
    const auto due = steady_clock::now() + timings.readiness_probe;
    for (auto now = steady_clock::now(); now < due && !stop.stop_requested(); now = steady_clock::now()) {
      if (look_for_listener && client.owns_listener(port)) return;
      steady_clock::duration check = now - began_ < timings.listener_check_early_span
                                         ? steady_clock::duration(timings.listener_check_early)
                                         : steady_clock::duration(timings.listener_check);
      auto step = look_for_listener ? std::min<steady_clock::duration>(check, due - now) : due - now;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, stop, step, [] { return false; });
    }
  }

  void finish(bool ready) {
    std::lock_guard lock(mutex_);
    result_ = ready;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<bool> result_;
  const std::chrono::steady_clock::time_point began_;
  std::jthread thread_;  // last: it starts once the members it uses exist
};

// The child's end as the start sees it: its last error, else agent.startup.failed. It is
// reported only if it wins the race with readiness.
std::optional<RuntimeError> ended_with(RuntimeProcess& process) {
  auto status = poll_runtime_status(process);
  if (status.phase != InstancePhase::stopped && status.phase != InstancePhase::error) return std::nullopt;
  return RuntimeMessage{status.last_error.value_or(make_agent_error("agent.startup.failed"))};
}

// Both the exit watch and the readiness wait, until the first of them finishes.
AgentResult<void> wait_until_ready(RuntimeInstanceManager& manager, const RuntimeInstanceRegistration& registration,
                                   const network::NetworkManager& network) {
  const auto& timings = manager.timings().runtime;
  auto process = manager.find_runtime(registration.instance_id);
  if (!process) return support::agent_failure("agent.startup.failed");
  ReadinessWait readiness(network.client(), registration.port,
                          std::chrono::steady_clock::now() + timings.readiness_deadline, timings);
  thread_local std::minstd_rand coin(std::random_device{}());
  for (;;) {
    auto exited = ended_with(*process);
    auto ready = readiness.result();
    // When both have an outcome at once, either may win, as neither is more right than the other.
    if (exited && (!ready || coin() % 2 == 0)) return std::unexpected(log_runtime_failure(std::move(*exited)));
    if (ready) {
      if (*ready) return {};
      auto slow = make_agent_error("agent.network.runtimeNotReady");
      support::diagnostic(fmt::format("[Vandrelix] Runtime readiness check failed for instance {}: {}",
                                      registration.instance_id, slow.text()));
      return support::agent_failure("agent.startup.slow");
    }
    readiness.wait_for(timings.status_poll);
  }
}

void bring_files_folder_in_line(RuntimeInstanceManager& manager, std::string_view instance_id,
                                const network::NetworkManager& network) {
  auto registration = manager.registry().find_registration(instance_id);
  if (!registration) return;
  support::ErrorText failure;
  if (registration->selected_files_dir_synced) {
    if (auto pushed = set_runtime_download_dir(network, *registration); pushed) {
      mark_files_dir_unavailable(manager, instance_id, false);
      return;
    } else {
      failure = pushed.error();
    }
  } else {
    auto adopted = sync_files_dir_from_runtime(manager, instance_id, network);
    if (adopted) return;
    failure = adopted.error();
  }
  support::diagnostic(fmt::format("[Vandrelix] Unable to apply the files folder to instance {}: {}", instance_id, failure));
  mark_files_dir_unavailable(manager, instance_id, registration->selected_files_dir.has_value());
}

}  // namespace

AgentResult<RuntimeInstanceView> start_instance(RuntimeInstanceManager& manager, std::string_view instance_id,
                                                const network::NetworkManager& network) {
  return launch_then_wait(manager, instance_id, network, Launch::start);
}

AgentResult<RuntimeInstanceView> restart_instance(RuntimeInstanceManager& manager, std::string_view instance_id,
                                                  const network::NetworkManager& network) {
  return launch_then_wait(manager, instance_id, network, Launch::restart);
}

AgentResult<RuntimeInstanceView> run_startup_sequence(RuntimeInstanceManager& manager, std::string_view instance_id,
                                                      const network::NetworkManager& network) {
  auto undo = [&](support::AgentError error) -> AgentResult<RuntimeInstanceView> {
    (void)stop_instance(manager, instance_id);
    return std::unexpected(std::move(error));
  };
  auto registration = manager.registry().find_registration(instance_id);
  if (!registration) return undo(registration.error());
  if (auto ready = wait_until_ready(manager, *registration, network); !ready) return undo(ready.error());

  support::TextResult<support::Json> pushed;
  {
    // The start's calls share one connection, closed again before the undo's stop could wait for it.
    auto connection = network.client().hold_connections(registration->port);
    pushed = network::push_network_config(network, network.current_network_config(), registration->port);
    if (pushed) bring_files_folder_in_line(manager, instance_id, network);
  }
  if (!pushed) {
    support::diagnostic(
        fmt::format("[Vandrelix] Unable to apply network settings to instance {}: {}", instance_id, pushed.error()));
    return undo(make_agent_error("agent.startup.networkNotReady"));
  }
  return manager.instance_view_by_id(instance_id);
}

}  // namespace vandrelix::manager
