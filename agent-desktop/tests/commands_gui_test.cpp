// The program's commands from a real page: the main window's page calls them through
// window.__VANDRELIX__.invoke under a virtual display, and hears update progress as events.
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/app_context.hpp"
#include "desktop/tasks.hpp"
#include "desktop/update_shell.hpp"
#include "desktop_state_fixture.hpp"
#include "shell/gtk_shell.hpp"

#include "page_driver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace vandrelix::shell_tests {
std::span<const vandrelix::shell::EmbeddedAsset> test_pages();
}

namespace vandrelix::commands {
namespace {

using support::Json;

TEST(CommandsGui, TheConsolePageCallsCommandsAndHearsUpdateProgress) {
  shell::AppContext context = desktop::generate_app_context();
  context.assets = shell_tests::test_pages();
  std::unique_ptr<shell::GtkShell> gtk;
  CommandDispatcher dispatcher(program_commands());
  auto built = shell::GtkShell::build(std::move(context), {.commands = dispatcher.handler()}, {});
  if (!built) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display; run under xvfb-run";
    FAIL() << "the shell cannot start: " << built.error().message;
  }
  gtk = std::move(*built);
  const auto data_dir = std::filesystem::temp_directory_path() / fmt::format("vandrelix-commands-gui-{}", ::getpid());
  std::filesystem::create_directories(data_dir);
  gtk->manage(desktop_tests::make_test_state(data_dir));
  gtk->manage(std::make_shared<desktop::TaskRunner>());
  page_driver::ViewFinder main_view = [&] { return gtk->web_view("main"); };
  auto js = [&](std::string body) { return page_driver::call_page_function(main_view, std::move(body)); };

  std::jthread driver([&] {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.content = shell::EmbeddedPage{"index.html"};
    EXPECT_TRUE(gtk->build_window(std::move(spec)));
    EXPECT_TRUE(page_driver::wait_for_page(main_view, "window.listening"));

    EXPECT_EQ(js("return await window.__VANDRELIX__.invoke('desktop_platform', {ignored: 1});"), R"("windows")");

    Json snapshot = Json::parse(js("return await window.__VANDRELIX__.invoke('runtime_instances');"), nullptr, false);
    EXPECT_EQ(snapshot["initializing"], true);
    EXPECT_EQ(snapshot["initialization_progress"], 8);
    EXPECT_EQ(snapshot["initialization_message"], R"(zarn-msg:{"key":"agent.init.preparing"})");
    EXPECT_EQ(snapshot["instances"], Json::array());

    EXPECT_EQ(js("window.progress = []; await window.__VANDRELIX__.listen('runtime-update-progress', "
                 "function (e) { window.progress.push(JSON.stringify(e.payload)); }); return true;"),
              "true");
    desktop::DesktopUpdateShell update_shell(*gtk);
    std::atomic<std::uint8_t> last_percent{0};
    patch::download_progress_callback(update_shell, last_percent)(10, 1000);
    EXPECT_TRUE(page_driver::wait_for_page(main_view, "window.progress.length === 1"));
    EXPECT_EQ(Json::parse(js("return window.progress[0];")).get<std::string>(),
              R"({"message":"zarn-msg:{\"key\":\"agent.update.progress.downloading\"}","percent":1,)"
              R"("received":10,"total":1000})");
    gtk->request_exit(0);
  });
  EXPECT_EQ(gtk->run({}), 0);
  std::filesystem::remove_all(data_dir);
}

}  // namespace
}  // namespace vandrelix::commands
