// The termination signals on the shell's own loop, with a runtime running (the fake runtime): the
// signal's exit request is held, the runtime sees its standard input close and ends, and only
// then does the loop end, with code 0.
#include "desktop/exit_road.hpp"

#include "desktop/app_context.hpp"
#include "desktop/tasks.hpp"
#include "fake_runtime_desktop.hpp"
#include "gui_harness.hpp"
#include "manager/startup_sequence.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vandrelix::desktop {
namespace {

namespace fake = fake_runtime;

TEST(TerminationSignals, TakeTheExitRoadAndEndOnlyAfterTheRunningInstanceHasEnded) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    desktop_tests::FakeRuntimeDesktop desktop(1);
    ASSERT_TRUE(manager::start_instance(*desktop.state->instance_manager, "VX-1", *desktop.state->network_manager));
    shell_tests::GuiHarness gui(generate_app_context(), {});
    START_OR_SKIP(gui);
    shell::GtkShell& shell = gui.shell();
    auto tasks = std::make_shared<TaskRunner>();
    shell.manage(desktop.state);
    shell.manage(std::make_shared<ExitRoad>());
    shell.manage(tasks);

    // Whether each exit request was held: the signal's must be, the stop's own one passes.
    std::vector<bool> held;
    int code = -1;
    {
      TerminationSignals signals(shell);
      shell.post([signal] { ::kill(::getpid(), signal); });
      code = shell.run([&](shell::Shell& s, shell::RunEvent& event) {
        on_run_event(s, event);
        if (event.kind() == shell::RunEvent::Kind::exit_requested) held.push_back(event.exit_prevented());
      });
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(held, (std::vector<bool>{true, false}));
    // The runtime ended before the loop did, once it had seen its standard input close.
    std::vector<std::string> events;
    for (const auto& record : fake::read_records(desktop.instance_dir("VX-1"))) events.push_back(record["event"]);
    auto eof = std::find(events.begin(), events.end(), "stdin_eof");
    EXPECT_TRUE(eof != events.end() && std::find(eof, events.end(), "exit") != events.end())
        << ::testing::PrintToString(events);
    EXPECT_EQ(desktop.state->instance_manager->instance_phase("VX-1"), manager::InstancePhase::stopped);

    // A stop that the loop did not wait for ends here, before the shell goes.
    shell.manage(std::shared_ptr<TaskRunner>());
    tasks.reset();
  }
}

}  // namespace
}  // namespace vandrelix::desktop
