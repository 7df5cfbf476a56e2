// The exit road's run-event handler: which exit request is held, and when the stop task starts.
#include "desktop/exit_road.hpp"

#include "desktop/desktop_state.hpp"
#include "desktop/tasks.hpp"
#include "desktop/update_shell.hpp"
#include "desktop_state_fixture.hpp"
#include "shell/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vandrelix::desktop {
namespace {

using shell::RunEvent;

TEST(ExitRoad, WhichRequestsAreHeldAndWhenTheStopStarts) {
  struct Case {
    std::string name;
    bool handled_before;        // the install marked the exit, or a request came earlier
    RunEvent::Kind kind;
    std::optional<int> code;
    bool held;
    bool stop_task;
  };
  const std::vector<Case> cases = {
      {"the first request, code 0", false, RunEvent::Kind::exit_requested, 0, true, true},
      {"the first request, no code", false, RunEvent::Kind::exit_requested, std::nullopt, true, true},
      {"the first request, the restart code", false, RunEvent::Kind::exit_requested, shell::restart_exit_code, false,
       true},
      {"a later request", true, RunEvent::Kind::exit_requested, 0, false, false},
      {"a later restart", true, RunEvent::Kind::exit_requested, shell::restart_exit_code, false, false},
      {"the loop becomes ready", false, RunEvent::Kind::ready, std::nullopt, false, false},
      {"the loop ends", false, RunEvent::Kind::exit, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    shell::FakeShell fake({}, {});
    fake.manage(desktop_tests::make_test_state(dir.path()));
    fake.manage(std::make_shared<ExitRoad>());
    auto tasks = std::make_shared<TaskRunner>();
    fake.manage(tasks);
    if (c.handled_before) set_exit_handled(fake);

    RunEvent event(c.kind, c.code);
    on_run_event(fake, event);
    EXPECT_EQ(event.exit_prevented(), c.held);
    EXPECT_EQ(fake.state<ExitRoad>()->exit_handled.load(), c.handled_before || c.kind == RunEvent::Kind::exit_requested);

    // The stop task ends by asking for exit code 0.
    fake.manage(std::shared_ptr<TaskRunner>());
    tasks.reset();
    fake.run_pending();
    EXPECT_EQ(fake.exit_code(), c.stop_task ? std::optional(0) : std::nullopt);
  }
}

// The full-update install marks the exit as handled before it asks for exit code 0, so the exit
// road lets that request pass (the table above) instead of stopping the instances again.
TEST(ExitRoad, TheInstallMarksTheExitBeforeAskingForIt) {
  testing::TempDir dir;
  shell::FakeShell fake({}, {});
  fake.manage(std::make_shared<ExitRoad>());
  DesktopUpdateShell update_shell(fake);
  update_shell.request_exit();
  EXPECT_TRUE(fake.state<ExitRoad>()->exit_handled.load());
  fake.run_pending();
  EXPECT_EQ(fake.exit_code(), 0);
}

}  // namespace
}  // namespace vandrelix::desktop
