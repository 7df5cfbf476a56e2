// The embedded console's board on the program's own dispatcher, under a virtual display: before
// the start-up task has run, the agent reports its initialisation and the board shows it; once it
// has, the first account is listed and its enter button starts it and opens its session window.
#include "desktop/app_context.hpp"
#include "desktop/startup_task.hpp"
#include "desktop/tasks.hpp"
#include "fake_runtime_desktop.hpp"
#include "program_gui.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vandrelix::commands {
namespace {

using support::Json;

TEST(BoardGui, TheStartUpPanelShowsTheAgentsInitialisation) {
  shell_tests::ProgramGui program(desktop::generate_app_context());
  shell_tests::GuiHarness& gui = program.gui();
  START_OR_SKIP(gui);
  // No call to run_runtime_initialization follows in this test, so the board stays at the start-up
  // panel.
  program.manage_program_state();

  // An ASSERT inside the body leaves only this lambda, not the test, so the exit code is still
  // checked afterwards.
  int code = gui.run([&] {
    ASSERT_TRUE(gui.shell().build_window(shell_tests::main_window_spec()));
    ASSERT_TRUE(gui.wait_for("main", "!document.querySelector('#startup-progress').hidden"));
    // One script reads all five values, so they belong to the same moment of the page: message,
    // percentage, then the hidden flags of the loading rows, the instance rows and the error
    // notice.
    Json panel = gui.js_json("main",
                             "return [document.querySelector('#startup-message').textContent, "
                             "document.querySelector('#startup-percent').textContent, "
                             "document.querySelector('#loading-rows').hidden, "
                             "document.querySelector('#instance-rows').hidden, "
                             "document.querySelector('#error-notice').hidden];");
    EXPECT_EQ(panel, Json::parse(R"(["Đang chuẩn bị…", "8%", true, true, true])"));
  });
  EXPECT_EQ(code, 0);
}

TEST(BoardGui, TheFirstAccountStartsAndOpensItsSessionWindowFromItsRow) {
  shell_tests::ProgramGui program(desktop::generate_app_context());
  shell_tests::GuiHarness& gui = program.gui();
  START_OR_SKIP(gui);
  desktop_tests::FakeRuntimeDesktop desktop(1);
  // Initialisation ends before the window is built, so the page's first calls already find the
  // account.
  ASSERT_TRUE(desktop::run_runtime_initialization(*desktop.state).has_value());
  gui.shell().manage(desktop.state);
  // Commands that run as tasks need a managed runner to start on.
  gui.shell().manage(std::make_shared<desktop::TaskRunner>());

  int code = gui.run([&] {
    ASSERT_TRUE(gui.shell().build_window(shell_tests::main_window_spec()));
    ASSERT_TRUE(gui.wait_for("main", "document.querySelectorAll('#instance-rows .row .row-enter').length === 1"));
    EXPECT_EQ(gui.js_json("main", "return document.querySelector('#instance-rows .row-name').textContent;"),
              Json("VX-1"));
    gui.js("main", "document.querySelector('#instance-rows .row-enter').click(); return null;");
    using namespace std::chrono_literals;
    // Waits at most 600 times 50 ms, which is 30 seconds; the ASSERT after the loop turns a
    // time-out into a failure.
    for (int i = 0; i < 600 && !gui.shell().has_window("runtime-vx-1"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(gui.shell().has_window("runtime-vx-1"));
    EXPECT_TRUE(gui.wait_for("runtime-vx-1", "document.body && document.body.textContent === 'VX-1'"));
    EXPECT_EQ(desktop.state->instance_manager->instance_phase("VX-1"), manager::InstancePhase::running);
    // Nothing here reloads the main window, so its row has to change by itself and is waited for
    // instead of being read once.
    EXPECT_TRUE(gui.wait_for("main", "document.querySelector('#instance-rows .row').dataset.tone === 'ok'"));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vandrelix::commands
