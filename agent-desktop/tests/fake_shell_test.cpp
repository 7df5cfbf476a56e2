// The in-memory shell: page calls pass the same judge and routing as in the real shell, and the
// window and run-loop events follow the same road.
#include "shell/fake_shell.hpp"

#include "desktop/app_context.hpp"
#include "shell/bridge.hpp"
#include "support/diagnostics.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vandrelix::shell {
namespace {

using support::Json;

// The host is written as an address on purpose: a later test moves the window to localhost on the
// same port and expects its calls to be refused.
constexpr std::string_view runtime_url = "http://127.0.0.1:63181/";

// Collects what the handlers saw and holds the switch that steers them. Tests change
// prevent_close_of_main while the shell runs, so the handlers read it at each event.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;           // "label name"
  std::vector<std::string> window_events;   // "label kind"
  std::vector<std::string> run_events;
  bool prevent_close_of_main = false;
  int prevent_exits = 0;
  // Each jthread joins when it is destroyed. As the last member, the vector goes first, so the
  // workers have ended before the other members disappear.
  std::vector<std::jthread> workers;
};

// The handlers capture the recorder by reference, so it must outlive the shell that holds them. A
// command handler returns true when it knows the command, even if the answer is an error or comes
// later; false makes the shell answer "not found".
ShellHandlers handlers_for(Recorder& r) {
  ShellHandlers handlers;
  handlers.commands = [&r](Shell&, CommandCall& call) {
    {
      // The inner block releases the mutex before any answer is given, so no page is answered
      // under the lock.
      std::lock_guard lock(r.mutex);
      r.calls.push_back(call.window_label + " " + call.name);
    }
    if (call.name == "get_locale") {
      call.responder.resolve(R"({"locale":"vi","explicit":false})");
      return true;
    }
    if (call.name == "set_locale") {
      // An asynchronous command answers from another thread.
      r.workers.emplace_back([responder = std::move(call.responder), args = call.args]() mutable {
        // The arguments were copied into the worker because the handler may return before it runs.
        // They are echoed as the answer, so {"locale":"vi"} comes back unchanged.
        responder.resolve(args.dump());
      });
      return true;
    }
    if (call.name == "runtime_version") {
      call.responder.reject(R"(zarn-msg:{"key":"agent.operation.failed"})");
      return true;
    }
    if (call.name == "network_config") return true;  // takes no responder: dropped unanswered
    return false;
  };
  handlers.window_events = [&r](Shell&, std::string_view label, WindowEvent& event) {
    // The array is indexed by the numeric value of the event kind, so its order must follow the
    // enum's order.
    static const char* names[] = {"focus", "close-requested", "destroyed"};
    r.window_events.push_back(std::string(label) + " " + names[static_cast<int>(event.kind())]);
    if (event.kind() == WindowEvent::Kind::close_requested && label == "main" && r.prevent_close_of_main) {
      event.prevent_close();
    }
  };
  return handlers;
}

WindowSpec main_window() {
  WindowSpec spec;
  spec.label = "main";
  spec.content = EmbeddedPage{"index.html"};
  return spec;
}
// The label can be changed while the URL stays the same, which lets a test show what depends on
// the label alone.
WindowSpec runtime_window(std::string label = "runtime-vx-1") {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.content = ExternalUrl{std::string(runtime_url)};
  return spec;
}

class FakeShellTest : public ::testing::Test {
 protected:
  // The recorder is declared before the shell, so it is built first and destroyed last; the
  // shell's handlers refer to it throughout.
  Recorder recorder;
  FakeShell shell{desktop::generate_app_context(), handlers_for(recorder)};
};

TEST_F(FakeShellTest, PageCallsAreJudgedThenDispatched) {
  ASSERT_TRUE(shell.build_window(main_window()));
  ASSERT_TRUE(shell.build_window(runtime_window()));

  auto answer = shell.page_invoke("main", "get_locale", Json::object());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, R"({"locale":"vi","explicit":false})");

  // This answer comes from a worker thread, so page_invoke has to wait for it before it can return
  // the text.
  answer = shell.page_invoke("runtime-vx-1", "set_locale", Json{{"locale", "vi"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, R"({"locale":"vi"})");

  answer = shell.page_invoke("main", "runtime_version", Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, R"(zarn-msg:{"key":"agent.operation.failed"})");

  answer = shell.page_invoke("main", "pick_runtime_path", Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "Command pick_runtime_path not allowed by ACL");

  answer = shell.page_invoke("runtime-vx-1", "runtime_instances", Json::object());
  EXPECT_EQ(answer.text, "Command runtime_instances not allowed by ACL");

  // Admitted, but the command layer does not know it.
  answer = shell.page_invoke("main", "desktop_platform", Json::object());
  EXPECT_EQ(answer.text, "Command desktop_platform not found");

  // get_locale is admitted for main, but an array is not an argument object, so the call is turned
  // down before the handler sees it.
  answer = shell.page_invoke("main", "get_locale", Json::array());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "invalid args for command `get_locale`: the arguments must be an object");

  // A responder dropped without an answer still answers the page.
  answer = shell.page_invoke("runtime-vx-1", "network_config", Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "Command network_config ended without an answer");

  // Eight calls were made and five are recorded. The two ACL refusals and the call with array
  // arguments are missing; desktop_platform is present because the handler records a call before
  // it decides whether it knows it.
  std::lock_guard lock(recorder.mutex);
  // Refused calls never reached the command layer.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"main get_locale", "runtime-vx-1 set_locale",
                                                      "main runtime_version", "main desktop_platform",
                                                      "runtime-vx-1 network_config"}));
}

TEST_F(FakeShellTest, TheJudgeSeesThePageTheWindowShowsNow) {
  ASSERT_TRUE(shell.build_window(runtime_window()));
  EXPECT_TRUE(shell.page_invoke("runtime-vx-1", "get_locale", Json::object()).ok);
  // No filter is set, so the navigation itself succeeds. Only the host's spelling changes, yet the
  // same label loses its commands and its window operations.
  ASSERT_TRUE(shell.navigate("runtime-vx-1", "http://localhost:63181/"));
  EXPECT_EQ(shell.page_invoke("runtime-vx-1", "get_locale", Json::object()).text,
            "Command get_locale not allowed by ACL");
  EXPECT_EQ(shell.page_shell_call("runtime-vx-1", "window.minimize", Json::object()).text,
            "Command window.minimize not allowed by ACL");
}

TEST_F(FakeShellTest, ShellOperationsActOnTheCallingWindow) {
  ASSERT_TRUE(shell.build_window(main_window()));
  ASSERT_TRUE(shell.build_window(runtime_window()));
  EXPECT_TRUE(shell.page_shell_call("main", "window.toggle_maximize", Json::object()).ok);
  EXPECT_EQ(shell.page_shell_call("main", "window.is_maximized", Json::object()).text, "true");
  // Only the calling window changed: main is maximised and the session window is not.
  EXPECT_EQ(shell.page_shell_call("runtime-vx-1", "window.is_maximized", Json::object()).text, "false");
  EXPECT_TRUE(shell.page_shell_call("main", "window.minimize", Json::object()).ok);
  EXPECT_EQ(shell.is_minimized("main"), true);
  EXPECT_EQ(shell.is_minimized("runtime-vx-1"), false);

  // Answers are JSON text, so a clipboard with nothing written yet reads as null.
  EXPECT_EQ(shell.page_shell_call("main", "clipboard.read_text", Json::object()).text, "null");
  EXPECT_TRUE(shell.page_shell_call("runtime-vx-1", "clipboard.write_text", Json{{"text", "ab\"c"}}).ok);
  // The text was written from the session window and is read from main, so both share one
  // clipboard. Its quote comes back escaped because the answer is encoded as JSON.
  EXPECT_EQ(shell.page_shell_call("main", "clipboard.read_text", Json::object()).text, R"("ab\"c")");
  EXPECT_FALSE(shell.page_shell_call("main", "clipboard.write_text", Json{{"text", 5}}).ok);

  // Even main is limited to a list of operations; these two are refused by name.
  EXPECT_EQ(shell.page_shell_call("main", "window.hide", Json::object()).text, "Command window.hide not allowed by ACL");
  EXPECT_EQ(shell.page_shell_call("main", "dialog.open", Json::object()).text, "Command dialog.open not allowed by ACL");
}

TEST_F(FakeShellTest, LabelsAreUniqueAndOperationsNeedAWindow) {
  ASSERT_TRUE(shell.build_window(main_window()));
  auto second = shell.build_window(main_window());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "a window labelled main already exists");
  // A spec left at its defaults is refused, so the window list below still holds main alone.
  EXPECT_FALSE(shell.build_window(WindowSpec{}));
  EXPECT_FALSE(shell.show("runtime-vx-9"));
  EXPECT_FALSE(shell.is_visible("runtime-vx-9"));
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(shell.url("main"), "vandrelix://app/index.html");
}

TEST_F(FakeShellTest, NavigationFilterDecidesEveryNavigation) {
  WindowSpec spec = runtime_window();
  spec.navigation_filter = [](std::string_view url) { return url.starts_with("http://127.0.0.1:63181/"); };
  ASSERT_TRUE(shell.build_window(std::move(spec)));
  EXPECT_TRUE(shell.navigate("runtime-vx-1", "http://127.0.0.1:63181/next"));
  EXPECT_FALSE(shell.navigate("runtime-vx-1", "https://elsewhere.example/"));
  // A refused navigation leaves the window on the last admitted page.
  EXPECT_EQ(shell.url("runtime-vx-1"), "http://127.0.0.1:63181/next");
}

TEST_F(FakeShellTest, EventsReachAdmittedPagesInOrder) {
  ASSERT_TRUE(shell.build_window(main_window()));
  ASSERT_TRUE(shell.build_window(runtime_window()));
  // This window shows the same URL as the session window, so its empty event list at the end can
  // only come from its label.
  ASSERT_TRUE(shell.build_window(runtime_window("other")));
  std::jthread emitter([&] {
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(shell.emit("test-event", Json{{"n", i}}));
  });
  // Joining first makes sure that all three events have been emitted before run_pending delivers
  // them on this thread.
  emitter.join();
  shell.run_pending();
  for (std::string_view label : {"main", "runtime-vx-1"}) {
    auto events = shell.delivered_events(label);
    ASSERT_EQ(events.size(), 3u) << label;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(events[i].event, "test-event");
      // The payloads count from 1 and the list from 0, so entry 0 must carry n = 1; this also
      // checks the order.
      EXPECT_EQ(events[i].payload, (Json{{"n", i + 1}}));
    }
  }
  EXPECT_TRUE(shell.delivered_events("other").empty());
}

TEST_F(FakeShellTest, CloseRequestsMayBePreventedAndTheLastWindowAsksToExit) {
  recorder.prevent_close_of_main = true;
  ASSERT_TRUE(shell.build_window(main_window()));
  ASSERT_TRUE(shell.build_window(runtime_window()));
  std::vector<std::string> exits;
  // The requests come from another thread while the loop runs below. Main first survives its
  // close, the session window goes, and the posted step lifts the ban.
  std::jthread driver([&] {
    ASSERT_TRUE(shell.close("main"));
    ASSERT_TRUE(shell.close("runtime-vx-1"));
    shell.post([&] {
      // Both close requests have been handled by now: main stayed, the session window went.
      EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
      recorder.prevent_close_of_main = false;
    });
    // This must follow the posted step: handled earlier, the close would still be prevented and
    // the loop would never lose its last window.
    shell.user_close("main");
  });
  int code = shell.run([&](Shell&, RunEvent& event) {
    if (event.kind() == RunEvent::Kind::exit_requested) {
      exits.push_back(event.exit_code() ? std::to_string(*event.exit_code()) : "none");
      // The exit caused by the last window has no code and is recorded as "none". Holding it keeps
      // the loop alive for the request with code 7.
      if (exits.size() == 1) event.prevent_exit();
    }
    // The size is 1 only during the first request. The second one makes it 2, so it is neither
    // held nor answered with another request, and the loop ends with 7.
    if (event.kind() == RunEvent::Kind::exit_requested && exits.size() == 1) {
      shell.request_exit(7);
    }
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(exits, (std::vector<std::string>{"none", "7"}));
  // Main has two close requests but one destroyed event, because its first close was prevented.
  EXPECT_EQ(recorder.window_events,
            (std::vector<std::string>{"main close-requested", "runtime-vx-1 close-requested",
                                      "runtime-vx-1 destroyed", "main close-requested", "main destroyed"}));
}

TEST_F(FakeShellTest, WorkFromOtherThreadsRunsOnTheShellThreadAndWaitersAreReleasedAtTheEnd) {
  ASSERT_TRUE(shell.build_window(main_window()));
  std::thread::id shell_thread = std::this_thread::get_id();
  std::jthread worker([&] {
    auto where = shell.call_on_shell_thread([] { return std::this_thread::get_id(); });
    // A failed call would give the default thread id, which belongs to no running thread, so it
    // cannot match by accident.
    EXPECT_EQ(where.value_or(std::thread::id()), shell_thread);
    EXPECT_TRUE(shell.set_title("main", "Renamed"));
    // The exit is requested last, since the two calls above need a running loop to serve them.
    shell.request_exit(0);
  });
  EXPECT_EQ(shell.run({}), 0);
  worker.join();
  // After the loop has ended nothing waits forever.
  std::jthread late([&] {
    // The call must fail instead of waiting: the jthread joins at the end of the test and would
    // hang there.
    auto result = shell.set_title("main", "Late");
    EXPECT_FALSE(result);
  });
}

TEST_F(FakeShellTest, FailingSetupStopsWithItsMessage) {
  ShellHandlers handlers;
  handlers.setup = [](Shell&) -> ShellResult<void> { return std::unexpected(ShellError{"no main window"}); };
  FakeShell failing(desktop::generate_app_context(), std::move(handlers));
  // The capture has to exist before run, which writes the setup error as a diagnostic line and
  // returns 101.
  support::DiagnosticCapture capture;
  EXPECT_EQ(failing.run({}), 101);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"Failed to setup app: no main window"});
}

TEST(BridgeMessage, OnlyTheWindowsSecretPasses) {
  const std::string secret = make_bridge_secret();
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_NE(secret, make_bridge_secret());
  const std::string body = R"(["command","get_locale",{}])";
  // A message is the secret, a newline and then a JSON array of kind, name and arguments.
  auto decoded = decode_bridge_message(secret + "\n" + body, secret);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, BridgeKind::command);
  EXPECT_EQ(decoded->name, "get_locale");
  EXPECT_EQ(decoded->args, Json::object());

  std::string other = secret;
  // Changes one character and keeps the length, so this secret is refused for its content alone:
  // an 'a' becomes 'b', and anything else becomes 'a'.
  other[10] = other[10] == 'a' ? 'b' : 'a';
  // The first five texts have a missing, altered, shortened or lengthened secret. The other five
  // carry the right one with a bad body: an unknown kind, a name that is a number, an object,
  // nothing, and a fourth element.
  for (const std::string& text : {body, "\n" + body, other + "\n" + body, secret.substr(1) + "\n" + body,
                                   secret + "x\n" + body, secret + "\n" + R"(["other","get_locale",{}])",
                                   secret + "\n" + R"(["command",1,{}])", secret + "\n{}", secret + "\n",
                                   secret + "\n" + R"(["command","a",{},1])"}) {
    auto refused = decode_bridge_message(text, secret);
    ASSERT_FALSE(refused) << text;
    // Each case gets the same refusal, so the error doesn't tell whether the secret or the body
    // was wrong.
    EXPECT_EQ(refused.error(), bridge_refusal);
  }
  // Without a secret of its own a window takes no message at all.
  EXPECT_FALSE(decode_bridge_message("\n" + body, ""));
}

}  // namespace
}  // namespace vandrelix::shell
