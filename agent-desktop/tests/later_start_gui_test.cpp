// A later start while the running copy is still starting up. The copy is held inside its start-up,
// after its guard listens and before its shell exists, at the point where it opens the display:
// the display's authority file is a FIFO that the test fills only when it lets the copy go on.
#include "gui_harness.hpp"
#include "program_runner.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

// Last: Xlib's macros would rename what the headers above declare.
#include "x_display.hpp"

namespace vandrelix::desktop_tests {
namespace {

using namespace std::chrono_literals;

// The authority the display of this test asks for (none when there is no file).
std::string display_authority() {
  fs::path file;
  if (const char* named = std::getenv("XAUTHORITY")) {
    file = named;
  } else if (const char* home = std::getenv("HOME")) {
    file = fs::path(home) / ".Xauthority";
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A FIFO in place of the authority file: whoever opens it waits there until `release`, which hands
// the real authority to that reader and leaves a plain file with it for every later one.
class HeldAuthority {
 public:
  explicit HeldAuthority(const fs::path& dir) : path_(dir / "Xauthority"), content_(display_authority()) {
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
  }
  const fs::path& path() const { return path_; }

  // Bounded, so that a copy that never gets there fails the test instead of hanging it.
  bool release(RunningProgram& reader) {
    int fd = -1;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    // Opening the writing end without waiting succeeds once a reader has opened the other one.
    while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || !reader.running() || std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the program " << (reader.running() ? "never opened " : "ended before it opened ") << path_
                      << " (" << std::strerror(errno) << ")";
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    fs::path plain = path_.string() + ".plain";
    std::ofstream(plain, std::ios::binary) << content_;
    fs::rename(plain, path_);
    bool written = ::write(fd, content_.data(), content_.size()) == static_cast<ssize_t>(content_.size());
    ::close(fd);
    return written;
  }

 private:
  fs::path path_;
  std::string content_;
};

// The program started as the running copy and held in its start-up, its guard listening.
class HeldStartUp : public ::testing::Test {
 protected:
  HeldStartUp() : env_(gui_program_environment(root_.path())), authority_(root_.path()) {
    env_["XAUTHORITY"] = authority_.path().string();
  }

  void SetUp() override {
    SKIP_OR_FAIL_WITHOUT_DISPLAY();
    copy_.emplace(env_);
    // The guard binds its socket and listens under the lock that a later start takes first.
    fs::path socket = root_ / "run" / "com.vandrelix.app.sock";
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(socket)) {
      ASSERT_TRUE(copy_->running()) << copy_->wait().error_output;
      ASSERT_TRUE(std::chrono::steady_clock::now() < give_up) << "the program never made " << socket;
      std::this_thread::sleep_for(10ms);
    }
  }

  // A later start that ends on the copy's answer, the copy still held.
  void start_again() {
    auto later = run_program(env_, {"--again"});
    EXPECT_EQ(later.status, 0) << later.error_output;
    EXPECT_EQ(later.error_output, "");
    ASSERT_TRUE(copy_->running());
  }

  testing::TempDir root_;
  std::map<std::string, std::string> env_;
  HeldAuthority authority_;
  std::optional<RunningProgram> copy_;
};

// The later start ends with 0 on the running copy's answer while that copy has no shell yet, and
// the main window comes forward once it has one: shown, on top of the window the user worked in,
// with the focus.
TEST_F(HeldStartUp, ALaterStartIsAnsweredAtOnceAndTheWindowComesForwardOnceTheShellIsUp) {
  XDisplay x;
  ASSERT_TRUE(x.open()) << "the display cannot be opened";
  x.move_pointer_away();
  Window own = x.show_own_window();
  ASSERT_TRUE(x.focused(own));
  start_again();

  ASSERT_TRUE(authority_.release(*copy_));
  std::optional<Window> main;
  auto brought_forward = [&] {
    return (main = x.find(copy_->pid(), "Vandrelix", 620, 460)) && x.shown(*main) == XDisplay::Shown::yes &&
           x.above(*main, own) && x.focused(*main);
  };
  EXPECT_TRUE(x.wait_until(brought_forward, "brought the main window forward"));
  ASSERT_TRUE(copy_->running());
  copy_->send(SIGTERM);
  EXPECT_EQ(copy_->wait().status, 0);
}

// Whoever saw a later start answered may signal the copy before it has a shell: the signal waits
// for the shell's loop and takes the exit road there.
TEST_F(HeldStartUp, ATerminationSignalDuringStartUpTakesTheExitRoadOnceTheShellIsUp) {
  start_again();
  copy_->send(SIGTERM);
  EXPECT_TRUE(authority_.release(*copy_));
  auto end = copy_->wait();
  EXPECT_EQ(end.status, 0) << end.error_output;
}

}  // namespace
}  // namespace vandrelix::desktop_tests
