// The embedded console's board on the program's own dispatcher, under a virtual display: before
// the start-up task has run, the agent reports its initialisation and the board shows it.
#include "desktop/app_context.hpp"
#include "program_gui.hpp"

#include <gtest/gtest.h>

namespace vandrelix::commands {
namespace {

using support::Json;

TEST(BoardGui, TheStartUpPanelShowsTheAgentsInitialisation) {
  shell_tests::ProgramGui program(desktop::generate_app_context());
  shell_tests::GuiHarness& gui = program.gui();
  START_OR_SKIP(gui);
  program.manage_program_state();

  int code = gui.run([&] {
    ASSERT_TRUE(gui.shell().build_window(shell_tests::main_window_spec()));
    ASSERT_TRUE(gui.wait_for("main", "!document.querySelector('#startup-progress').hidden"));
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

}  // namespace
}  // namespace vandrelix::commands
