// The real GtkFileChooserNative under the virtual display: opened by the path picker for a session
// window, belonging to it, and closed by the test.
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/app_context.hpp"
#include "desktop/native_dialogs.hpp"
#include "desktop/tasks.hpp"
#include "gui_harness.hpp"

#include <httplib.h>

#include <gtk/gtk.h>

namespace vandrelix::commands {
namespace {

using namespace std::chrono_literals;

// Drives a real GTK file chooser from three sides: a dispatched command, a direct show_file_dialog
// call and a script in a session page. The GTK loop runs on the test's thread and the steps on a
// driver thread, so widgets are searched for and answered through call_on_shell_thread.
// find_chooser scans the toplevel windows and wait_for_chooser polls it; the dialog is then
// cancelled, or left open until the shell ends. Answer carries a command's reply out through a
// promise, so a step can wait for it with a time limit.
class Answer final : public shell::AnswerChannel {
 public:
  explicit Answer(std::shared_ptr<std::promise<std::pair<bool, std::string>>> promise) : promise_(std::move(promise)) {}
  // A promise takes one value, so a second resolve or reject on the same Answer would throw
  // std::future_error. The bool keeps the two outcomes apart.
  void resolve(std::string text) override { promise_->set_value({true, std::move(text)}); }
  void reject(std::string text) override { promise_->set_value({false, std::move(text)}); }

 private:
  std::shared_ptr<std::promise<std::pair<bool, std::string>>> promise_;
};

// The open file chooser, if one shows; its owner's title goes with it.
struct ShownChooser {
  // Borrowed from GTK without a reference: it is tested for null on the driver thread, but used as
  // a widget on the shell thread only.
  GtkWidget* dialog = nullptr;
  std::string owner_title;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string filter_name;
};

// Touches GTK widgets, so it has to run on the shell thread. The loop does not stop at a match:
// with two visible choosers the later one in the list would be returned.
ShownChooser find_chooser() {
  ShownChooser found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
    found.dialog = widget;
    GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(widget));
    // Both the owner and its title may be null, and a std::string must not be built from a null
    // pointer.
    const char* title = owner ? gtk_window_get_title(owner) : nullptr;
    found.owner_title = title ? title : "";
    found.action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(widget));
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(widget));
    const char* name = filter ? gtk_file_filter_get_name(filter) : nullptr;
    found.filter_name = name ? name : "";
  }
  // Frees the list alone; the windows in it still belong to GTK.
  g_list_free(windows);
  return found;
}

ShownChooser wait_for_chooser(shell::GtkShell& shell);

TEST(FileDialogGui, ThePathPickerShowsARealChooserThatTheTestCancels) {
  CommandDispatcher dispatcher(program_commands());
  shell_tests::GuiHarness gui(desktop::generate_app_context(), {});
  START_OR_SKIP(gui);
  auto tasks = std::make_shared<desktop::TaskRunner>();
  gui.shell().manage(tasks);
  shell::WindowSpec session;
  session.label = "runtime-vx-1";
  session.title = "Session VX-1";
  session.content = shell::EmbeddedPage{"index.html"};
  ASSERT_TRUE(gui.shell().build_window(session));

  std::pair<bool, std::string> answer;
  ShownChooser shown;
  gui.run([&] {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    gui.shell().call_on_shell_thread([&] {
      shell::CommandCall call{"pick_runtime_path",
                              support::Json{{"mode", "open-file"}, {"extensions", {"xlsx"}}, {"filterName", "Sheets"}},
                              "runtime-vx-1", shell::Responder(std::make_unique<Answer>(promise), "pick_runtime_path")};
      // The dispatch has to return with the dialog still open, because the next steps need this
      // same thread to find the chooser and cancel it.
      EXPECT_TRUE(dispatcher.dispatch_command(gui.shell(), call));
    });
    shown = wait_for_chooser(gui.shell());
    // A failed ASSERT leaves just this lambda; the harness then still requests the exit, so the
    // loop ends.
    ASSERT_TRUE(shown.dialog) << "no file chooser showed";
    gui.shell().call_on_shell_thread([&] { gtk_dialog_response(GTK_DIALOG(shown.dialog), GTK_RESPONSE_CANCEL); });
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    answer = future.get();
  });
  gui.shell().manage(std::shared_ptr<desktop::TaskRunner>());
  tasks.reset();
  EXPECT_EQ(shown.owner_title, "Session VX-1");
  EXPECT_EQ(shown.action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(shown.filter_name, "Sheets");
  // Cancelling is no error: the command resolves, with JSON null in place of a path.
  EXPECT_EQ(answer, (std::pair<bool, std::string>{true, "null"}));
}

ShownChooser wait_for_chooser(shell::GtkShell& shell) {
  ShownChooser shown;
  // At most 600 rounds with 50 ms of sleep each, about 30 seconds. On a timeout the result has a
  // null dialog, which callers must check.
  for (int i = 0; i < 600 && !shown.dialog; ++i) {
    shown = shell.call_on_shell_thread(find_chooser).value_or(ShownChooser{});
    if (!shown.dialog) std::this_thread::sleep_for(50ms);
  }
  return shown;
}

TEST(FileDialogGui, ADialogStillOpenWhenTheShellEndsIsAnswered) {
  shell_tests::GuiHarness gui(desktop::generate_app_context(), {});
  START_OR_SKIP(gui);
  // The future of std::async waits for its task when destroyed. As a local of the driver it would
  // hold back the very exit request that ends the dialog, so it lives outside run().
  std::future<shell::ShellResult<shell::FileDialogPaths>> waiting;
  bool shown = false;
  gui.run([&] {
    shell::FileDialogPlan plan;
    plan.action = shell::FileDialogAction::save;
    plan.proposed_name = "out.txt";
    waiting = std::async(std::launch::async, [&] { return gui.shell().show_file_dialog(plan); });
    shown = wait_for_chooser(gui.shell()).dialog != nullptr;
  });
  EXPECT_TRUE(shown);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  // The abandoned dialog comes back as a failed result, not as an empty choice.
  EXPECT_FALSE(waiting.get());
}

TEST(FileDialogGui, ASessionPageOpensTheDialogThroughTheBridgeAndTheConsoleMayNot) {
  httplib::Server pages;
  // One request per connection, so no idle kept-alive connection delays the server's stop.
  pages.set_keep_alive_max_count(1);
  int port = pages.bind_to_any_port("127.0.0.1");
  pages.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><html><body>runtime</body></html>", "text/html");
  });
  shell_tests::ServingThread serving(pages);

  shell::ShellHandlers handlers;
  handlers.dialogs = desktop::on_page_dialog;
  shell_tests::GuiHarness gui(desktop::generate_app_context(), handlers);
  START_OR_SKIP(gui);
  auto tasks = std::make_shared<desktop::TaskRunner>();
  gui.shell().manage(tasks);
  shell::WindowSpec session;
  session.label = "runtime-vx-1";
  session.title = "Session VX-1";
  session.content = shell::ExternalUrl{fmt::format("http://127.0.0.1:{}/", port)};
  ASSERT_TRUE(gui.shell().build_window(session));
  ASSERT_TRUE(gui.shell().build_window(shell_tests::main_window_spec()));

  ShownChooser shown;
  gui.run([&] {
    for (const char* label : {"runtime-vx-1", "main"}) {
      ASSERT_TRUE(gui.wait_for(label, "window.__VANDRELIX__ && window.__VANDRELIX__.dialog"));
    }
    EXPECT_EQ(gui.js("main", "try { await window.__VANDRELIX__.dialog.save({}); return 'resolved'; } "
                             "catch (e) { return e; }"),
              R"("Command dialog.save not allowed by ACL")");
    // The script stores the outcome in window.dialogAnswer and returns at once. Awaiting the
    // dialog here would block the driver, which has yet to cancel it.
    gui.js("runtime-vx-1",
           "window.__VANDRELIX__.dialog.open({ filters: [{ name: 'Sheets', extensions: ['xlsx'] }] }).then("
           "function (v) { window.dialogAnswer = JSON.stringify(v); }, "
           "function (e) { window.dialogAnswer = 'rejected:' + e; }); return true;");
    shown = wait_for_chooser(gui.shell());
    ASSERT_TRUE(shown.dialog) << "no file chooser showed";
    gui.shell().call_on_shell_thread([&] { gtk_dialog_response(GTK_DIALOG(shown.dialog), GTK_RESPONSE_CANCEL); });
    ASSERT_TRUE(gui.wait_for("runtime-vx-1", "window.dialogAnswer !== undefined"));
    // Encoded twice: JSON.stringify(null) gives the text null, and js() answers that text as a
    // JSON string, quotes included.
    EXPECT_EQ(gui.js("runtime-vx-1", "return window.dialogAnswer;"), R"("null")");
  });
  EXPECT_EQ(shown.owner_title, "Session VX-1");
  EXPECT_EQ(shown.filter_name, "Sheets");
  gui.shell().manage(std::shared_ptr<desktop::TaskRunner>());
  tasks.reset();
}

}  // namespace
}  // namespace vandrelix::commands
