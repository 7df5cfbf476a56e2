// Setup on the real shell: the main window shows the embedded console page, and the tray icon is
// there, when the event loop becomes ready.
#include "desktop/setup.hpp"

#include "desktop/app_context.hpp"
#include "desktop/exit_road.hpp"
#include "desktop/tasks.hpp"
#include "desktop/window_helpers.hpp"
#include "desktop_state_fixture.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/tray.hpp"
#include "support/temp_dir.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace vandrelix::desktop {
namespace {

TEST(SetupGui, TheMainWindowShowsTheConsoleAndTheTrayIsThere) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display; run under xvfb-run";
  testing::TempDir dir;
  shell::ShellHandlers handlers;
  handlers.setup = setup_desktop_app;
  handlers.window_events = on_window_event;
  auto built = shell::GtkShell::build(generate_app_context(), handlers, {});
  ASSERT_TRUE(built) << built.error().message;
  shell::GtkShell& gtk = **built;
  gtk.manage(desktop_tests::make_test_state(dir.path()));
  gtk.manage(shell::make_gtk_tray_host());
  gtk.manage(std::make_shared<ExitRoad>());
  auto tasks = std::make_shared<TaskRunner>();
  gtk.manage(tasks);

  // The window's address is the committed one, so the console is seen once its page has loaded.
  struct Watch {
    shell::Shell* shell = nullptr;
    int ticks = 0;
    std::string url;
  } watch;
  bool checked = false;
  int code = gtk.run([&](shell::Shell& shell, shell::RunEvent& event) {
    if (event.kind() == shell::RunEvent::Kind::ready) {
      checked = true;
      EXPECT_TRUE(shell.has_window("main"));
      EXPECT_EQ(shell.is_visible("main").value_or(false), true);
      EXPECT_TRUE(shell.state<shell::TrayIcon>());
      watch.shell = &shell;
      g_timeout_add(20, [](gpointer data) -> gboolean {
        auto& w = *static_cast<Watch*>(data);
        w.url = w.shell->url("main").value_or("");
        if (w.url.empty() && ++w.ticks < 500) return G_SOURCE_CONTINUE;
        w.shell->request_exit(0);
        return G_SOURCE_REMOVE;
      }, &watch);
    }
    on_run_event(shell, event);
  });
  EXPECT_TRUE(checked);
  EXPECT_EQ(watch.url, shell::embedded_page_url("index.html"));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vandrelix::desktop
