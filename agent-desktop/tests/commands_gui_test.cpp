// The program's commands from a real page: the main window's page calls them through
// window.__VANDRELIX__.invoke under a virtual display, and hears update progress as events.
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/app_context.hpp"
#include "desktop/tasks.hpp"
#include "desktop/update_shell.hpp"
#include "desktop_state_fixture.hpp"
#include "gui_harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vandrelix::shell_tests {
std::span<const vandrelix::shell::EmbeddedAsset> test_pages();
}

namespace vandrelix::commands {
namespace {

using support::Json;

// Only the assets are swapped for the test pages; the rest of the generated context stays as the
// program has it.
shell::AppContext test_context() {
  shell::AppContext context = desktop::generate_app_context();
  context.assets = shell_tests::test_pages();
  return context;
}

TEST(CommandsGui, TheConsolePageCallsCommandsAndHearsUpdateProgress) {
  // Declared before the harness, so it is destroyed after it and outlives the handler the harness
  // was given.
  CommandDispatcher dispatcher(program_commands());
  shell_tests::GuiHarness gui(test_context(), {.commands = dispatcher.handler()});
  START_OR_SKIP(gui);
  testing::TempDir data_dir;
  // The state and the task runner are managed before the window exists, so they are in place when
  // the page makes its first call.
  gui.shell().manage(desktop_tests::make_test_state(data_dir.path()));
  gui.shell().manage(std::make_shared<desktop::TaskRunner>());

  // A failed ASSERT inside returns from this lambda only, so the exit code check below still runs.
  int code = gui.run([&] {
    ASSERT_TRUE(gui.shell().build_window(shell_tests::main_window_spec()));
    ASSERT_TRUE(gui.wait_for("main", "window.listening"));

    // `js` gives the answer as JSON text, hence the quotes within the expected string; `js_json`
    // parses it.
    EXPECT_EQ(gui.js("main", "return await window.__VANDRELIX__.invoke('desktop_platform', {ignored: 1});"),
              R"("windows")");
    Json snapshot = gui.js_json("main", "return await window.__VANDRELIX__.invoke('runtime_instances');");
    EXPECT_EQ(snapshot["initializing"], true);
    EXPECT_EQ(snapshot["initialization_progress"], 8);
    EXPECT_EQ(snapshot["initialization_message"], R"(zarn-msg:{"key":"agent.init.preparing"})");
    EXPECT_EQ(snapshot["instances"], Json::array());

    // Awaiting `listen` puts the listener in place before the progress below is sent, so the event
    // cannot be missed.
    EXPECT_EQ(gui.js("main", "window.progress = []; await window.__VANDRELIX__.listen('runtime-update-progress', "
                             "function (e) { window.progress.push(JSON.stringify(e.payload)); }); return true;"),
              "true");
    desktop::DesktopUpdateShell update_shell(gui.shell());
    std::atomic<std::uint8_t> last_percent{0};
    // 10 of 1000 is 1 percent, which differs from the 0 that `last_percent` starts at.
    patch::download_progress_callback(update_shell, last_percent)(10, 1000);
    ASSERT_TRUE(gui.wait_for("main", "window.progress.length === 1"));
    // The page stored the payload as a string, so parsing removes one layer of quoting and the
    // comparison covers key order and spacing too.
    EXPECT_EQ(gui.js_json("main", "return window.progress[0];"),
              R"({"message":"zarn-msg:{\"key\":\"agent.update.progress.downloading\"}","percent":1,)"
              R"("received":10,"total":1000})");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vandrelix::commands
