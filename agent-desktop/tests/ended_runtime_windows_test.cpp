// Which session windows go when a runtime's child ends by itself: the instance's window, unless it
// was opened or reloaded for a later child of that runtime, judged when the shell acts.
#include "desktop/session_windows.hpp"

#include "desktop/window_helpers.hpp"
#include "desktop_state_fixture.hpp"
#include "manager/supervision.hpp"
#include "shell/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vandrelix::desktop {
namespace {

TEST(EndedRuntimeWindows, AnEndClosesTheWindowUnlessItWasOpenedForALaterChild) {
  testing::TempDir dir;
  auto state = desktop_tests::make_test_state(dir.path());
  auto& manager = *state->instance_manager;
  ASSERT_TRUE(manager.allocate_instance(std::nullopt));
  auto process = manager.get_or_create_runtime(manager.registry().find_registration("VX-1").value()).value();
  shell::FakeShell shell({}, {.window_events = on_window_event});
  shell.manage(state);
  EndedRuntimeWindows ended(shell, manager);
  const std::string label = runtime_window_label("VX-1");
  // As open_runtime_instance leaves it: a window, and the child it was opened for when it was.
  auto open_window = [&](std::optional<std::uint64_t> child) {
    if (shell.has_window(label)) {
      (void)shell.close(label);
      shell.run_pending();
    }
    shell::WindowSpec spec;
    spec.label = label;
    spec.content = shell::ExternalUrl{"http://127.0.0.1:63181/"};
    ASSERT_TRUE(shell.build_window(std::move(spec)));
    if (child) state->session_window_children.record(label, *child);
  };

  struct Case {
    const char* what;
    std::optional<std::uint64_t> window_child;
    std::uint64_t ended_child;
    bool closes;
  };
  const Case cases[] = {
      {"the window's own child ended", 1, 1, true},
      // Reported after the window was reloaded for the next child: a start noticed the end, or
      // the end waited for the last of its error output.
      {"an earlier child ended", 2, 1, false},
      // The window was not sent to the later child, which has ended too.
      {"a later child ended", 1, 2, true},
      {"a window opened for no child that is known", std::nullopt, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_window(c.window_child);
    manager::report_runtime_end(*process, c.ended_child);
    shell.run_pending();
    EXPECT_EQ(!shell.has_window(label), c.closes);
  }

  // A window that goes takes its record with it: one opened again knows no child until it is
  // recorded again.
  open_window(3);
  (void)shell.close(label);
  shell.run_pending();
  open_window(std::nullopt);
  manager::report_runtime_end(*process, 1);
  shell.run_pending();
  EXPECT_FALSE(shell.has_window(label));
}

}  // namespace
}  // namespace vandrelix::desktop
