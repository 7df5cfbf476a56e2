// The program running with its shell: a later start hands over to it and ends with 0, a copy
// killed outright leaves a socket that does not stop the next start, and SIGTERM takes the
// ordinary exit road (status 0, the socket removed).
#include "support/required_cases.hpp"
#include "program_runner.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Last: Xlib's macros would rename what the headers above declare.
#include "x_display.hpp"

namespace vandrelix::desktop_tests {
namespace {

using namespace std::chrono_literals;

class RunningCopy : public ::testing::Test {
 protected:
  RunningCopy() : env_(gui_program_environment(root_.path())) {}

  // Every case starts the program's shell, which cannot start without a display.
  void SetUp() override { SKIP_OR_FAIL_WITHOUT_DISPLAY(); }

  fs::path socket() const { return root_ / "run" / "com.vandrelix.app.sock"; }

  // Whether a copy listens; the empty connection is not a hand-over and is dropped by the copy.
  bool listening() const {
    platform::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socket().string();
    std::copy(path.begin(), path.end(), address.sun_path);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // Starts a copy and waits until its guard listens; a copy that ends first fails, and so does
  // one that never listens (bounded so that it fails instead of hanging the run).
  std::unique_ptr<RunningProgram> start_running_copy() {
    auto copy = std::make_unique<RunningProgram>(env_);
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!listening()) {
      if (!copy->running()) {
        ADD_FAILURE() << "the program ended: " << copy->wait().error_output;
        return nullptr;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the program never listened on " << socket();
        return nullptr;
      }
      std::this_thread::sleep_for(10ms);
    }
    return copy;
  }

  // A later start that hands over and ends with 0; afterwards the running copy serves starts and
  // has its signal handling in place.
  void start_again() {
    auto end = run_program(env_, {"--again"});
    EXPECT_EQ(end.status, 0) << end.error_output;
  }

  testing::TempDir root_;
  std::map<std::string, std::string> env_;
};

TEST_F(RunningCopy, ALaterStartHandsOverAndSigtermEndsTheCopyWithStatusZero) {
  auto copy = start_running_copy();
  ASSERT_TRUE(copy);
  start_again();
  start_again();
  EXPECT_TRUE(copy->running());

  copy->send(SIGTERM);
  auto end = copy->wait();
  EXPECT_EQ(end.status, 0) << end.error_output;
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(RunningCopy, ACopyKilledOutrightDoesNotStopTheNextStart) {
  auto killed = start_running_copy();
  ASSERT_TRUE(killed);
  start_again();
  killed->send(SIGKILL);
  EXPECT_EQ(killed->wait().status, 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(socket()));

  ASSERT_FALSE(listening());

  auto next = start_running_copy();
  ASSERT_TRUE(next);
  start_again();
  ASSERT_TRUE(next->running()) << next->wait().error_output;
  next->send(SIGINT);
  EXPECT_EQ(next->wait().status, 0);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(RunningCopy, AFirstStartMakesTheFirstInstanceAndPinsVietnamese) {
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "preferences.json") << R"({"locale":"zh-CN"})";
  auto copy = start_running_copy();
  ASSERT_TRUE(copy);
  // The start-up task runs after setup: its first instance shows in the registry.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (read_file(root_ / "data" / "runtime-instances.json").find("\"VX-1\"") == std::string::npos) {
    ASSERT_TRUE(copy->running()) << copy->wait().error_output;
    ASSERT_TRUE(std::chrono::steady_clock::now() < give_up) << "the start-up task never made the first instance";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(read_file(root_ / "data" / "preferences.json").find("\"vi\""), std::string::npos);
  copy->send(SIGTERM);
  EXPECT_EQ(copy->wait().status, 0);
}

// What the user sees of a later start: the main window they had closed comes back, on top of the
// window they worked in, with the focus. The later start ends with 0 only on the running copy's
// answer, so the window must come from the running copy, not from a time-out.
TEST_F(RunningCopy, ALaterStartShowsTheClosedMainWindowOnTopWithTheFocus) {
  XDisplay x;
  ASSERT_TRUE(x.open()) << "no display; run under xvfb-run";
  x.move_pointer_away();
  auto copy = start_running_copy();
  ASSERT_TRUE(copy);
  std::optional<Window> main;
  auto main_shown = [&] {
    return (main = x.find(copy->pid(), "Vandrelix", 620, 460)) && x.shown(*main) == XDisplay::Shown::yes;
  };
  ASSERT_TRUE(x.wait_until(main_shown, "showed its main window"));
  // Closing the main window only hides it; the program stays.
  x.request_close(*main);
  ASSERT_TRUE(x.wait_until([&] { return x.shown(*main) != XDisplay::Shown::yes; }, "hid the closed main window"));
  ASSERT_EQ(x.shown(*main), XDisplay::Shown::hidden);
  Window own = x.show_own_window();
  ASSERT_TRUE(x.focused(own));

  auto end = run_program(env_, {"--again"});
  EXPECT_EQ(end.status, 0) << end.error_output;
  EXPECT_EQ(end.error_output, "");
  auto brought_forward = [&] {
    return x.shown(*main) == XDisplay::Shown::yes && x.above(*main, own) && x.focused(*main);
  };
  EXPECT_TRUE(x.wait_until(brought_forward, "brought the main window forward"));
  EXPECT_TRUE(copy->running());
  copy->send(SIGTERM);
  EXPECT_EQ(copy->wait().status, 0);
}

}  // namespace
}  // namespace vandrelix::desktop_tests
