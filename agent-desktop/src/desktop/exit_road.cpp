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

TerminationSignals::TerminationSignals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sources_.push_back(g_unix_signal_add(signal, on_signal, this));
}

TerminationSignals::TerminationSignals(shell::Shell& shell) : TerminationSignals() { attach(shell); }

void TerminationSignals::attach(shell::Shell& shell) {
  shell_ = &shell;
  if (requested_) shell.request_exit(0);
}

int TerminationSignals::on_signal(void* self) {
  auto& signals = *static_cast<TerminationSignals*>(self);
  if (signals.shell_) {
    signals.shell_->request_exit(0);
  } else {
    signals.requested_ = true;
  }
  return G_SOURCE_CONTINUE;
}

TerminationSignals::~TerminationSignals() {
  for (unsigned source : sources_) g_source_remove(source);
}

}  // namespace vandrelix::desktop
