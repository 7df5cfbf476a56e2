// Start-up of the desktop program up to the build of the application: the data folder, the runtime
// access token, the instance registry and its checks, the network settings, the preferences, the
// one DesktopState, the registrations with the shell and the application context. Every failure
// here is fatal: one line on standard error and exit status 101, before any window exists.
#pragma once

#include "desktop/desktop_state.hpp"
#include "shell/app_context.hpp"
#include "shell/shell.hpp"
#include "support/environment.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace vandrelix::desktop {

inline constexpr int fatal_exit_status = 101;

// A start-up that cannot go on.
struct FatalStop {
  std::string message;  // the fixed message, followed by ": " and the error where there is one
};

// Writes the stop's line to standard error; answers the exit status.
int report_fatal_stop(const FatalStop& stop);

struct StartupInputs {
  // The process environment: the data-folder variable, the known folders, and what the managers
  // hand on to the runtimes and the proxy detection.
  support::Environment environment;
  // The running program's folder, where a runtime beside the program is looked for; empty: none.
  std::filesystem::path program_dir;
};

// What the shell is built from, registered in this order: the managed state, the clipboard and
// dialog services (the shell's own page bridge carries them), the single-instance guard, the
// command handler, the setup handler and the window-event handler.
struct DesktopRegistrations {
  std::shared_ptr<DesktopState> state;
  // Where the single-instance guard keeps its socket and lock file: $XDG_RUNTIME_DIR when it is a
  // folder of this user with mode 0700, else the data folder.
  std::filesystem::path instance_guard_dir;
  shell::ShellHandlers handlers;
};

struct DesktopStart {
  std::filesystem::path data_dir;
  DesktopRegistrations registrations;
  shell::AppContext context;
};

// Everything before the build of the application, in order; nothing here needs a display.
std::expected<DesktopStart, FatalStop> start_desktop(const StartupInputs& inputs);

// The application context, produced on a thread of its own with an 8 MiB stack.
std::expected<shell::AppContext, FatalStop> produce_app_context();

}  // namespace vandrelix::desktop
