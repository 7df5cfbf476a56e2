// Session windows in real WebKitGTK windows under a virtual display: the console's page opens
// them through the program's dispatcher, the fake runtime judges each desktop-session link, and
// the pages it lets in are looked at from inside.
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/app_context.hpp"
#include "desktop/session_windows.hpp"
#include "desktop/tasks.hpp"
#include "desktop/window_helpers.hpp"
#include "platform/process.hpp"
#include "shell/gtk_shell.hpp"

#include "fake_runtime_desktop.hpp"
#include "gui_harness.hpp"
#include "page_driver.hpp"
#include "support/required_cases.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vandrelix::shell_tests {
std::span<const vandrelix::shell::EmbeddedAsset> test_pages();
}

namespace vandrelix::commands {
namespace {

namespace fake = vandrelix::fake_runtime;
using support::Json;

// The desktop-session requests the runtime of this instance let in.
std::size_t accepted_links(const desktop_tests::FakeRuntimeDesktop& desktop, const std::string& id) {
  std::size_t n = 0;
  for (const auto& r : fake::records_of(desktop.instance_dir(id), "request")) {
    if (r["path"] == "/__zarn/desktop-session" && r["status"] == 200) ++n;
  }
  return n;
}

// What a page sees of the window global, tried in every way a page might change it.
constexpr std::string_view inspect_global = R"js(
  const name = '__ZA_RN_DESKTOP_CHROME__';
  if (!(name in window)) return null;
  const d = Object.getOwnPropertyDescriptor(window, name);
  const v = window[name];
  try { window[name] = {platform: 'linux'}; } catch (e) {}
  let deleted = false;
  try { deleted = delete window[name]; } catch (e) {}
  try { v.platform = 'linux'; v.extra = 1; delete v.titlebarStyle; } catch (e) {}
  return {
    value: JSON.stringify(window[name]),
    same: window[name] === v,
    frozen: Object.isFrozen(v),
    enumerable: d.enumerable, writable: d.writable, configurable: d.configurable,
    listed: Object.keys(window).includes(name),
    deleted: deleted,
  };
)js";

// The program's dispatcher, with the calls it gets recorded, in a real shell over instances VX-1 and
// VX-2 that run the fake runtime; `run` drives the test once the console's window listens.
class SessionDesk : public shell_tests::GuiHarness {
 public:
  SessionDesk() : GuiHarness(test_context(), handlers(this)) {
    if (!started()) return;
    shell().manage(desktop.state);
    shell().manage(std::make_shared<desktop::TaskRunner>());
  }

  int run(std::function<void()> drive) {
    return GuiHarness::run([this, drive = std::move(drive)] {
      shell::WindowSpec spec;
      spec.label = "main";
      spec.content = shell::EmbeddedPage{"index.html"};
      EXPECT_TRUE(shell().build_window(std::move(spec)));
      if (wait_for("main", "window.listening")) drive();
    });
  }

  page_driver::ViewFinder view_of(std::string label) {
    return [this, label] { return shell().web_view(label); };
  }
  std::string open(std::string_view id) {
    return js("main",
              fmt::format("return await window.__VANDRELIX__.invoke('open_runtime_instance', {{instanceId: '{}'}});", id));
  }
  bool shows(const std::string& label, std::string_view text) {
    return wait_for(label, fmt::format("document.body && document.body.textContent === '{}'", text));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  desktop_tests::FakeRuntimeDesktop desktop{2};

 private:
  static shell::AppContext test_context() {
    shell::AppContext context = desktop::generate_app_context();
    context.assets = shell_tests::test_pages();
    return context;
  }
  static shell::ShellHandlers handlers(SessionDesk* self) {
    return {.commands = [self](shell::Shell& shell, shell::CommandCall& call) {
              {
                std::lock_guard lock(self->mutex_);
                self->calls_.push_back(call.window_label + " " + call.name);
              }
              return self->dispatcher_.dispatch_command(shell, call);
            },
            .window_events = desktop::on_window_event};
  }

  CommandDispatcher dispatcher_{program_commands()};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(SessionWindowsGui, TheRuntimeLetsTheWindowInAndItsPagesSeeTheDesktopFrame) {
  SessionDesk desk;
  START_OR_SKIP(desk);
  auto& desktop = desk.desktop;
  auto& gtk = desk.shell();

  // A page on another loopback port, where the global must not appear.
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><html><body>other</body></html>", "text/html");
  });
  const int other_port = other.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { other.listen_after_bind(); });

  auto session = desk.view_of("runtime-vx-1");
  constexpr std::string_view shows_runtime_page = "document.body && document.body.textContent === 'VX-1'";

  int code = desk.run([&] {
    // The link is let in and the runtime's page shown, with the frozen, fixed global.
    EXPECT_EQ(desk.open("VX-1"), "null");
    EXPECT_TRUE(page_driver::wait_for_page(session, shows_runtime_page));
    EXPECT_EQ(accepted_links(desktop, "VX-1"), 1u);
    EXPECT_EQ(gtk.url("runtime-vx-1").value().rfind(
                  fmt::format("http://127.0.0.1:{}/__zarn/desktop-session?", desktop.port("VX-1")), 0),
              0u);
    Json seen = Json::parse(page_driver::call_page_function(session, std::string(inspect_global)), nullptr, false);
    EXPECT_EQ(seen, (Json{{"value", R"({"platform":"windows","titlebarStyle":"custom"})"},
                          {"same", true},
                          {"frozen", true},
                          {"enumerable", false},
                          {"writable", false},
                          {"configurable", false},
                          {"listed", false},
                          {"deleted", false}}))
        << seen.dump();

    // The page opens no window of its own, not even on its own origin.
    EXPECT_EQ(page_driver::call_page_function(
                  session, fmt::format("return window.open('http://127.0.0.1:{}/x') === null;", desktop.port("VX-1"))),
              "true");

    // Open again: the same window goes to a fresh link and comes forward.
    EXPECT_EQ(page_driver::call_page_function(session, "window.marker = 1; return true;"), "true");
    EXPECT_TRUE(gtk.minimize("runtime-vx-1"));
    EXPECT_EQ(desk.open("VX-1"), "null");
    EXPECT_TRUE(page_driver::wait_for_page(session, fmt::format("!window.marker && {}", shows_runtime_page)));
    EXPECT_EQ(accepted_links(desktop, "VX-1"), 2u);
    EXPECT_EQ(gtk.is_minimized("runtime-vx-1").value_or(true), false);

    // Two opens at once for an instance without a window: one window, both answered null.
    EXPECT_EQ(desk.js("main", "return await Promise.all(['VX-2', 'VX-2'].map(function (id) {"
                      "  return window.__VANDRELIX__.invoke('open_runtime_instance', {instanceId: id}); }));"),
              "[null,null]");
    EXPECT_TRUE(desk.shows("runtime-vx-2", "VX-2"));
    auto labels = gtk.window_labels();
    std::ranges::sort(labels);
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "runtime-vx-1", "runtime-vx-2"}));

    // The script does nothing on about:blank, nor on a page of another port.
    EXPECT_EQ(page_driver::call_page_function(session, "window.location.href = 'about:blank'; return true;"), "true");
    EXPECT_TRUE(page_driver::wait_for_page(session, "window.location.href === 'about:blank'"));
    EXPECT_EQ(page_driver::call_page_function(session, std::string(inspect_global)), "null");

    shell::WindowSpec probe;
    probe.label = "probe";
    probe.content = shell::ExternalUrl{fmt::format("http://127.0.0.1:{}/", other_port)};
    probe.start_script = desktop::session_start_script(desktop.port("VX-1"));
    EXPECT_TRUE(gtk.build_window(std::move(probe)));
    EXPECT_TRUE(desk.shows("probe", "other"));
    EXPECT_EQ(page_driver::call_page_function(desk.view_of("probe"), std::string(inspect_global)), "null");
  });
  EXPECT_EQ(code, 0);
  other.stop();
}

// A web server of another user (nobody) on a loopback port: what any local user can start on a
// port that a runtime has freed. Its page asks for the network settings and shows the answer.
class StrangersServer {
 public:
  explicit StrangersServer(std::uint16_t port) {
    platform::SpawnRequest request;
    request.program = "/usr/bin/setpriv";
    request.arguments = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                         std::string(server_script), std::to_string(port)};
    request.environment = {"PATH=/usr/bin:/bin"};
    request.stdout_mode = platform::StdoutMode::pipe;
    auto child = platform::spawn_process(request);
    if (!child) return;
    child_.emplace(std::move(*child));
    reader_ = std::jthread([this, out = child_->take_stdout()] {
      std::string text;
      char buffer[4096];
      for (;;) {
        auto n = platform::read_some(out, buffer);
        if (!n || *n == 0) break;
        std::lock_guard lock(mutex_);
        text.append(buffer, *n);
        for (auto lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n')) {
          lines_.push_back(text.substr(0, lf));
          text.erase(0, lf + 1);
        }
        changed_.notify_all();
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~StrangersServer() {
    if (child_) (void)child_->kill();
  }

  // Waits for a printed line that starts with `prefix`: "listening", or "GET {path}" per request.
  bool wait_for_line(std::string_view prefix) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return ended_ || std::ranges::any_of(lines_, [&](const std::string& l) { return l.starts_with(prefix); });
    }) && !ended_;
  }

 private:
  static constexpr std::string_view server_script = R"py(
import http.server, sys
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("GET " + self.path, flush=True)
        body = (b"<!doctype html><html><body>stranger<script>"
                b"window.__VANDRELIX__.invoke('network_config', {}).then(function (c) {"
                b" document.body.textContent = 'stranger got ' + JSON.stringify(c); });"
                b"</script></body></html>")
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Page)
print("listening", flush=True)
server.serve_forever()
)py";

  std::optional<platform::ChildProcess> child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::jthread reader_;
};

TEST(SessionWindowsGui, AWindowShowsOnlyItsOwnRuntimeNotAnotherUsersServerOnItsPort) {
  SKIP_OR_FAIL_UNLESS_ROOT();
  SessionDesk desk;
  START_OR_SKIP(desk);
  auto& desktop = desk.desktop;
  auto& gtk = desk.shell();
  desktop::EndedRuntimeWindows ended_runtimes(gtk, *desktop.state->instance_manager);

  int code = desk.run([&] {
    // VX-1's runtime is stopped by the program, which leaves its window open (as a stop by
    // another road would); another user takes the port, and the page still shown reloads.
    EXPECT_EQ(desk.open("VX-1"), "null");
    EXPECT_TRUE(desk.shows("runtime-vx-1", "VX-1"));
    EXPECT_TRUE(manager::stop_instance(*desktop.state->instance_manager, "VX-1"));
    StrangersServer stranger(desktop.port("VX-1"));
    ASSERT_TRUE(stranger.wait_for_line("listening"));
    EXPECT_EQ(page_driver::call_page_function(desk.view_of("runtime-vx-1"), "location.reload(); return true;"), "true");
    ASSERT_TRUE(stranger.wait_for_line("GET /__zarn/desktop-session?"));
    // The stranger has answered; once the window is done with that answer, it still shows the
    // runtime's page, and the stranger's page asked nothing.
    auto loading = [&] {
      return gtk.call_on_shell_thread([&] { return webkit_web_view_is_loading(gtk.web_view("runtime-vx-1")) != 0; })
          .value_or(false);
    };
    for (int i = 0; i < 1200 && loading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(loading());
    EXPECT_EQ(page_driver::call_page_function(desk.view_of("runtime-vx-1"), "return document.body.textContent;"),
              R"("VX-1")");
    EXPECT_EQ(desk.calls(), (std::vector<std::string>{"main open_runtime_instance"}));
  });
  EXPECT_EQ(code, 0);
}

TEST(SessionWindowsGui, AWindowGoesWithItsRuntimeWhenItDiesByItself) {
  SessionDesk desk;
  START_OR_SKIP(desk);
  auto& desktop = desk.desktop;
  auto& gtk = desk.shell();
  desktop::EndedRuntimeWindows ended_runtimes(gtk, *desktop.state->instance_manager);

  int code = desk.run([&] {
    EXPECT_EQ(desk.open("VX-1"), "null");
    EXPECT_TRUE(desk.shows("runtime-vx-1", "VX-1"));
    EXPECT_EQ(desk.open("VX-2"), "null");
    EXPECT_TRUE(desk.shows("runtime-vx-2", "VX-2"));

    // VX-2's runtime dies by itself: its window goes, and only its own.
    auto started = fake::records_of(desktop.instance_dir("VX-2"), "start");
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(::kill(started.back()["pid"].get<pid_t>(), SIGKILL), 0);
    bool closed = false;
    for (int i = 0; i < 1200 && !closed; ++i) {
      closed = !gtk.has_window("runtime-vx-2");
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(gtk.has_window("runtime-vx-1"));

    EXPECT_EQ(desk.calls(), (std::vector<std::string>{"main open_runtime_instance", "main open_runtime_instance"}));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vandrelix::commands
