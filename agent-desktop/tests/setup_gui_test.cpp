// Setup on the real shell: the main window shows the embedded console page, and the tray icon is
// there, when the event loop becomes ready.
#include "desktop/setup.hpp"

#include "desktop/app_context.hpp"
#include "desktop/exit_road.hpp"
#include "desktop/tasks.hpp"
#include "desktop/window_helpers.hpp"
#include "desktop_state_fixture.hpp"
#include "gui_harness.hpp"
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
  SKIP_OR_FAIL_WITHOUT_DISPLAY();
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

  // The window's address is the committed one, so the console is seen once its page has loaded:
  // read when the page commits (the shell's own handler, connected first, has recorded it), and
  // at once if that happened before the loop was ready. The guard only ends a run whose page never
  // commits, with a failure below instead of a hang.
  struct Watch {
    shell::Shell* shell = nullptr;
    std::string url;
    bool done = false;
    gulong committed = 0;
    guint guard = 0;
    void finish() {
      url = shell->url("main").value_or("");
      done = true;
      shell->request_exit(0);
    }
  } watch;
  bool checked = false;
  int code = gtk.run([&](shell::Shell& shell, shell::RunEvent& event) {
    if (event.kind() == shell::RunEvent::Kind::ready) {
      checked = true;
      EXPECT_TRUE(shell.has_window("main"));
      EXPECT_EQ(shell.is_visible("main").value_or(false), true);
      EXPECT_TRUE(shell.state<shell::TrayIcon>());
      watch.shell = &shell;
      if (!shell.url("main").value_or("").empty()) {
        watch.finish();
      } else {
        watch.committed = g_signal_connect(gtk.web_view("main"), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent load, gpointer data) {
                           auto& w = *static_cast<Watch*>(data);
                           if (load == WEBKIT_LOAD_COMMITTED && !w.done) w.finish();
                         }),
                         &watch);
        watch.guard = g_timeout_add_seconds(120, [](gpointer data) -> gboolean {
          auto& w = *static_cast<Watch*>(data);
          w.guard = 0;
          if (!w.done) {
            ADD_FAILURE() << "the main window never committed a page";
            w.finish();
          }
          return G_SOURCE_REMOVE;
        }, &watch);
      }
    }
    on_run_event(shell, event);
  });
  if (WebKitWebView* view = gtk.web_view("main"); view && watch.committed) g_signal_handler_disconnect(view, watch.committed);
  if (watch.guard) g_source_remove(watch.guard);
  EXPECT_TRUE(checked);
  EXPECT_EQ(watch.url, shell::embedded_page_url("index.html"));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vandrelix::desktop
