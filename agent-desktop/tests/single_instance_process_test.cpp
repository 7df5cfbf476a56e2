// The single-instance guard: a later start hands its arguments and working folder to the running
// copy and ends; a socket left by a copy that died never stops the next start. The last test
// starts the real program as the later start against a running copy in this process.
#include "shell/single_instance.hpp"

#include "desktop/desktop_state.hpp"
#include "desktop/window_helpers.hpp"
#include "desktop_state_fixture.hpp"
#include "program_runner.hpp"
#include "shell/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace vandrelix::shell {
namespace {

namespace fs = std::filesystem;
const std::string name = "com.vandrelix.app";

std::unique_ptr<SingleInstanceGuard> become_running_copy(const fs::path& folder) {
  auto outcome = acquire_single_instance(folder, name, {});
  if (!outcome) {
    ADD_FAILURE() << outcome.error().message;
    return nullptr;
  }
  if (!std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*outcome)) {
    ADD_FAILURE() << "handed over instead of becoming the running copy";
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<SingleInstanceGuard>>(*outcome));
}

::testing::AssertionResult hands_over(const fs::path& folder, const SecondStart& start) {
  auto outcome = acquire_single_instance(folder, name, start);
  if (!outcome) return ::testing::AssertionFailure() << outcome.error().message;
  if (!std::holds_alternative<HandedOver>(*outcome)) return ::testing::AssertionFailure() << "became the running copy";
  return ::testing::AssertionSuccess();
}

// Collects what later starts hand over.
struct Received {
  std::mutex mutex;
  std::vector<SecondStart> starts;
  std::promise<void> first;
  void operator()(SecondStart start) {
    std::lock_guard lock(mutex);
    starts.push_back(std::move(start));
    if (starts.size() == 1) first.set_value();
  }
};

TEST(SingleInstanceGuard, ALaterStartHandsOverItsArgumentsAndWorkingFolder) {
  testing::TempDir dir;
  auto guard = become_running_copy(dir.path());
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->socket_path(), dir / (name + ".sock"));
  EXPECT_EQ(fs::status(guard->socket_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  Received received;
  auto first = received.first.get_future();
  guard->serve(std::ref(received));

  ASSERT_TRUE(hands_over(dir.path(), {{"vandrelix", "--x", "", "a b"}, "/home/u"}));
  first.wait();
  ASSERT_TRUE(hands_over(dir.path(), {{}, ""}));
  guard.reset();  // ends the serving thread after what was handed over

  ASSERT_EQ(received.starts.size(), 2u);
  EXPECT_EQ(received.starts[0].arguments, (std::vector<std::string>{"vandrelix", "--x", "", "a b"}));
  EXPECT_EQ(received.starts[0].working_dir, "/home/u");
  EXPECT_TRUE(received.starts[1].arguments.empty());
  // The running copy's socket goes with it; the next start runs.
  EXPECT_FALSE(fs::exists(dir / (name + ".sock")));
  EXPECT_TRUE(become_running_copy(dir.path()));
}

// The running copy may still be building its shell when a later start comes: the later start is
// answered at once, and what it handed over is held until the copy serves, then handed on once,
// in the order the starts came.
TEST(SingleInstanceGuard, ALaterStartBeforeServingIsAnsweredAndHeldUntilServed) {
  testing::TempDir dir;
  auto guard = become_running_copy(dir.path());
  ASSERT_TRUE(guard);
  ASSERT_TRUE(hands_over(dir.path(), {{"first"}, "/a"}));
  ASSERT_TRUE(hands_over(dir.path(), {{"second"}, "/b"}));

  Received received;
  auto first = received.first.get_future();
  guard->serve(std::ref(received));
  first.wait();
  ASSERT_TRUE(hands_over(dir.path(), {{"third"}, "/c"}));
  guard.reset();

  std::vector<std::string> order;
  for (const auto& start : received.starts) order.push_back(start.working_dir + " " + start.arguments.at(0));
  EXPECT_EQ(order, (std::vector<std::string>{"/a first", "/b second", "/c third"}));
}

TEST(SingleInstanceGuard, ASocketLeftBehindIsReplaced) {
  testing::TempDir dir;
  // What a killed copy leaves: a bound socket file that nobody listens on any more.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir / (name + ".sock")).string();
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto guard = become_running_copy(dir.path());
  ASSERT_TRUE(guard);
  Received received;
  auto first = received.first.get_future();
  guard->serve(std::ref(received));
  EXPECT_TRUE(hands_over(dir.path(), {{"again"}, "/"}));
  first.wait();
}

// A copy that takes the connection and drops it unread has brought nothing forward: the later
// start must not end as if it had been heard.
TEST(SingleInstanceGuard, AHandOverDroppedUnreadIsNoHandOver) {
  testing::TempDir dir;
  platform::FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (dir / (name + ".sock")).string();
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  std::thread dropper([&] {
    platform::FileDescriptor peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Wait for the hand-over to arrive, then close with it unread.
    pollfd wait{peer.get(), POLLIN, 0};
    ::poll(&wait, 1, -1);
  });
  auto outcome = acquire_single_instance(dir.path(), name, {{"again"}, "/"});
  dropper.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "single-instance guard: the running copy did not answer");
}

TEST(SingleInstanceGuard, LeavesASocketThatIsNoLongerItsOwn) {
  testing::TempDir dir;
  auto guard = become_running_copy(dir.path());
  ASSERT_TRUE(guard);
  // Another copy has taken the name meanwhile.
  fs::remove(guard->socket_path());
  std::ofstream(guard->socket_path()) << "another";
  guard.reset();
  EXPECT_TRUE(fs::exists(dir / (name + ".sock")));
}

// The real program as a later start: it reads its data folder like any start, then hands over
// and ends with 0, and the running copy brings its main window forward. A broken registry still
// stops it with its fatal message.
TEST(SingleInstanceGuard, TheProgramStartedAgainBringsTheRunningCopyForward) {
  testing::TempDir root;
  auto env = desktop_tests::program_environment(root.path());
  auto guard = become_running_copy(root / "run");
  ASSERT_TRUE(guard);

  FakeShell shell({}, {});
  shell.manage(desktop_tests::make_test_state(root / "state"));
  WindowSpec main;
  main.label = "main";
  main.content = EmbeddedPage{"index.html"};
  ASSERT_TRUE(shell.build_window(main));
  ASSERT_TRUE(shell.minimize("main"));
  ASSERT_TRUE(shell.hide("main"));

  Received received;
  auto first = received.first.get_future();
  guard->serve([&](SecondStart start) {
    shell.post([&shell, start] { desktop::on_second_instance(shell, start.arguments, start.working_dir); });
    received(start);
  });

  auto end = desktop_tests::run_program(env, {"--ignored"});
  EXPECT_EQ(end.status, 0) << end.error_output;
  EXPECT_EQ(end.error_output, "");
  first.wait();
  shell.run_pending();
  EXPECT_FALSE(*shell.is_minimized("main"));
  EXPECT_TRUE(*shell.is_visible("main"));
  {
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.starts.size(), 1u);
    EXPECT_EQ(received.starts[0].arguments, (std::vector<std::string>{VANDRELIX_PROGRAM, "--ignored"}));
    EXPECT_EQ(received.starts[0].working_dir, fs::current_path().string());
  }
  // The later start stored its token like any start.
  EXPECT_TRUE(fs::exists(root / "data" / "runtime-access-token"));

  std::ofstream(root / "data" / "runtime-instances.json") << "{} x";
  end = desktop_tests::run_program(env);
  EXPECT_EQ(end.status, 101);
  EXPECT_TRUE(end.last_line().starts_with("failed to initialize the local Vandrelix Runtime instances: "))
      << end.error_output;
  EXPECT_EQ(received.starts.size(), 1u);
}

}  // namespace
}  // namespace vandrelix::shell
