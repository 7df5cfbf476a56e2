// The exit road: the program never ends while runtimes it started still run on their own. The
// first exit request is held (unless it is the shell's restart), every instance is stopped in the
// background, and then the program asks to exit again with code 0, which passes. A full-update
// install stops the instances itself and marks the exit as handled before it asks, so its request
// passes at once. The termination signals take the same road.
#pragma once

#include "shell/shell.hpp"

#include <atomic>
#include <vector>

namespace vandrelix::desktop {

// The exit-handled flag, once per process: managed by the shell next to the DesktopState.
struct ExitRoad {
  std::atomic<bool> exit_handled{false};
};

// The run-event handler: acts on exit requests only.
void on_run_event(shell::Shell& shell, shell::RunEvent& event);

// Marks the exit as handled, so the exit request that follows passes without a stop.
void set_exit_handled(shell::Shell& shell);

// Starts stop_instances_and_exit on a task of its own; returns at once.
void spawn_exit_task(shell::Shell& shell);

// Stops every runtime instance (concurrently, each with its grace), then asks for exit code 0.
void stop_instances_and_exit(shell::Shell& shell);

// While it lives, SIGTERM, SIGINT and SIGHUP ask the shell for exit code 0: a logout or a kill
// takes the exit road, which stops the instances, instead of ending the process under them. The
// signals are handled on the shell's loop, the GLib loop of the default main context.
// They are caught from construction on; a signal that comes before the shell is attached (while
// the program is still starting) asks it for the exit once it is.
class TerminationSignals {
 public:
  TerminationSignals();
  explicit TerminationSignals(shell::Shell& shell);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // On the thread that runs the default main context.
  void attach(shell::Shell& shell);

 private:
  static int on_signal(void* self);

  shell::Shell* shell_ = nullptr;
  bool requested_ = false;
  std::vector<unsigned> sources_;
};

}  // namespace vandrelix::desktop
