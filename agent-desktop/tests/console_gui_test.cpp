// The embedded console in the main window of the real shell, with the program's application
// context (its files and its content policy) and a command handler answering from fixtures.
#include "desktop/app_context.hpp"
#include "gui_harness.hpp"
#include "shell/gtk_shell.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace vandrelix::shell {
namespace {

using support::Json;

constexpr std::string_view snapshot_fixture = R"({"runtime_installed":true,"runtime_version":"1.0.0",
  "instances":[{"instance_id":"VX-1","display_name":"Tài khoản 1","phase":"stopped","desired_running":false,
  "files_dir":"/tmp/VX-1","default_files_dir":"/tmp/VX-1","files_dir_unavailable":false,"last_error":null}],
  "initializing":false,"initialization_progress":100,
  "initialization_message":"zarn-msg:{\"key\":\"agent.init.ready\"}","initialization_error":null})";

class ConsoleGui : public shell_tests::GuiHarness {
 public:
  ConsoleGui() : GuiHarness(desktop::generate_app_context(), handlers(this)) {}

  int run(std::function<void(ConsoleGui&)> drive) {
    return GuiHarness::run([this, drive = std::move(drive)] { drive(*this); });
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Where the main window's web view starts on the screen.
  std::pair<int, int> view_origin() {
    return shell()
        .call_on_shell_thread([this] {
          int x = 0, y = 0;
          GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell().web_view("main")));
          if (window) gdk_window_get_origin(window, &x, &y);
          return std::pair{x, y};
        })
        .value_or(std::pair{0, 0});
  }

  // A real pointer click (xdotool) at the centre of the page element; button 1 or 3. GTK takes no
  // click sent to a window by a program, so the pointer itself goes there; no other test's window
  // can lie on top, because the tests that open windows hold the display one at a time.
  bool click(std::string_view selector, int button) {
    Json box = js_json("main", fmt::format("const r = document.querySelector('{}').getBoundingClientRect(); "
                                           "return [r.left + r.width / 2, r.top + r.height / 2];",
                                           selector));
    if (!box.is_array()) return false;
    auto [x, y] = view_origin();
    std::string command = fmt::format("xdotool mousemove --sync {} {} click {}", x + box[0].get<double>(),
                                      y + box[1].get<double>(), button);
    return std::system(command.c_str()) == 0;
  }

 private:
  static ShellHandlers handlers(ConsoleGui* self) {
    ShellHandlers handlers;
    handlers.commands = [self](Shell&, CommandCall& call) {
      {
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(call.name + " " + call.args.dump());
      }
      if (call.name == "get_locale") {
        call.responder.resolve(R"({"locale":"zh-CN","explicit":true})");
      } else if (call.name == "set_locale") {
        call.responder.resolve("null");
      } else if (call.name == "desktop_platform") {
        call.responder.resolve(R"("windows")");
      } else if (call.name == "runtime_version") {
        call.responder.resolve(R"({"base_version":"1.0.0","patch_version":3,"display_version":"1.0.0-p3"})");
      } else if (call.name == "runtime_instances") {
        call.responder.resolve(Json::parse(snapshot_fixture).dump());
      } else if (call.name == "check_runtime_update_status") {
        call.responder.reject(R"(zarn-msg:{"key":"agent.update.checkFailed"})");
      } else {
        return false;
      }
      return true;
    };
    return handlers;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

WindowSpec console_window() {
  WindowSpec spec = shell_tests::main_window_spec();
  // Ours, not the page's: it sees every refusal of the policy from the first byte on.
  spec.start_script =
      "window.__violations = []; document.addEventListener('securitypolicyviolation', "
      "function (e) { window.__violations.push(e.violatedDirective + ' ' + e.blockedURI); });";
  return spec;
}

TEST(ConsoleGui, TheEmbeddedConsoleStartsInVietnameseWithinItsPolicyAndCopiesAndPastesThroughItsMenu) {
  ConsoleGui gui;
  START_OR_SKIP(gui);
  int code = gui.run([](ConsoleGui& g) {
    ASSERT_TRUE(g.shell().build_window(console_window()));
    ASSERT_TRUE(g.wait_for("main", "document.querySelector('#version-label').textContent === '1.0.0-p3' && "
                                   "!document.querySelector('#instance-rows').hidden"));
    EXPECT_EQ(g.js_json("main", "return document.title;"), "Vandrelix · Trung tâm điều khiển");
    EXPECT_EQ(g.js_json("main", "return document.querySelector('.brand-name').textContent;"),
              "Vandrelix · Trung tâm điều khiển");
    EXPECT_EQ(g.js_json("main", "return document.documentElement.lang;"), "vi");
    EXPECT_EQ(g.js_json("main", "return document.querySelector('#instances-title').textContent;"),
              "1 tài khoản, tất cả đã dừng");
    EXPECT_EQ(g.js_json("main", "return document.documentElement.dataset.platform;"), "windows");
    EXPECT_EQ(g.js_json("main", "return getComputedStyle(document.querySelector('.window-controls')).display;"),
              "flex");
    // The stored Chinese preference was replaced by Vietnamese, as at every start.
    auto calls = g.calls();
    EXPECT_NE(std::ranges::find(calls, R"(set_locale {"locale":"vi"})"), calls.end());
    EXPECT_EQ(g.js_json("main", "return localStorage.getItem('app-locale');"), "vi");

    // Paste through the page's own menu, with real pointer clicks.
    ASSERT_EQ(g.js("main", "await window.__VANDRELIX__.clipboard.writeText('dán từ bảng nhớ'); "
                           "document.querySelector('#create-backdrop').hidden = false; "
                           "window.__inputs = 0; document.querySelector('#create-name')"
                           ".addEventListener('input', function () { window.__inputs += 1; }); return true;"),
              "true");
    ASSERT_TRUE(g.click("#create-name", 3));
    ASSERT_TRUE(g.wait_for("main", "!document.querySelector('#edit-menu').hidden"));
    EXPECT_EQ(g.js_json("main", "return [...document.querySelectorAll('#edit-menu [data-edit]')]"
                                ".filter(function (i) { return !i.hidden; }).map(function (i) { return i.dataset.edit; });"),
              Json::parse(R"(["paste"])"));
    ASSERT_TRUE(g.click("#edit-menu [data-edit=\"paste\"]", 1));
    ASSERT_TRUE(g.wait_for("main", "document.querySelector('#create-name').value !== ''"));
    EXPECT_EQ(g.js_json("main", "return document.querySelector('#create-name').value;"), "dán từ bảng nhớ");
    EXPECT_EQ(g.js("main", "return window.__inputs;"), "1");
    EXPECT_EQ(g.js_json("main", "return document.querySelector('#edit-menu').hidden;"), true);

    // Copy works in WebKitGTK only inside a real click: the item is clicked for real.
    ASSERT_EQ(g.js("main", "const field = document.querySelector('#create-name'); field.focus(); "
                           "field.setSelectionRange(0, 3); field.dispatchEvent(new MouseEvent('contextmenu', "
                           "{bubbles: true, cancelable: true, clientX: 200, clientY: 200})); "
                           "await window.__VANDRELIX__.clipboard.writeText('khác'); return true;"),
              "true");
    ASSERT_TRUE(g.wait_for("main", "!document.querySelector('#edit-menu [data-edit=\"copy\"]').hidden"));
    ASSERT_TRUE(g.click("#edit-menu [data-edit=\"copy\"]", 1));
    ASSERT_TRUE(g.wait_for("main", "document.querySelector('#edit-menu').hidden"));
    EXPECT_EQ(g.js_json("main", "return await window.__VANDRELIX__.clipboard.readText();"), "dán");

    EXPECT_EQ(g.js_json("main", "return window.__violations;"), Json::array());
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vandrelix::shell
