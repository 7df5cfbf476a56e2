// Which session windows go when a runtime's child ends by itself: the instance's window, unless a
// later child of that runtime has started by the time the shell gets to it.
#include "desktop/session_windows.hpp"

#include "desktop/window_helpers.hpp"
#include "desktop_state_fixture.hpp"
#include "manager/supervision.hpp"
#include "shell/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vandrelix::desktop {
namespace {

TEST(EndedRuntimeWindows, CloseOnlyForAnEndThatNoLaterChildSuperseded) {
  testing::TempDir dir;
  auto state = desktop_tests::make_test_state(dir.path());
  auto& manager = *state->instance_manager;
  ASSERT_TRUE(manager.allocate_instance(std::nullopt));
  auto process = manager.get_or_create_runtime(manager.registry().find_registration("VX-1").value()).value();
  shell::FakeShell shell({}, {});
  EndedRuntimeWindows ended(shell, manager);
  const std::string label = runtime_window_label("VX-1");
  auto open_window = [&] {
    shell::WindowSpec spec;
    spec.label = label;
    spec.content = shell::ExternalUrl{"http://127.0.0.1:63181/"};
    ASSERT_TRUE(shell.build_window(std::move(spec)));
  };
  auto latest_child = [&](std::uint64_t number) { process->children_started->set(number); };

  struct Case {
    const char* what;
    std::uint64_t latest_at_end;
    std::uint64_t ended_child;
    std::uint64_t latest_when_the_shell_acts;
    bool closes;
  };
  const Case cases[] = {
      {"the latest child ended", 1, 1, 1, true},
      {"an end reported after the next child started", 2, 1, 2, false},
      // The next child started, and its window was reloaded, after the report was handed on.
      {"the next child started before the shell got to the end", 1, 1, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!shell.has_window(label)) open_window();
    latest_child(c.latest_at_end);
    manager::report_runtime_end(*process, c.ended_child);
    latest_child(c.latest_when_the_shell_acts);
    shell.run_pending();
    EXPECT_EQ(!shell.has_window(label), c.closes);
  }
}

}  // namespace
}  // namespace vandrelix::desktop
