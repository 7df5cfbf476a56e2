// Window focus and the window helpers on the in-memory shell: which window each event touches,
// which window comes forward, and the window operations made for it, in order.
#include "desktop/window_helpers.hpp"

#include "desktop/desktop_state.hpp"
#include "desktop_state_fixture.hpp"
#include "shell/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace vandrelix::desktop {
namespace {

using shell::FakeShell;
using shell::ShellResult;

shell::WindowSpec window(std::string label) {
  shell::WindowSpec spec;
  spec.label = std::move(label);
  spec.content = shell::EmbeddedPage{"index.html"};
  return spec;
}

// Passes everything to the fake shell and writes down every window operation ("present main");
// the minimised and the visibility questions fail for the windows named in their sets.
class RecordingShell final : public shell::Shell {
 public:
  // Keeps a reference, so the fake shell must outlive this one; the fixture declares it first.
  explicit RecordingShell(FakeShell& inner) : inner_(inner) {}
  std::vector<std::string> operations;
  // The transparent comparison lets contains() take a string_view without building a string.
  std::set<std::string, std::less<>> minimized_fails;
  std::set<std::string, std::less<>> visible_fails;

  const shell::AppContext& context() const override { return inner_.context(); }
  ShellResult<void> build_window(shell::WindowSpec spec) override { return inner_.build_window(std::move(spec)); }
  bool has_window(std::string_view label) override { return inner_.has_window(label); }
  std::vector<std::string> window_labels() override { return inner_.window_labels(); }
  // The inner call is evaluated as an argument, so the operation has already run when it is
  // written down, and it is written down even if it failed.
  ShellResult<void> show(std::string_view l) override { return note("show", l, inner_.show(l)); }
  ShellResult<void> hide(std::string_view l) override { return note("hide", l, inner_.hide(l)); }
  ShellResult<void> present(std::string_view l) override { return note("present", l, inner_.present(l)); }
  ShellResult<void> minimize(std::string_view l) override { return note("minimize", l, inner_.minimize(l)); }
  ShellResult<void> unminimize(std::string_view l) override { return note("unminimize", l, inner_.unminimize(l)); }
  // The maximise operations and the questions pass through unrecorded, so they do not show up in
  // the expected lists.
  ShellResult<void> maximize(std::string_view l) override { return inner_.maximize(l); }
  ShellResult<void> unmaximize(std::string_view l) override { return inner_.unmaximize(l); }
  ShellResult<void> toggle_maximize(std::string_view l) override { return inner_.toggle_maximize(l); }
  ShellResult<bool> is_minimized(std::string_view l) override {
    if (minimized_fails.contains(l)) return std::unexpected(shell::ShellError{"no answer"});
    return inner_.is_minimized(l);
  }
  ShellResult<bool> is_maximized(std::string_view l) override { return inner_.is_maximized(l); }
  ShellResult<bool> is_visible(std::string_view l) override {
    if (visible_fails.contains(l)) return std::unexpected(shell::ShellError{"no answer"});
    return inner_.is_visible(l);
  }
  ShellResult<void> close(std::string_view l) override { return note("close", l, inner_.close(l)); }
  ShellResult<void> set_title(std::string_view l, std::string_view t) override { return inner_.set_title(l, t); }
  ShellResult<std::string> url(std::string_view l) override { return inner_.url(l); }
  ShellResult<void> eval_script(std::string_view l, std::string_view s) override { return inner_.eval_script(l, s); }
  ShellResult<void> emit(std::string_view e, const support::Json& p) override { return inner_.emit(e, p); }
  void request_exit(int code) override { inner_.request_exit(code); }
  bool post(std::function<void()> work) override { return inner_.post(std::move(work)); }
  bool on_shell_thread() const override { return inner_.on_shell_thread(); }

 private:
  // Hands the inner shell's result back unchanged, so a caller sees the same success or failure as
  // without the recording.
  ShellResult<void> note(std::string_view operation, std::string_view label, ShellResult<void> result) {
    operations.push_back(fmt::format("{} {}", operation, label));
    return result;
  }
  FakeShell& inner_;
};

class WindowHelpers : public ::testing::Test {
 protected:
  // One state object is managed by both shells: window events reach it through the fake shell's
  // handler, while helpers called directly with the recording shell find the same active label.
  WindowHelpers() : fake_({}, handlers()), shell_(fake_) {
    state_ = desktop_tests::make_test_state(dir_.path());
    fake_.manage(state_);
    shell_.manage(state_);
    EXPECT_TRUE(fake_.build_window(window("main")));
  }

  // Static because the constructor calls it while the members are still being initialised.
  static shell::ShellHandlers handlers() {
    shell::ShellHandlers handlers;
    handlers.window_events = on_window_event;
    return handlers;
  }

  std::optional<std::string> active() const { return state_->active_runtime_window.copy(); }

  testing::TempDir dir_;
  FakeShell fake_;
  RecordingShell shell_;
  std::shared_ptr<DesktopState> state_;
};

// The order matters: the lists are compared element by element, so the window must be restored,
// then shown, then brought forward.
const std::vector<std::string> main_revealed = {"unminimize main", "show main", "present main"};

TEST_F(WindowHelpers, FocusEventsByLabel) {
  struct Case {
    std::string label;
    bool gained;
    std::optional<std::string> active_after;
    bool main_revealed;
  };
  // The active label starts as a window that is not open, so a focus passed on from the main
  // window falls back to the main window itself.
  const std::string earlier = "runtime-vx-9";
  // The label counts as a runtime window when it starts with exactly "runtime-", even with nothing
  // behind it. "runtime" lacks the dash and "Runtime-vx-1" has a capital, so both leave the
  // earlier label in place, as does losing the focus.
  const std::vector<Case> cases = {
      {"runtime-vx-1", true, "runtime-vx-1", false},
      {"runtime-vx-1", false, earlier, false},
      {"runtime-", true, "runtime-", false},
      {"Runtime-vx-1", true, earlier, false},
      {"runtime", true, earlier, false},
      {"main", true, earlier, true},
      {"main", false, earlier, false},
      {"mainx", true, earlier, false},
      {"Main", true, earlier, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + (c.gained ? " gains" : " loses") + " the focus");
    state_->active_runtime_window.replace(earlier);
    if (c.label != "main") {
      ASSERT_TRUE(fake_.build_window(window(c.label)));
    }
    // Main starts each round minimised, so finding it restored afterwards shows that the focus
    // event revealed it.
    ASSERT_TRUE(fake_.minimize("main"));
    fake_.send_focus(c.label, c.gained);
    fake_.run_pending();
    EXPECT_EQ(active(), c.active_after);
    EXPECT_EQ(!*fake_.is_minimized("main"), c.main_revealed);
    if (c.label != "main") {
      // Closed at the end of the round so that the next one can open the same label again, as the
      // first two cases do.
      fake_.user_close(c.label);
      fake_.run_pending();
    }
  }
}

TEST_F(WindowHelpers, DestroyedClearsOnlyItsOwnLabel) {
  ASSERT_TRUE(fake_.build_window(window("runtime-vx-1")));
  ASSERT_TRUE(fake_.build_window(window("runtime-vx-2")));
  // Both windows gain the focus in turn, and the later one, VX-2, is left as the active label.
  // Closing VX-1 must then not clear it.
  fake_.send_focus("runtime-vx-1", true);
  fake_.send_focus("runtime-vx-2", true);
  fake_.run_pending();
  ASSERT_EQ(active(), "runtime-vx-2");

  close_runtime_window(fake_, "VX-1");
  fake_.run_pending();
  EXPECT_FALSE(fake_.has_window("runtime-vx-1"));
  EXPECT_EQ(active(), "runtime-vx-2");

  close_runtime_window(fake_, "VX-2");
  fake_.run_pending();
  EXPECT_FALSE(fake_.has_window("runtime-vx-2"));
  EXPECT_EQ(active(), std::nullopt);

  // An instance without a window: nothing is asked of any window.
  close_runtime_window(shell_, "VX-3");
  EXPECT_TRUE(shell_.operations.empty());
}

TEST_F(WindowHelpers, MainWindowCloseOnlyHidesIt) {
  fake_.user_close("main");
  fake_.run_pending();
  // The close request hides the window and keeps it, and no exit is asked for, so the program goes
  // on running.
  EXPECT_TRUE(fake_.has_window("main"));
  EXPECT_FALSE(*fake_.is_visible("main"));
  EXPECT_FALSE(fake_.exit_code());
}

TEST_F(WindowHelpers, FocusActiveWindowAsksInOrderAndFallsBackToTheMainWindow) {
  struct Case {
    std::string name;
    std::optional<std::string> active;
    bool open = true;
    bool minimized = false;
    bool hidden = false;
    bool minimized_fails = false;
    bool visible_fails = false;
    std::vector<std::string> operations;
  };
  const std::string session = "runtime-vx-1";
  // The session window comes forward if it is open, answers that it is not minimised, and is not
  // known to be hidden. The two failing questions fall on opposite sides: no answer about being
  // minimised leads to the main window, no answer about visibility still leads to the session.
  const std::vector<Case> cases = {
      {"no active label", std::nullopt, true, false, false, false, false, main_revealed},
      {"the window is gone", session, false, false, false, false, false, main_revealed},
      {"minimised", session, true, true, false, false, false, main_revealed},
      {"hidden", session, true, false, true, false, false, main_revealed},
      {"the minimised question fails", session, true, false, false, true, false, main_revealed},
      // A window whose visibility cannot be told is taken as visible, even a hidden one.
      {"the visibility question fails", session, true, false, true, false, true, {"show " + session, "present " + session}},
      {"open and visible", session, true, false, false, false, false, {"show " + session, "present " + session}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a label leaves the state as it is, so it relies on the state starting out
    // empty and has to stay ahead of the cases that set one.
    if (c.active) state_->active_runtime_window.replace(*c.active);
    if (c.open) {
      ASSERT_TRUE(fake_.build_window(window(session)));
      if (c.minimized) {
        ASSERT_TRUE(fake_.minimize(session));
      }
      if (c.hidden) {
        ASSERT_TRUE(fake_.hide(session));
      }
    }
    if (c.minimized_fails) shell_.minimized_fails.insert(session);
    if (c.visible_fails) shell_.visible_fails.insert(session);
    // Drops the previous round's record; the preparation above runs on the fake shell directly and
    // is not recorded.
    shell_.operations.clear();

    focus_active_window(shell_);
    EXPECT_EQ(shell_.operations, c.operations);
    if (c.open && c.minimized) {
      // Falling back to the main window must leave the minimised session window as it was.
      EXPECT_TRUE(*fake_.is_minimized(session));
    }

    shell_.minimized_fails.clear();
    shell_.visible_fails.clear();
    if (c.open) {
      fake_.user_close(session);
      fake_.run_pending();
    }
  }
}

TEST_F(WindowHelpers, RevealAndShowMain) {
  ASSERT_TRUE(fake_.minimize("main"));
  ASSERT_TRUE(fake_.hide("main"));
  show_main_window(shell_);
  EXPECT_EQ(shell_.operations, main_revealed);
  EXPECT_FALSE(*fake_.is_minimized("main"));
  EXPECT_TRUE(*fake_.is_visible("main"));

  // Each step runs even when the one before fails (here: no such window).
  shell_.operations.clear();
  reveal_window(shell_, "nowhere");
  EXPECT_EQ(shell_.operations, (std::vector<std::string>{"unminimize nowhere", "show nowhere", "present nowhere"}));

  // Without a main window nothing is asked.
  fake_.request_exit(0);
  fake_.run_pending();
  shell_.operations.clear();
  show_main_window(shell_);
  EXPECT_TRUE(shell_.operations.empty());
}

TEST(RuntimeWindowLabel, LowersOnlyAsciiCapitals) {
  // The third text holds the neighbours of the letter ranges: "@" and "[" lie just outside A to Z,
  // "`" and "{" just outside a to z, so an off-by-one bound would change the result. The last
  // holds the two UTF-8 bytes of a capital E with an acute accent, which stay as they are.
  EXPECT_EQ(runtime_window_label("VX-12"), "runtime-vx-12");
  EXPECT_EQ(runtime_window_label("vx-12"), "runtime-vx-12");
  EXPECT_EQ(runtime_window_label("@AZ[`az{"), "runtime-@az[`az{");
  EXPECT_EQ(runtime_window_label("VX-\xC3\x89"), "runtime-vx-\xC3\x89");
}

}  // namespace
}  // namespace vandrelix::desktop
