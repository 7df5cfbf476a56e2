#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vandrelix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for any loaded machine; a child that is meant to end does so long before.
constexpr auto generous = 30s;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("vandrelix-process-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(random()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static SpawnRequest shell(std::string script) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", std::move(script)};
    request.environment = {"PATH=/usr/bin:/bin"};
    return request;
  }

  static ChildProcess start(const SpawnRequest& request) {
    auto child = spawn_process(request);
    EXPECT_TRUE(child.has_value()) << child.error().message();
    if (!child) std::abort();
    return std::move(*child);
  }

  static std::string read_all(FileDescriptor fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
      auto got = read_some(fd, buffer);
      if (!got || *got == 0) return text;
      text.append(buffer, *got);
    }
  }

  static int finish(ChildProcess& child) {
    auto ended = child.wait_for(generous);
    EXPECT_TRUE(ended.has_value());
    EXPECT_TRUE(ended && ended->has_value()) << "the child did not end";
    if (ended && *ended) return **ended;
    // Killed so that the test fails here instead of hanging in a later read.
    (void)child.kill();
    (void)child.wait();
    return -1;
  }

  fs::path folder_;
};

TEST_F(ProcessTest, ChildSeesExactlyTheGivenEnvironmentInOrderAndWorkingFolder) {
  SpawnRequest request;
  request.program = "env";  // found through the PATH given to the child
  request.environment = {"PATH=/usr/bin:/bin", "ZED=last name first", "ALPHA=", "SPACED=a b=c", "ZED_2=x"};
  request.stdout_mode = StdoutMode::pipe;
  request.working_dir = folder_;
  auto child = start(request);
  std::string printed = read_all(child.take_stdout());
  EXPECT_EQ(finish(child), 0);
  EXPECT_EQ(printed, "PATH=/usr/bin:/bin\nZED=last name first\nALPHA=\nSPACED=a b=c\nZED_2=x\n");

  auto where = shell("pwd -P >&2");
  where.working_dir = folder_;
  auto pwd = start(where);
  EXPECT_EQ(read_all(pwd.take_stderr()), fs::canonical(folder_).string() + "\n");
  EXPECT_EQ(finish(pwd), 0);
}

TEST_F(ProcessTest, ArgumentsReachTheChildUnsplit) {
  auto request = shell(R"(for a in "$@"; do printf '[%s]' "$a" >&2; done)");
  request.arguments.insert(request.arguments.end(), {"name", "two words", "", "a;b"});
  auto child = start(request);
  EXPECT_EQ(read_all(child.take_stderr()), "[two words][][a;b]");
  EXPECT_EQ(finish(child), 0);
}

TEST_F(ProcessTest, StartFailuresCarryTheirErrno) {
  fs::path not_runnable = folder_ / "plain-file";
  std::ofstream(not_runnable) << "not a program\n";
  fs::permissions(not_runnable, fs::perms::owner_read | fs::perms::owner_write);
  fs::path not_a_program = folder_ / "text-marked-runnable";
  std::ofstream(not_a_program) << "not a program either\n";
  fs::permissions(not_a_program, fs::perms::owner_all);

  struct Case {
    std::string program;
    fs::path working_dir;
    std::vector<std::string> environment;
    int expected;
  };
  const std::vector<Case> cases = {
      {(folder_ / "missing").string(), {}, {}, ENOENT},
      {"no-such-program-anywhere", {}, {"PATH=/usr/bin:/bin"}, ENOENT},
      // A relative PATH entry is never searched, so a program in our folder is not found by name.
      {"env", {}, {"PATH=."}, ENOENT},
      {"/bin/sh", folder_ / "no-such-folder", {}, ENOENT},
      {not_runnable.string(), {}, {}, EACCES},  // no execute bit stops root as well
      {not_a_program.string(), {}, {}, ENOEXEC},
  };
  for (const auto& c : cases) {
    SpawnRequest request;
    request.program = c.program;
    request.working_dir = c.working_dir;
    request.environment = c.environment;
    auto child = spawn_process(request);
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error().value(), c.expected) << c.program << ": " << child.error().message();
  }
}

TEST_F(ProcessTest, ExitCodesOfNormalEndsAndSignals) {
  struct Case {
    std::string script;
    int expected;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    auto child = start(shell(c.script));
    EXPECT_EQ(finish(child), c.expected) << c.script;
    // The reaped code stays readable.
    auto again = child.try_wait();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, c.expected) << c.script;
  }
}

TEST_F(ProcessTest, ClosingStandardInputEndsAReader) {
  auto child = start(shell("while read line; do printf 'got %s\\n' \"$line\" >&2; done; exit 3"));
  ASSERT_TRUE(child.write_stdin("first\nsecond\n").has_value());
  auto running = child.try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());

  child.close_stdin();
  EXPECT_FALSE(child.stdin_open());
  EXPECT_EQ(finish(child), 3);
  EXPECT_EQ(read_all(child.take_stderr()), "got first\ngot second\n");
}

TEST_F(ProcessTest, InputOfOneChildDoesNotLeakIntoTheNext) {
  SpawnRequest cat;
  cat.program = "/bin/cat";
  auto first = start(cat);
  auto second = start(cat);

  // Were the first child's input held open by the second, the first would never see its end.
  first.close_stdin();
  EXPECT_EQ(finish(first), 0);
  auto still = second.try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());

  second.close_stdin();
  EXPECT_EQ(finish(second), 0);
}

TEST_F(ProcessTest, DescriptorsOpenedWithoutCloseOnExecStayOutOfTheChild) {
  int foreign[2];
  ASSERT_EQ(::pipe(foreign), 0);  // as a library might open one
  SpawnRequest cat;
  cat.program = "/bin/cat";
  auto child = start(cat);
  ::close(foreign[1]);
  // Had the child inherited the writing end, this read would wait for the child's end.
  pollfd ready{foreign[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, std::chrono::duration_cast<std::chrono::milliseconds>(generous).count()), 1);
  char c;
  EXPECT_EQ(::read(foreign[0], &c, 1), 0);
  ::close(foreign[0]);
  child.close_stdin();
  EXPECT_EQ(finish(child), 0);
}

TEST_F(ProcessTest, WritingToAChildThatEndedFailsWithoutEndingUs) {
  auto child = start(shell("exit 0"));
  EXPECT_EQ(finish(child), 0);
  auto written = child.write_stdin("ZARNKEY 1 00\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().value(), EPIPE);

  child.close_stdin();
  written = child.write_stdin("x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().value(), EBADF);
}

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(ProcessTest, KillEndsTheWholeGroup) {
  auto child = start(shell("sleep 600 & echo $! >&2; wait"));
  EXPECT_EQ(::getpgid(child.pid()), child.pid());

  FileDescriptor errors = child.take_stderr();
  std::string line;
  char c;
  while (read_some(errors, std::span(&c, 1)).value_or(0) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), child.pid());

  ASSERT_TRUE(child.kill().has_value());
  EXPECT_EQ(finish(child), 128 + SIGKILL);
  // Killing a reaped child does nothing (its pid may be someone else's by now).
  EXPECT_TRUE(child.kill().has_value());

  auto deadline = std::chrono::steady_clock::now() + generous;
  while (!gone_or_zombie(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone_or_zombie(grandchild));
}

TEST_F(ProcessTest, DroppingARunningChildKillsAndReapsIt) {
  SpawnRequest cat;
  cat.program = "/bin/cat";
  pid_t pid;
  {
    auto child = start(cat);
    pid = child.pid();
    auto moved = std::move(child);  // the handle moves with its child
    EXPECT_EQ(moved.pid(), pid);
  }
  // Reaped, so the pid is no longer ours to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, WaitForGivesNothingWhileTheChildRuns) {
  SpawnRequest cat;
  cat.program = "/bin/cat";
  auto child = start(cat);
  auto ended = child.wait_for(20ms);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value());
  ASSERT_TRUE(child.kill().has_value());
  auto code = child.wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGKILL);
}

}  // namespace
}  // namespace vandrelix::platform
