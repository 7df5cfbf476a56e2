/*
 * Starts real programs through DetachedInstallerStarter and checks what the new process inherits
 * and how failures are reported. The fixture writes a shell script that records its own session,
 * descriptors, ignored signals and arguments in a report file. The test waits for that file, since
 * a detached process is no child it could simply wait on, and compares the recorded facts with its
 * own state.
 */
#include "platform/detached_process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "full_update/installer_start.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vandrelix;
namespace fs = std::filesystem;

// Writes what it saw of its own start into the file named by its first argument, renamed into
// place once complete.
constexpr const char* probe_script = R"sh(#!/bin/sh
out="$1"; shift
stat=$(cat /proc/$$/stat)
fd0=$(readlink /proc/$$/fd/0); fd1=$(readlink /proc/$$/fd/1); fd2=$(readlink /proc/$$/fd/2)
{
  echo "pid $$"
  echo "pgrp $(echo "$stat" | cut -d' ' -f5)"
  echo "session $(echo "$stat" | cut -d' ' -f6)"
  echo "stdin $fd0"; echo "stdout $fd1"; echo "stderr $fd2"
  echo "fds $(cd /proc/$$/fd && echo *)"
  echo "ignored $(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)"
  echo "argc $#"
  for a in "$@"; do echo "arg $a"; done
} > "$out.tmp"
mv "$out.tmp" "$out"
)sh";

struct Probe {
  std::map<std::string, std::string> facts;
  std::vector<std::string> args;
};

// Not a timing check: the probe runs detached, so its report is awaited with a generous bound.
std::optional<Probe> await_probe(const fs::path& report) {
  // 2000 rounds of 10 ms allow about 20 seconds. The script renames its finished report into
  // place, so a file that exists is complete.
  for (int i = 0; i < 2000 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(report);
  if (!in) return std::nullopt;
  Probe probe;
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    auto name = line.substr(0, space);
    // Splits at the first space, so an argument with spaces stays whole and an empty argument
    // gives an empty value.
    auto value = space == std::string::npos ? "" : line.substr(space + 1);
    // These lines share one name, and the map would keep just the last, so they go into a list
    // that preserves their order.
    if (name == "arg") {
      probe.args.push_back(value);
    } else {
      probe.facts[name] = value;
    }
  }
  return probe;
}

class DetachedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes the file at the end of this statement; a file still open for
    // writing could not be executed.
    std::ofstream(script_) << probe_script;
    fs::permissions(script_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  vandrelix::testing::TempDir dir_;
  // Built from dir_, which therefore has to be declared first.
  fs::path script_ = dir_ / "probe.sh";
  fs::path report_ = dir_ / "report";
};

TEST_F(DetachedStart, RunsInItsOwnSessionWithNothingInheritedButItsArguments) {
  // This program ignores SIGPIPE; the installer must start with default dispositions.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  // A descriptor of ours opened without close-on-exec, numbered above what the shell uses itself.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  // F_DUPFD gives the lowest free number from 200 up and leaves close-on-exec off, so a plain exec
  // would pass this descriptor on.
  int leaked = ::fcntl(plain, F_DUPFD, 200);
  ::close(plain);
  ASSERT_GE(leaked, 200);
  full_update::DetachedInstallerStarter starter;
  // The first argument is the report path, which the script shifts away. The others try a space,
  // an empty text, quotes and a non-ASCII character.
  const std::vector<std::string> args = {report_.native(), "two words", "", "it's", "O\u2019Brien", "a\"b"};
  auto started = starter.start_detached(script_, args);
  ::signal(SIGPIPE, previous);
  ::close(leaked);
  ASSERT_TRUE(started) << started.error().error.message();

  auto probe = await_probe(report_);
  ASSERT_TRUE(probe);
  // A process whose id equals its session id is the leader of that session.
  EXPECT_EQ(probe->facts["session"], probe->facts["pid"]);
  EXPECT_EQ(probe->facts["pgrp"], probe->facts["pid"]);
  EXPECT_EQ(probe->facts["stdin"], "/dev/null");
  EXPECT_EQ(probe->facts["stdout"], "/dev/null");
  EXPECT_EQ(probe->facts["stderr"], "/dev/null");
  std::set<std::string> fds;
  std::istringstream listed(probe->facts["fds"]);
  for (std::string fd; listed >> fd;) fds.insert(fd);
  // Finding descriptor 2 shows that the listing worked, without which the absence checked next
  // would prove nothing.
  EXPECT_TRUE(fds.contains("2")) << probe->facts["fds"];
  EXPECT_FALSE(fds.contains(std::to_string(leaked))) << probe->facts["fds"];
  // The mask is hexadecimal with signal n at bit n - 1; for SIGPIPE, number 13 on Linux, that is
  // 0x1000.
  auto ignored = std::stoull(probe->facts["ignored"], nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U);
  EXPECT_EQ(probe->facts["argc"], "5");
  EXPECT_EQ(probe->args, std::vector<std::string>(args.begin() + 1, args.end()));
}

TEST_F(DetachedStart, AStartThatFailsIsAnOrdinaryFailure) {
  auto not_executable = dir_ / "plain.exe";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    int error;
  };
  // A missing file gives ENOENT; a file without execute permission and a directory both give
  // EACCES. These are the errors of the exec itself, so they must travel back from the new process
  // to the caller.
  const Case cases[] = {
      {dir_ / "absent.exe", ENOENT},
      {not_executable, EACCES},
      {dir_.path(), EACCES},
  };
  full_update::DetachedInstallerStarter starter;
  for (const auto& c : cases) {
    auto started = starter.start_detached(c.program, {});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().kind, full_update::InstallerStartFailure::Other) << c.program;
    EXPECT_EQ(started.error().error.value(), c.error) << c.program;
  }
}

// There is no PowerShell here: its elevated start takes the install's failure road.
TEST_F(DetachedStart, PowerShellIsNotFoundHere) {
  full_update::DetachedInstallerStarter starter;
  auto started = starter.start_detached(std::string(full_update::powershell_program),
                                        full_update::powershell_elevated_start_arguments(dir_ / "it's.exe"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, full_update::InstallerStartFailure::Other);
}

}  // namespace
