// The shell with real WebKitGTK windows under a virtual display: pages of the embedded scheme
// and of a loopback server call commands through the bridge, and the judge, the per-window secret
// and the event delivery are seen from inside the pages.
#include "shell/gtk_shell.hpp"

#include "desktop/app_context.hpp"
#include "gui_harness.hpp"
#include "shell/embedded_pages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace vandrelix::shell_tests {
std::span<const vandrelix::shell::EmbeddedAsset> test_pages();
}

namespace vandrelix::shell {
namespace {

using support::Json;
using namespace std::chrono_literals;

// A loopback web server standing in for a runtime: "/" holds a page with a frame of another origin.
class RuntimeServer {
 public:
  RuntimeServer() {
    // One request per connection, so stopping does not wait for idle keep-alive connections.
    pages_.set_keep_alive_max_count(1);
    frames_.set_keep_alive_max_count(1);
    frame_port_ = frames_.bind_to_any_port("127.0.0.1");
    frames_.Get("/frame", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(frame_page), "text/html");
    });
    port_ = pages_.bind_to_any_port("127.0.0.1");
    pages_.Get("/", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(with_frame(runtime_page), "text/html");
    });
    pages_.Get("/odd/.*", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(with_frame(runtime_page), "text/html");
    });
    pages_.Get("/frames", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(with_frame(frames_page), "text/html");
    });
    // Each request answers only once the test lets it, so a navigation to it stays uncommitted.
    pages_.Get("/held", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(held_mutex_);
      int mine = ++held_requests_;
      held_changed_.notify_all();
      held_changed_.wait(lock, [&] { return closing_ || held_released_ >= mine; });
      response.set_content("<!doctype html><p>held page</p>", "text/html");
    });
    pages_.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/held?moved");
    });
    frame_thread_ = std::jthread([this] { frames_.listen_after_bind(); });
    page_thread_ = std::jthread([this] { pages_.listen_after_bind(); });
    // Both sockets listen from bind on, so a request made before the accept loops start waits.
  }
  ~RuntimeServer() {
    {
      std::lock_guard lock(held_mutex_);
      closing_ = true;
      held_changed_.notify_all();
    }
    pages_.stop();
    frames_.stop();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  int port() const { return port_; }

  bool wait_for_held_requests(int count) {
    std::unique_lock lock(held_mutex_);
    return held_changed_.wait_for(lock, 60s, [&] { return held_requests_ >= count; });
  }
  void release_held() {
    std::lock_guard lock(held_mutex_);
    ++held_released_;
    held_changed_.notify_all();
  }

 private:
  std::string with_frame(std::string_view text) const {
    std::string page(text);
    page.replace(page.find("@FRAME@"), 7, fmt::format("http://localhost:{}/frame", frame_port_));
    return page;
  }

  static constexpr std::string_view runtime_page = R"(<!doctype html><html><body>
<script>
window.startSeen = window.__TEST_START__;
window.received = [];
window.frameReport = null;
window.addEventListener('message', function (event) { window.frameReport = event.data; });
window.__VANDRELIX__.listen('test-event', function (event) { window.received.push(event.payload); })
  .then(function () { window.listening = true; });
</script>
<iframe src="@FRAME@"></iframe>
</body></html>)";

  // A page with a frame of each kind a page makes itself, and one of another origin. Each frame
  // reports whether it has a bridge of its own and whether it reaches the page's.
  static constexpr std::string_view frames_page = R"(<!doctype html><html><body>
<script>
window.reports = {};
window.addEventListener('message', function (event) {
  var report = JSON.parse(event.data);
  window.reports[report.frame || 'other'] = report;
});
var reporter = '<script>(async function () {' +
  'var report = { frame: FRAME, address: location.protocol, ownBridge: typeof window.__VANDRELIX__ };' +
  'try { report.parentBridge = typeof parent.__VANDRELIX__; } catch (error) { report.parentBridge = "blocked"; }' +
  'try { await window.webkit.messageHandlers.vandrelixBridge.postMessage(\'["command","get_locale",{}]\');' +
  '  report.post = "resolved"; } catch (error) { report.post = error.message; }' +
  'parent.postMessage(JSON.stringify(report), "*"); })();<\/script>';
function reporterFor(name) { return reporter.replace('FRAME', JSON.stringify(name)); }
function addFrame(set) {
  var frame = document.createElement('iframe');
  set(frame);
  document.body.appendChild(frame);
  return frame;
}
addFrame(function (frame) {
  frame.addEventListener('load', function () {
    window.reports.blank = { frame: 'blank', address: frame.contentWindow.location.href,
                             ownBridge: typeof frame.contentWindow.__VANDRELIX__ };
  });
  frame.src = 'about:blank';
});
addFrame(function (frame) { frame.srcdoc = reporterFor('srcdoc'); });
addFrame(function (frame) { frame.src = 'data:text/html,' + encodeURIComponent(reporterFor('data')); });
addFrame(function (frame) {
  frame.src = URL.createObjectURL(new Blob([reporterFor('blob')], { type: 'text/html' }));
});
</script>
<iframe src="@FRAME@"></iframe>
</body></html>)";

  // A frame of another origin tries every road to the handler it can see.
  static constexpr std::string_view frame_page = R"(<!doctype html><html><body><script>
(async function () {
  var report = { hasBridge: typeof window.__VANDRELIX__ !== 'undefined' };
  try { report.parentBridge = typeof parent.__VANDRELIX__; } catch (error) { report.parentBridge = 'blocked'; }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.vandrelixBridge;
  report.hasHandler = !!handler;
  async function attempt(message) {
    try { return 'resolved:' + await handler.postMessage(message); }
    catch (error) { return 'rejected:' + (error && error.message || error); }
  }
  if (handler) {
    report.noSecret = await attempt('["command","network_config",{}]');
    report.guessedSecret = await attempt('00\n["command","network_config",{}]');
    report.emptySecret = await attempt('\n["command","network_config",{}]');
    report.notText = await attempt({ command: 'network_config' });
  }
  parent.postMessage(JSON.stringify(report), '*');
})();
</script></body></html>)";

  httplib::Server pages_;
  httplib::Server frames_;
  int port_ = 0;
  int frame_port_ = 0;
  std::mutex held_mutex_;
  std::condition_variable held_changed_;
  int held_requests_ = 0;
  int held_released_ = 0;
  bool closing_ = false;
  std::jthread frame_thread_;
  std::jthread page_thread_;
};

// The shell with the test pages in place of the console and a recording command handler.
class GuiShell : public shell_tests::GuiHarness {
 public:
  GuiShell() : GuiHarness(test_context(), handlers(this)) {}

  int run(std::function<void(GuiShell&)> drive) {
    return GuiHarness::run([this, drive = std::move(drive)] { drive(*this); });
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> destroyed() {
    std::lock_guard lock(mutex_);
    return destroyed_;
  }

 private:
  static AppContext test_context() {
    AppContext context = desktop::generate_app_context();
    context.assets = shell_tests::test_pages();
    return context;
  }

  static ShellHandlers handlers(GuiShell* self) {
    ShellHandlers handlers;
    handlers.commands = [self](Shell&, CommandCall& call) { return self->handle(call); };
    handlers.window_events = [self](Shell&, std::string_view label, WindowEvent& event) {
      std::lock_guard lock(self->mutex_);
      if (event.kind() == WindowEvent::Kind::destroyed) self->destroyed_.emplace_back(label);
    };
    return handlers;
  }

  bool handle(CommandCall& call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call.window_label + " " + call.name + " " + call.args.dump());
    }
    if (call.name == "desktop_platform") {
      call.responder.resolve(R"("windows")");
    } else if (call.name == "runtime_version") {
      call.responder.reject(R"(zarn-msg:{"key":"agent.operation.failed"})");
    } else if (call.name == "get_locale") {
      call.responder.resolve(R"({"locale":"vi","explicit":false})");
    } else if (call.name == "network_config") {
      // Answered from another thread, as an asynchronous command is.
      std::lock_guard lock(mutex_);
      workers_.emplace_back([responder = std::move(call.responder)]() mutable { responder.resolve(R"({"mode":"direct"})"); });
    } else {
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> destroyed_;
  std::vector<std::jthread> workers_;
};

WindowSpec main_window() { return shell_tests::main_window_spec(); }

WindowSpec runtime_window(const std::string& url) {
  WindowSpec spec;
  spec.label = "runtime-vx-1";
  spec.title = "A | Vandrelix";
  spec.content = ExternalUrl{url};
  return spec;
}

TEST(ShellGui, ConsolePageCallsCommandsThroughTheBridge) {
  GuiShell gui;
  START_OR_SKIP(gui);
  int code = gui.run([](GuiShell& g) {
    ASSERT_TRUE(g.shell().build_window(main_window()));
    ASSERT_TRUE(g.wait_for("main", "window.externalRan && document.readyState === 'complete'"));
    EXPECT_EQ(g.js("main", "return location.href;"), R"("vandrelix://app/index.html")");

    EXPECT_EQ(g.js("main", "return await window.__VANDRELIX__.invoke('desktop_platform', {});"), R"("windows")");
    EXPECT_EQ(g.js_json("main", "return await window.__VANDRELIX__.invoke('get_locale');"),
              Json::parse(R"({"locale":"vi","explicit":false})"));
    auto rejection = [&](std::string command) {
      return g.js_json("main", "try { await window.__VANDRELIX__.invoke('" + command +
                                   "', {}); return 'resolved'; } catch (e) { return e; }");
    };
    EXPECT_EQ(rejection("runtime_version"), R"(zarn-msg:{"key":"agent.operation.failed"})");
    EXPECT_EQ(rejection("pick_runtime_path"), "Command pick_runtime_path not allowed by ACL");
    EXPECT_EQ(rejection("open_runtime_instance"), "Command open_runtime_instance not found");
    // The page's own window through the bridge.
    EXPECT_EQ(g.js("main", "return await window.__VANDRELIX__.window.isMaximized();"), "false");
    EXPECT_EQ(g.js("main", "await window.__VANDRELIX__.clipboard.writeText('copied'); "
                           "return await window.__VANDRELIX__.clipboard.readText();"),
              R"("copied")");
    // The bridge cannot be replaced by the page.
    EXPECT_EQ(g.js("main", "window.__VANDRELIX__ = 1; delete window.__VANDRELIX__; "
                           "return typeof window.__VANDRELIX__.invoke;"),
              R"("function")");

    // The content policy comes with the embedded page (the page has no meta policy of its own),
    // and the page obeys it: its inline script is refused, its own script file runs.
    EXPECT_EQ(g.js("main", "return typeof window.inlineRan;"), R"("undefined")");
    EXPECT_EQ(g.js_json("main", "return window.violations;"),
              (Json{{{"directive", "script-src-elem"}, {"policy", g.shell().context().content_security_policy}}}));

    auto calls = g.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "main desktop_platform {}");
  });
  EXPECT_EQ(code, 0);
}

TEST(ShellGui, RuntimeWindowGetsOnlyItsCapabilityAndItsFramesNothing) {
  RuntimeServer server;
  GuiShell gui;
  START_OR_SKIP(gui);
  int code = gui.run([&](GuiShell& g) {
    ASSERT_TRUE(g.shell().build_window(runtime_window(server.url())));
    ASSERT_TRUE(g.wait_for("runtime-vx-1", "window.frameReport"));
    EXPECT_EQ(g.js_json("runtime-vx-1", "return await window.__VANDRELIX__.invoke('get_locale', {});"),
              Json::parse(R"({"locale":"vi","explicit":false})"));
    EXPECT_EQ(g.js("runtime-vx-1", "return await window.__VANDRELIX__.invoke('network_config', {});"),
              R"({"mode":"direct"})");
    EXPECT_EQ(g.js("runtime-vx-1",
                   "try { await window.__VANDRELIX__.invoke('runtime_instances', {}); return 'resolved'; } "
                   "catch (e) { return e; }"),
              R"("Command runtime_instances not allowed by ACL")");
    // Posting around the bridge from the top frame is refused as well.
    EXPECT_EQ(g.js("runtime-vx-1",
                   "try { await window.webkit.messageHandlers.vandrelixBridge.postMessage("
                   "'x\\n[\"command\",\"get_locale\",{}]'); return 'resolved'; } "
                   "catch (e) { return e.message || e; }"),
              R"("Message refused: it did not come from the page bridge")");

    Json report = Json::parse(Json::parse(g.js("runtime-vx-1", "return window.frameReport;")).get<std::string>());
    EXPECT_EQ(report["hasBridge"], false);
    EXPECT_EQ(report["parentBridge"], "blocked");
    EXPECT_EQ(report["hasHandler"], true);
    const std::string refused = "rejected:Message refused: it did not come from the page bridge";
    for (const char* attempt : {"noSecret", "guessedSecret", "emptySecret", "notText"}) {
      EXPECT_EQ(report[attempt], refused) << attempt;
    }
    // Only the top frame's own calls reached the command layer.
    EXPECT_EQ(g.calls(), (std::vector<std::string>{"runtime-vx-1 get_locale {}", "runtime-vx-1 network_config {}"}));
  });
  EXPECT_EQ(code, 0);
}

// Escapes that are malformed or decode to bytes that are not UTF-8 are taken by the fence (and by
// the page's own browser), so the judge takes them too: each such page is answered and gets its
// events like the well-formed first one.
TEST(ShellGui, PagesWithOddEscapesAreAnsweredLikeTheirWellFormedTwins) {
  RuntimeServer server;
  GuiShell gui;
  START_OR_SKIP(gui);
  const std::vector<std::string> addresses{
      server.url(),           server.url() + "odd/100%", server.url() + "odd/caf%E9", server.url() + "odd/%00",
      server.url() + "?q=100%", server.url() + "?q=caf%E9%00", server.url() + "#caf%E9"};
  int code = gui.run([&](GuiShell& g) {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      WindowSpec spec = runtime_window(addresses[i]);
      spec.label = fmt::format("runtime-vx-{}", i);
      ASSERT_TRUE(g.shell().build_window(std::move(spec)));
      ASSERT_TRUE(g.wait_for(fmt::format("runtime-vx-{}", i), "window.listening")) << addresses[i];
      EXPECT_EQ(g.js_json(fmt::format("runtime-vx-{}", i), "return await window.__VANDRELIX__.invoke('get_locale', {});"),
                Json::parse(R"({"locale":"vi","explicit":false})"))
          << addresses[i];
    }
    ASSERT_TRUE(g.shell().emit("test-event", Json{{"n", 1}}));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      EXPECT_TRUE(g.wait_for(fmt::format("runtime-vx-{}", i), "window.received.length === 1")) << addresses[i];
    }
  });
  EXPECT_EQ(code, 0);
}

// A navigation filter that lets the window stay on `origin` and keeps every address it was asked.
class FilterLog {
 public:
  explicit FilterLog(std::string origin) : origin_(std::move(origin)) {}

  NavigationFilter filter() {
    return [this](std::string_view url) {
      std::lock_guard lock(mutex_);
      asked_.emplace_back(url);
      changed_.notify_all();
      return url.starts_with(origin_);
    };
  }
  bool wait_until_asked(const std::string& url) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return std::ranges::find(asked_, url) != asked_.end(); });
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::string origin_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> asked_;
};

// A loopback port that is bound, so no one else takes it, and refuses every connection.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ShellGui, StartScriptRunsFirstAndTheNavigationFilterFencesTheWindow) {
  RuntimeServer server;
  RefusingPort nobody;
  ASSERT_NE(nobody.port(), 0);
  GuiShell gui;
  START_OR_SKIP(gui);
  FilterLog log(server.url());
  int code = gui.run([&](GuiShell& g) {
    WindowSpec spec = runtime_window(server.url());
    spec.start_script = "window.__TEST_START__ = 'start ' + location.port;";
    spec.navigation_filter = log.filter();
    ASSERT_TRUE(g.shell().build_window(std::move(spec)));
    ASSERT_TRUE(g.wait_for("runtime-vx-1", "window.listening"));
    EXPECT_EQ(g.js_json("runtime-vx-1", "return window.startSeen;"), fmt::format("start {}", server.port()));

    // Away to an address that answers, to the program's own pages, and to an address where nobody
    // listens (WebKit would show its error page there): all refused, and the page stays.
    EXPECT_EQ(g.js("runtime-vx-1", "window.stayed = 'yes'; return true;"), "true");
    for (const std::string& away : {fmt::format("http://localhost:{}/", server.port()), embedded_page_url("index.html"),
                                    fmt::format("http://127.0.0.1:{}/", nobody.port())}) {
      g.js("runtime-vx-1", "location.href = '" + away + "'; return true;");
      ASSERT_TRUE(log.wait_until_asked(away)) << away;
      EXPECT_EQ(g.js("runtime-vx-1", "return window.stayed;"), R"("yes")") << away;
      EXPECT_EQ(g.shell().url("runtime-vx-1").value_or(""), server.url()) << away;
    }
    const std::string second = server.url() + "?second";
    g.js("runtime-vx-1", "location.href = '" + second + "'; return true;");
    ASSERT_TRUE(g.wait_for("runtime-vx-1", "location.search === '?second' && window.listening"));
    EXPECT_EQ(g.shell().url("runtime-vx-1").value_or(""), second);
    // The frame of another origin inside the page was not the filter's business.
    for (const std::string& url : log.asked()) EXPECT_FALSE(url.ends_with("/frame")) << url;
    EXPECT_EQ(log.asked().front(), server.url());
  });
  EXPECT_EQ(code, 0);
}

// The window's own address is fenced; the frames a page makes (and those of other origins) are the
// page's business, and none of them gets a bridge of its own.
TEST(ShellGui, FramesOfAFencedPageLoadAndOnlyTheTopFrameIsJudged) {
  RuntimeServer server;
  GuiShell gui;
  START_OR_SKIP(gui);
  FilterLog log(server.url());
  int code = gui.run([&](GuiShell& g) {
    WindowSpec spec = runtime_window(server.url() + "frames");
    spec.navigation_filter = log.filter();
    ASSERT_TRUE(g.shell().build_window(std::move(spec)));
    ASSERT_TRUE(g.wait_for("runtime-vx-1", "['blank', 'srcdoc', 'data', 'blob', 'other'].every("
                                           "function (name) { return window.reports[name]; })"));
    Json reports = g.js_json("runtime-vx-1", "return window.reports;");
    const std::string refused = "Message refused: it did not come from the page bridge";
    struct Expected {
      const char* frame;
      const char* address;
      const char* parent_bridge;  // same-origin frames are the page itself; the opaque one is not
    };
    for (const Expected& e : {Expected{"srcdoc", "about:", "object"}, Expected{"data", "data:", "blocked"},
                              Expected{"blob", "blob:", "object"}}) {
      const Json& report = reports[e.frame];
      EXPECT_EQ(report["address"], e.address) << e.frame;
      EXPECT_EQ(report["ownBridge"], "undefined") << e.frame;
      EXPECT_EQ(report["parentBridge"], e.parent_bridge) << e.frame;
      EXPECT_EQ(report["post"], refused) << e.frame;
    }
    EXPECT_EQ(reports["blank"]["address"], "about:blank");
    EXPECT_EQ(reports["blank"]["ownBridge"], "undefined");
    EXPECT_EQ(reports["other"]["hasBridge"], false);
    EXPECT_EQ(reports["other"]["noSecret"], "rejected:" + refused);
    EXPECT_TRUE(g.calls().empty());
    EXPECT_EQ(log.asked(), std::vector<std::string>{server.url() + "frames"});
  });
  EXPECT_EQ(code, 0);
}

// The address the shell answers is the one the judge holds a page's calls against: the page that
// runs, not the target of a navigation that has only started.
TEST(ShellGui, UrlIsTheCommittedAddress) {
  RuntimeServer server;
  GuiShell gui;
  START_OR_SKIP(gui);
  int code = gui.run([&](GuiShell& g) {
    auto url = [&] { return g.shell().url("runtime-vx-1").value_or("no window"); };
    const std::string first = server.url() + "held?first";
    ASSERT_TRUE(g.shell().build_window(runtime_window(first)));
    ASSERT_TRUE(server.wait_for_held_requests(1));
    EXPECT_EQ(url(), "");
    server.release_held();
    ASSERT_TRUE(g.wait_for("runtime-vx-1", "location.search === '?first' && document.readyState === 'complete'"));
    EXPECT_EQ(url(), first);

    // Redirected to a page that is held: the old page still runs, and its calls are still judged
    // by its own address.
    g.js("runtime-vx-1", "location.href = '" + server.url() + "moved'; return true;");
    ASSERT_TRUE(server.wait_for_held_requests(2));
    EXPECT_EQ(url(), first);
    EXPECT_EQ(g.js("runtime-vx-1", "return await window.__VANDRELIX__.invoke('network_config', {});"),
              R"({"mode":"direct"})");
    server.release_held();
    ASSERT_TRUE(g.wait_for("runtime-vx-1", "location.search === '?moved' && document.readyState === 'complete'"));
    EXPECT_EQ(url(), server.url() + "held?moved");
  });
  EXPECT_EQ(code, 0);
}

TEST(ShellGui, EmittedEventsReachEveryPageInOrder) {
  RuntimeServer server;
  GuiShell gui;
  START_OR_SKIP(gui);
  int code = gui.run([&](GuiShell& g) {
    ASSERT_TRUE(g.shell().build_window(main_window()));
    ASSERT_TRUE(g.shell().build_window(runtime_window(server.url())));
    ASSERT_TRUE(g.wait_for("main", "window.listening"));
    ASSERT_TRUE(g.wait_for("runtime-vx-1", "window.listening"));
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(g.shell().emit("test-event", Json{{"n", i}}));
      // A payload that is not UTF-8 goes to nobody, rather than reach the pages changed.
      auto unwritable = g.shell().emit("test-event", Json{{"n", "caf\xE9"}});
      ASSERT_FALSE(unwritable);
      EXPECT_NE(unwritable.error().message.find("UTF-8"), std::string::npos) << unwritable.error().message;
    }
    ASSERT_TRUE(g.shell().emit("other-event", Json{{"n", 0}}));
    for (const char* label : {"main", "runtime-vx-1"}) {
      ASSERT_TRUE(g.wait_for(label, "window.received.length >= 5"));
      EXPECT_EQ(g.js(label, "return window.received;"), R"([{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}])") << label;
    }
    // An ended subscription hears nothing more.
    EXPECT_EQ(g.js("main", "var seen = []; var stop = await window.__VANDRELIX__.listen('late', "
                           "function (e) { seen.push(e.event); }); window.seen = seen; window.stopLate = stop; "
                           "return 'ok';"),
              R"("ok")");
    ASSERT_TRUE(g.shell().emit("late", nullptr));
    ASSERT_TRUE(g.wait_for("main", "window.seen.length === 1"));
    EXPECT_EQ(g.js("main", "window.stopLate(); return true;"), "true");
    ASSERT_TRUE(g.shell().emit("late", nullptr));
    ASSERT_TRUE(g.shell().emit("test-event", Json{{"n", 6}}));
    ASSERT_TRUE(g.wait_for("main", "window.received.length === 6"));
    EXPECT_EQ(g.js("main", "return window.seen;"), R"(["late"])");
  });
  EXPECT_EQ(code, 0);
}

TEST(ShellGui, ClosingTheLastWindowEndsTheLoop) {
  GuiShell gui;
  START_OR_SKIP(gui);
  std::vector<std::string> exits;
  std::jthread driver;
  gui.shell().post([&] {
    ASSERT_TRUE(gui.shell().build_window(main_window()));
    ASSERT_TRUE(gui.shell().set_title("main", "Renamed"));
    ASSERT_TRUE(gui.shell().close("main"));
  });
  int code = gui.shell().run([&](Shell&, RunEvent& event) {
    if (event.kind() == RunEvent::Kind::exit_requested) {
      exits.push_back(event.exit_code() ? std::to_string(*event.exit_code()) : "none");
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(exits, std::vector<std::string>{"none"});
  EXPECT_EQ(gui.destroyed(), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace vandrelix::shell
