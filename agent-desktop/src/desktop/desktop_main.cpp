#include "desktop/desktop_main.hpp"

#include "desktop/exit_road.hpp"
#include "desktop/session_windows.hpp"
#include "desktop/startup.hpp"
#include "desktop/tasks.hpp"
#include "desktop/window_helpers.hpp"
#include "manager/launch_contract.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vandrelix::desktop {

namespace {

std::string current_dir_text() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

}  // namespace

int desktop_main(std::vector<std::string> arguments) {
  StartupInputs inputs{support::Environment::from_process(),
                       manager::running_program_dir().value_or(std::filesystem::path{})};
  auto start = start_desktop(inputs);
  if (!start) return report_fatal_stop(start.error());
  DesktopRegistrations& registrations = start->registrations;

  // Once the guard listens, later starts are answered and see this copy running, while it still
  // builds its shell: a termination signal from then on waits for the shell's loop and takes the
  // exit road there.
  auto signals = std::make_unique<TerminationSignals>();

  // The build: a later start hands itself over here and ends.
  constexpr std::string_view build_failed = "failed to build Vandrelix desktop application";
  auto guard = shell::acquire_single_instance(registrations.instance_guard_dir, start->context.identity.identifier,
                                              {std::move(arguments), current_dir_text()});
  if (!guard) return report_fatal_stop({fmt::format("{}: {}", build_failed, guard.error().message)});
  if (std::holds_alternative<shell::HandedOver>(*guard)) return 0;
  auto instance_guard = std::move(std::get<std::unique_ptr<shell::SingleInstanceGuard>>(*guard));

  shell::GtkShell::Options options;
  options.web_data_dir = start->data_dir / "webview";
  auto built = shell::GtkShell::build(std::move(start->context), std::move(registrations.handlers), options);
  if (!built) return report_fatal_stop({fmt::format("{}: {}", build_failed, built.error().message)});
  shell::GtkShell& app_shell = **built;
  app_shell.manage(std::move(registrations.state));
  app_shell.manage(shell::make_gtk_tray_host());
  app_shell.manage(std::make_shared<ExitRoad>());
  auto tasks = std::make_shared<TaskRunner>();
  app_shell.manage(tasks);
  int code = 0;
  {
    signals->attach(app_shell);
    EndedRuntimeWindows ended_runtimes(app_shell, *app_shell.state<DesktopState>()->instance_manager);
    // What later starts handed over so far, and from now on, goes to the shell's loop, which runs
    // it once setup has made the main window.
    instance_guard->serve([&app_shell](shell::SecondStart second) {
      app_shell.post([&app_shell, second = std::move(second)]() mutable {
        on_second_instance(app_shell, std::move(second.arguments), std::move(second.working_dir));
      });
    });
    code = app_shell.run(on_run_event);
    // The guard's thread reaches the shell: it ends first.
    instance_guard.reset();
    signals.reset();
  }
  // An exit that passed while a task still runs (a second "quit" during the stop) ends the process
  // at once; the runtimes still running see their lifetime channel close with it.
  if (!tasks->idle()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace vandrelix::desktop
