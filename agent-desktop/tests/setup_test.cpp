// Setup of the program on the in-memory shell and tray: the main window, the icon check, the
// language pinned to Vietnamese, the tray with its menu and handlers, and the start-up task.
#include "desktop/setup.hpp"

#include "desktop/app_context.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/tasks.hpp"
#include "desktop/tray.hpp"
#include "desktop_state_fixture.hpp"
#include "shell/fake_shell.hpp"
#include "shell/tray.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vandrelix::desktop {
namespace {

namespace fs = std::filesystem;
using instances::Locale;
using shell::TrayIconEvent;

// Fixture whose shell and test body share the same state, tray host and task runner, so a test can
// run setup through the shell and then inspect the outcome through its own pointers.
class Setup : public ::testing::Test {
 protected:
  // The context is a parameter so that a derived fixture can alter it before the shell takes it.
  // The manage calls sit in the body, when all members below exist.
  explicit Setup(shell::AppContext context = generate_app_context()) : fake_(std::move(context), {}) {
    fake_.manage(state_);
    // The explicit type registers the fake under the TrayHost interface; deduction would have used
    // FakeTrayHost.
    fake_.manage<shell::TrayHost>(tray_host_);
    fake_.manage(tasks_);
  }

  // Waits for the start-up task.
  void finish_tasks() {
    // The runner has two owners, and the wait comes with its destruction. The shell's entry is
    // therefore overwritten with a null pointer first, then the fixture's own pointer is dropped.
    // Afterwards the shell has no runner, so call this once setup has run.
    fake_.manage(std::shared_ptr<TaskRunner>());
    tasks_.reset();
  }

  testing::TempDir dir_;
  // Built from dir_.path(), so dir_ has to stay declared above it.
  std::shared_ptr<DesktopState> state_ = desktop_tests::make_test_state(dir_.path());
  std::shared_ptr<shell::FakeTrayHost> tray_host_ = std::make_shared<shell::FakeTrayHost>();
  std::shared_ptr<TaskRunner> tasks_ = std::make_shared<TaskRunner>();
  shell::FakeShell fake_;
};

TEST_F(Setup, BuildsTheMainWindowAndTheTrayPinsVietnameseAndStartsTheStartUpTask) {
  // The stored choice differs from Vietnamese, so the locale check at the end cannot pass merely
  // because nothing was saved. The file has to exist before the state is made again from the same
  // directory.
  std::ofstream(dir_ / "preferences.json") << R"({"locale":"zh-CN"})";
  state_ = desktop_tests::make_test_state(dir_.path());
  // Replaces the state registered by the constructor; otherwise setup would work on the old object
  // while the checks below read the new one.
  fake_.manage(state_);

  ASSERT_TRUE(setup_desktop_app(fake_));
  auto main = fake_.spec("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->title, "Vandrelix");
  EXPECT_EQ(main->inner_size.width, 680);
  EXPECT_EQ(main->inner_size.height, 500);
  ASSERT_TRUE(main->min_inner_size);
  EXPECT_EQ(main->min_inner_size->width, 620);
  EXPECT_EQ(main->min_inner_size->height, 460);
  EXPECT_TRUE(main->visible);
  ASSERT_TRUE(std::holds_alternative<shell::EmbeddedPage>(main->content));
  EXPECT_EQ(std::get<shell::EmbeddedPage>(main->content).path, "index.html");

  auto tray = tray_host_->icon("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Vandrelix");
  EXPECT_FALSE(tray->menu_on_left_click);
  const auto& icon = *fake_.context().default_window_icon;
  EXPECT_EQ(tray->icon_png, std::vector<unsigned char>(icon.begin(), icon.end()));
  EXPECT_EQ(tray->menu, build_tray_menu(Locale::vi));
  EXPECT_TRUE(fake_.state<shell::TrayIcon>());

  EXPECT_EQ(state_->preferences_store->current_locale(), Locale::vi);
  // The instance is counted only after the start-up task has ended, since it may still be running
  // when setup returns.
  finish_tasks();
  EXPECT_EQ(state_->instance_manager->list_instances().instances.size(), 1u);
}

class SetupWithoutIcon : public Setup {
 protected:
  // The lambda runs before the base is constructed, so the shell is created with a context that
  // already lacks the icon.
  SetupWithoutIcon() : Setup([] {
    auto context = generate_app_context();
    context.default_window_icon.reset();
    return context;
  }()) {}
};

TEST_F(SetupWithoutIcon, StopsAfterTheMainWindowWithTheIconMessage) {
  auto result = setup_desktop_app(fake_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Vandrelix desktop icon must be configured");
  // The main window is built before the icon check, so it remains although setup failed.
  EXPECT_TRUE(fake_.has_window("main"));
  EXPECT_FALSE(tray_host_->icon("main"));
}

TEST_F(Setup, ATrayThatCannotBeBuiltStopsSetupBeforeTheStartUpTask) {
  tray_host_->fail_next_build("no tray");
  auto result = setup_desktop_app(fake_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no tray");
  // Waiting first makes the empty list meaningful: a task started by mistake would have finished
  // by now.
  finish_tasks();
  EXPECT_TRUE(state_->instance_manager->list_instances().instances.empty());
}

TEST(TrayText, BothLanguagesAndAnUnknownKey) {
  EXPECT_EQ(build_tray_menu(Locale::vi),
            (shell::TrayMenu{{"show", "Hiện Vandrelix"}, {"", "", true}, {"quit", "Thoát Vandrelix"}}));
  EXPECT_EQ(build_tray_menu(Locale::zh_cn),
            (shell::TrayMenu{{"show", "显示 Vandrelix"}, {"", "", true}, {"quit", "退出 Vandrelix"}}));
  EXPECT_EQ(tray_text(Locale::zh_cn, "controlCenterRequired.back"), "返回控制中心");
  // A key without a text comes back unchanged, in either language.
  EXPECT_EQ(tray_text(Locale::vi, "menu.other"), "menu.other");
  EXPECT_EQ(tray_text(Locale::zh_cn, "menu.other"), "menu.other");
}

TEST_F(Setup, MenuChoicesAndIconClicks) {
  ASSERT_TRUE(setup_desktop_app(fake_));
  // Minimizes as well as hides, so showing the window has to undo both.
  auto hide_main = [&] {
    ASSERT_TRUE(fake_.minimize("main"));
    ASSERT_TRUE(fake_.hide("main"));
  };
  auto main_shown = [&] { return *fake_.is_visible("main") && !*fake_.is_minimized("main"); };

  struct Click {
    std::string name;
    TrayIconEvent event;
    bool shows;
  };
  const std::vector<Click> clicks = {
      {"left release", {TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up}, true},
      {"left press", {TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::down}, false},
      {"right release", {TrayIconEvent::Kind::click, TrayIconEvent::Button::right, TrayIconEvent::ButtonState::up}, false},
      {"middle release", {TrayIconEvent::Kind::click, TrayIconEvent::Button::middle, TrayIconEvent::ButtonState::up}, false},
      {"double click", {TrayIconEvent::Kind::double_click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up},
       false},
      {"pointer enters", {TrayIconEvent::Kind::enter}, false},
  };
  // Each round hides the window again, because the left release in the first one leaves it shown
  // and the left press after it would then wrongly read as showing it.
  for (const auto& click : clicks) {
    SCOPED_TRACE(click.name);
    hide_main();
    tray_host_->click("main", click.event);
    EXPECT_EQ(main_shown(), click.shows);
  }

  hide_main();
  // The unknown id comes before "show", while the window is still hidden, so any reaction to it
  // would be seen.
  tray_host_->choose("main", "other");
  EXPECT_FALSE(main_shown());
  tray_host_->choose("main", "show");
  EXPECT_TRUE(main_shown());

  finish_tasks();
  tray_host_->choose("main", "quit");
  // Runs the work queued on the shell before the exit code is read.
  fake_.run_pending();
  EXPECT_EQ(fake_.exit_code(), 0);
}

}  // namespace
}  // namespace vandrelix::desktop
