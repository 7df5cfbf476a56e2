#include "desktop/exit_road.hpp"

#include "desktop/desktop_state.hpp"
#include "desktop/tasks.hpp"
#include "manager/supervision.hpp"

#include <glib-unix.h>
#include <signal.h>

namespace vandrelix::desktop {

void on_run_event(shell::Shell& shell, shell::RunEvent& event) {
  if (event.kind() != shell::RunEvent::Kind::exit_requested) return;
  auto road = shell.state<ExitRoad>();
  if (!road || road->exit_handled.exchange(true)) return;
  // The shell's own restart is never held; the stop still starts, though it may not finish.
  if (event.exit_code() != shell::restart_exit_code) event.prevent_exit();
  spawn_exit_task(shell);
}

void set_exit_handled(shell::Shell& shell) {
  if (auto road = shell.state<ExitRoad>()) road->exit_handled.store(true, std::memory_order_release);
}

void spawn_exit_task(shell::Shell& shell) {
  if (auto tasks = shell.state<TaskRunner>()) tasks->spawn([&shell] { stop_instances_and_exit(shell); });
}

void stop_instances_and_exit(shell::Shell& shell) {
  if (auto state = shell.state<DesktopState>()) manager::stop_all_instances(*state->instance_manager);
  // Delivered to a loop that still runs; a loop that has ended is ending the process already.
  shell.request_exit(0);
}

namespace {

gboolean on_termination_signal(gpointer shell) {
  static_cast<shell::Shell*>(shell)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

TerminationSignals::TerminationSignals(shell::Shell& shell) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    sources_.push_back(g_unix_signal_add(signal, on_termination_signal, &shell));
  }
}

TerminationSignals::~TerminationSignals() {
  for (unsigned source : sources_) g_source_remove(source);
}

}  // namespace vandrelix::desktop
