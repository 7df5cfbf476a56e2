/*
 * Pins how a runtime child process is watched, stopped and explained, first through plain
 * functions over text and numbers, then with real /bin/sh children. The process fixture puts a
 * child in a slot, feeds its error output to a bounded tail and usually starts a watcher. When the
 * watched child ends, the slot is emptied, and a failed end becomes a log entry, a classified
 * error and the error phase. A stop ends the child's input first and kills it only after a grace.
 * The last tests drive such slots through an instance manager and also check the stored wish to
 * run.
 */
#include "manager/supervision.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::manager {
namespace {

using namespace std::chrono_literals;
using support::DiagnosticCapture;

std::vector<std::string> lines_of(const StderrTail& tail) { return {tail.lines.begin(), tail.lines.end()}; }

TEST(StderrTail, KeepsTrimmedLinesWithinBothLimits) {
  StderrTail tail;
  for (int i = 0; i < 200; ++i) append_stderr_line(tail, "line " + std::to_string(i) + "\r\n");
  ASSERT_EQ(tail.lines.size(), 160u);
  EXPECT_EQ(tail.lines.front(), "line 40");
  EXPECT_EQ(tail.lines.back(), "line 199");
  std::uint64_t bytes = 0;
  for (const auto& l : tail.lines) bytes += l.size();
  // The byte count covers the trimmed text only: 60 lines of 7 bytes and 100 of 8 make 1,220, with
  // no line ends counted.
  EXPECT_EQ(tail.bytes, bytes);

  append_stderr_line(tail, std::string(70'000, 'x'));
  EXPECT_TRUE(tail.lines.empty()) << "a line past the byte limit leaves nothing, itself included";
  EXPECT_EQ(tail.bytes, 0u);

  // The three blank inputs add no line at all. The invalid byte FF is stored as the three-byte
  // UTF-8 replacement character, so a stored line can be longer than its input.
  for (std::string_view raw : {"", "   \t", "\r\n", "  kept  \r\r\n", "bad \xFF byte\n"}) append_stderr_line(tail, raw);
  EXPECT_EQ(lines_of(tail), (std::vector<std::string>{"kept", "bad \xEF\xBF\xBD byte"}));
  EXPECT_EQ(join_stderr_tail(tail), "kept\nbad \xEF\xBF\xBD byte");
  EXPECT_EQ(join_stderr_tail(StderrTail{}), "");

  StderrTail by_bytes;
  // Three lines make 90,000 bytes, over the limit; dropping the oldest leaves 60,000, which fits,
  // so the trimming ends there with two lines.
  for (int i = 0; i < 3; ++i) append_stderr_line(by_bytes, std::string(30'000, 'a' + i));
  EXPECT_EQ(by_bytes.lines.size(), 2u) << "the oldest lines go until 65,536 bytes hold";
}

// The groups are tried in a fixed order, so a text that fits two of them gets one key: a bind
// failure wins over an OutOfMemoryError. "Unable to load library" alone stays the general failure
// and needs the native image line beside it to count as broken files. Empty and unknown texts fall
// back to the general failure too.
TEST(ClassifyRuntimeStderr, FirstMatchingGroupDecides) {
  const struct {
    std::string text;
    const char* key;
  } cases[] = {
      {"java.lang.UnsatisfiedLinkError: no zarninner", "agent.startup.filesBroken"},
      {"java.net.BindException: Address already in use\njava.lang.OutOfMemoryError", "agent.startup.alreadyRunning"},
      {"绑定失败：地址已在使用", "agent.startup.alreadyRunning"},
      {"Unable to load library", "agent.startup.failed"},
      {"Unable to load library\nNATIVE image", "agent.startup.filesBroken"},
      {"exec format error: wrong architecture", "agent.startup.filesBroken"},
      {"Cannot allocate memory", "agent.startup.lowMemory"},
      {"opening /home/u/database/x.db", "agent.startup.dataUnreadable"},
      {"SQLITE_BUSY", "agent.startup.dataUnreadable"},
      {"java.nio.file.AccessDeniedException: /data", "agent.startup.folderInaccessible"},
      {"Read-only file system", "agent.startup.folderInaccessible"},
      {"", "agent.startup.failed"},
      {"something else", "agent.startup.failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_runtime_stderr(c.text).key(), c.key) << c.text;
}

TEST(RuntimeTimings, ProductDefaults) {
  // Reads a default-built value, because the fixtures below shorten or stretch several of these
  // times and would not notice a changed default.
  support::Timings::Runtime t;
  EXPECT_EQ(t.exit_watch, 1s);
  EXPECT_EQ(t.stop_grace, 60s);
  EXPECT_EQ(t.readiness_deadline, 90s);
  EXPECT_EQ(t.status_poll, 100ms);
  EXPECT_EQ(t.readiness_probe, 250ms);
  EXPECT_EQ(t.stderr_drain, 500ms);
  EXPECT_EQ(t.listener_check, 2ms);
  EXPECT_EQ(t.listener_check_early, 250us);
  EXPECT_EQ(t.listener_check_early_span, 20ms);
}

TEST(ExitDiagnostics, StatusTextAndCapturedOutput) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(137), "exit code: 137");
  // Ordinary codes are printed in decimal, while this large one is printed as 0x and lowercase hex
  // digits.
  EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
  {
    DiagnosticCapture capture;
    // Captured output that is only whitespace counts as none, so the second header is left out and
    // just the exit line is logged.
    log_captured_stderr("VX-3", 63190, 1, "  ");
    EXPECT_EQ(capture.text(), "[Vandrelix] Runtime instance VX-3 on port 63190 exited during startup: exit code: 1\n");
  }
  DiagnosticCapture capture;
  log_captured_stderr("VX-3", 63190, 2, "a\nb");
  EXPECT_EQ(capture.text(),
            "[Vandrelix] Runtime instance VX-3 on port 63190 exited during startup: exit code: 2\n"
            "[Vandrelix] captured Runtime stderr:\na\nb\n");
}

// A RuntimeProcess with a shell child in its slot, watched as a real start would watch it.
class ShellRuntime : public ::testing::Test {
 protected:
  // Takes the place of a real launch, with a shell script as the runtime. The returned pointer is
  // shared with the stderr reader and the watcher, so its use count tells a test when both have
  // finished.
  std::shared_ptr<RuntimeProcess> start(const std::string& script, bool watch = true,
                                        std::chrono::milliseconds stderr_drain = 500ms,
                                        std::chrono::milliseconds stop_grace = 300ms) {
    support::Timings timings;
    // Short polling lets a child's end be noticed within a few hundredths of a second.
    timings.runtime.exit_watch = 20ms;
    timings.runtime.stop_grace = stop_grace;
    timings.runtime.stderr_drain = stderr_drain;
    RuntimeLaunchSpec spec;
    spec.instance_id = "VX-" + std::to_string(++counter_);
    spec.port = 63181;
    auto process = new_runtime_process(temp_.path(), temp_ / "runtime", spec, timings);
    auto child = platform::spawn_process({"/bin/sh", {"-c", script}, {}, {"PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(child.has_value());
    // The pid and the stderr pipe are taken here because the child is moved into the slot below,
    // while the watcher still needs the pid to know its own child.
    auto pid = child->pid();
    spawn_stderr_reader(child->take_stderr(), process, false);
    process->child_slot.with([&](std::optional<RuntimeChild>& slot) { place_child(*process, slot, std::move(*child)); });
    // Must come before the watcher starts: a script such as "exit 0" may end at once, and setting
    // running afterwards could overwrite the end already recorded.
    process->phase.set(InstancePhase::running);
    if (watch) watch_runtime_exit(process, pid);
    return process;
  }

  // Polls every 10 ms, for about 10 seconds at most. A timeout is a fatal failure, but it returns
  // only from this helper, so the calling test goes on to its next line.
  static void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done());
  }

  // A runtime that holds on after the end of its input: it leaves `told` once its input has ended
  // (the stop has begun) and ends only when the test leaves `release`, so the test sees the stop
  // in progress for as long as it likes.
  static std::string held_until(const fs::path& told, const fs::path& release) {
    // cat returns when the stop closes the input, and only then is `told` created. The loop then
    // looks for `release` every 10 ms. Both paths stand in single quotes, so neither may contain
    // one.
    return "cat > /dev/null; : > '" + told.native() + "'; while [ ! -e '" + release.native() +
           "' ]; do sleep 0.01; done";
  }

  testing::TempDir temp_;
  // Raised before use, so the first process of a test is VX-1. GoogleTest builds a new fixture for
  // each test, which lets the expected log texts spell out that id.
  int counter_ = 0;
};

TEST_F(ShellRuntime, AFailedExitIsClassifiedFromTheErrorOutput) {
  DiagnosticCapture capture;
  auto process = start("printf 'starting\\r\\n\\n  java.lang.UnsatisfiedLinkError: x  \\n' >&2; exit 3");
  // The checks below follow without another wait, so the error, the empty slot and the log text
  // must all be in place by the time the phase shows error.
  wait_until([&] { return process->phase.get() == InstancePhase::error; });
  EXPECT_EQ(process->last_error.get()->key(), "agent.startup.filesBroken");
  EXPECT_FALSE(process->child_slot.with([](auto& slot) { return slot.has_value(); }));
  // The tail reaches the log already cleaned: the carriage return, the blank line and the outer
  // spaces of the script's output are gone.
  EXPECT_EQ(capture.text(),
            "[Vandrelix] Runtime instance VX-1 on port 63181 exited during startup: exit code: 3\n"
            "[Vandrelix] captured Runtime stderr:\nstarting\njava.lang.UnsatisfiedLinkError: x\n");
}

TEST_F(ShellRuntime, ACleanExitLeavesStoppedAndTheLastErrorAsItWas) {
  DiagnosticCapture capture;
  auto process = start("exit 0");
  // A clean exit writes no error, so this value must survive whether the child ends before or
  // after this line.
  process->last_error.set(support::make_agent_error("agent.startup.slow"));
  wait_until([&] { return process->phase.get() == InstancePhase::stopped; });
  EXPECT_EQ(process->last_error.get()->key(), "agent.startup.slow");
  EXPECT_EQ(capture.text(), "");
}

TEST_F(ShellRuntime, TheStatusReadRecordsAnEndItSeesFirst) {
  DiagnosticCapture capture;
  // With no watcher, only the status reads below can notice that the child has ended.
  auto process = start("echo 'Address already in use' >&2; exit 1", /*watch=*/false);
  // The child may or may not have ended by this first read, so only the id is checked here, not
  // the phase.
  auto status = poll_runtime_status(*process);
  EXPECT_EQ(status.instance_id, "VX-1");
  wait_until([&] { return poll_runtime_status(*process).phase == InstancePhase::error; });
  EXPECT_EQ(poll_runtime_status(*process).pid, std::nullopt);
  EXPECT_EQ(process->last_error.get()->key(), "agent.startup.alreadyRunning");
}

TEST_F(ShellRuntime, AnOverlongLineWithoutLineFeedStaysBounded) {
  // 1 MiB without a line feed, then a short line: the tail holds only the short one.
  auto process = start("head -c 1048576 /dev/zero | tr '\\0' x >&2; printf '\\nlast\\n' >&2; exec cat");
  // The line feed that opens the printf text ends the overlong line, which is dropped for its
  // size. The final `exec cat` keeps the child alive until the stop below ends its input.
  wait_until([&] { return process->stderr_tail.get().lines.size() == 1; });
  EXPECT_EQ(lines_of(process->stderr_tail.get()), std::vector<std::string>{"last"});
  ASSERT_TRUE(stop_runtime_process(*process).has_value());
}

TEST_F(ShellRuntime, AStopThatTheRuntimeHonoursEndsWithItsInput) {
  auto process = start("exec cat");
  ASSERT_TRUE(stop_runtime_process(*process).has_value());
  EXPECT_EQ(process->phase.get(), InstancePhase::stopped);
  EXPECT_FALSE(process->child_slot.with([](auto& slot) { return slot.has_value(); }));
  // The slot is empty by now, so this second stop finds no child; callers may repeat a stop
  // without checking first.
  EXPECT_TRUE(stop_runtime_process(*process).has_value()) << "nothing to stop is a success";
}

TEST_F(ShellRuntime, AStubbornRuntimeIsKilledAfterTheGraceAndShowsStoppingMeanwhile) {
  // sleep never reads its input, so ending the input has no effect and the 300 ms grace runs out.
  // Through exec it takes over the shell's own pid, so the kill reaches sleep itself.
  auto process = start("exec sleep 60 < /dev/null");
  auto stopped = stop_runtime(*process);
  ASSERT_TRUE(stopped.has_value());
  // A child killed by a stop still ends as stopped, not as error.
  EXPECT_EQ(stopped->phase, InstancePhase::stopped);
  EXPECT_FALSE(process->child_slot.with([](auto& slot) { return slot.has_value(); }));

  // Meanwhile: a runtime held by the test after the end of its input, under a grace that does not
  // run out while the test looks.
  const fs::path told = temp_ / "input-ended", release = temp_ / "release";
  auto held = start(held_until(told, release), true, 500ms, std::chrono::hours(1));
  // The stop blocks until the runtime has ended, so it needs its own thread for the test to look
  // at the phase meanwhile.
  std::jthread stopping([&] { (void)stop_runtime(*held); });
  wait_until([&] { return fs::exists(told); });
  EXPECT_EQ(poll_runtime_status(*held).phase, InstancePhase::stopping);
  std::ofstream(release).put('x');
  stopping.join();
  EXPECT_EQ(held->phase.get(), InstancePhase::stopped);
}

TEST_F(ShellRuntime, AReplacedChildsWatcherEndsWithoutTouchingThePhase) {
  auto process = start("exec sleep 60 < /dev/null");
  // A restart put another child in the slot, one that fails at once: a watcher that took any
  // child's end for its own would record it.
  auto first = process->child_slot.with([](std::optional<RuntimeChild>& slot) { return std::exchange(slot, std::nullopt); });
  auto second = platform::spawn_process({"/bin/sh", {"-c", "exit 3"}, {}, {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(second.has_value());
  // Waiting here makes sure the second child has already failed when it enters the slot, so a
  // watcher that mistook it for its own would see the failure at its next look.
  ASSERT_TRUE(second->wait().has_value());
  process->child_slot.with([&](std::optional<RuntimeChild>& slot) { place_child(*process, slot, std::move(*second)); });
  first.reset();  // the old child is killed and reaped
  // The first child's watcher and reader hold the runtime while they run.
  wait_until([&] { return process.use_count() == 1; });
  // Still running although the child in the slot has exited with 3: no watcher was started for
  // that one, and the first child's watcher must leave it alone.
  EXPECT_EQ(process->phase.get(), InstancePhase::running);
  EXPECT_TRUE(process->child_slot.with([](auto& slot) { return slot.has_value(); }));
}

TEST_F(ShellRuntime, TheWaitForTheLastErrorOutputHoldsNoLock) {
  DiagnosticCapture capture;
  // The child fails, while a process it left behind keeps its error output open.
  auto holder_file = temp_ / "holder";
  auto process = start("echo 'java.lang.OutOfMemoryError' >&2; sleep 600 & echo $! > '" + holder_file.native() +
                           "'; exit 1",
                       /*watch=*/true, /*stderr_drain=*/20s);
  wait_until([&] { return !process->child_slot.with([](auto& slot) { return slot.has_value(); }); });
  // The watcher took the child out and waits for the output without the slot: a status read goes
  // on meanwhile, and the end is not recorded yet.
  EXPECT_EQ(poll_runtime_status(*process).phase, InstancePhase::running);
  // The script writes this file before it exits, so the pid is there once the slot is empty.
  pid_t holder = std::stoi(paths::read_whole_file(holder_file).value());
  ::kill(holder, SIGKILL);
  // Killing the holder closes the last open end of the error output. The 20 s drain limit is
  // longer than the roughly 10 s wait here, so the end of the output, not the limit, must bring
  // the error.
  wait_until([&] { return process->phase.get() == InstancePhase::error; });
  EXPECT_EQ(process->last_error.get()->key(), "agent.startup.lowMemory");
  EXPECT_EQ(capture.text(),
            "[Vandrelix] Runtime instance VX-1 on port 63181 exited during startup: exit code: 1\n"
            "[Vandrelix] captured Runtime stderr:\njava.lang.OutOfMemoryError\n");
}

TEST_F(ShellRuntime, AStopDuringTheWaitForTheErrorOutputKeepsItsPhase) {
  auto holder_file = temp_ / "holder";
  auto process = start("sleep 600 & echo $! > '" + holder_file.native() + "'; exit 1", /*watch=*/true,
                       /*stderr_drain=*/20s);
  wait_until([&] { return !process->child_slot.with([](auto& slot) { return slot.has_value(); }); });
  // The watcher has already taken the child out, so the stop finds an empty slot, succeeds and
  // leaves the phase stopped while the watcher is still waiting.
  ASSERT_TRUE(stop_runtime_process(*process).has_value());
  ::kill(std::stoi(paths::read_whole_file(holder_file).value()), SIGKILL);
  // A count of one means the watcher and reader have let go, so nothing can change the phase after
  // this point and the check below sees its final value.
  wait_until([&] { return process.use_count() == 1; });
  EXPECT_EQ(process->phase.get(), InstancePhase::stopped);
  EXPECT_EQ(process->last_error.get()->key(), "agent.startup.failed") << "the child did fail before the stop";
}

class ManagerStops : public ShellRuntime {
 protected:
  // Builds instances VX-1 to VX-count on ports from 63181 up, each wishing to run at first, so a
  // test can tell whether a stop cleared that wish or kept it.
  std::shared_ptr<RuntimeInstanceManager> manager(std::size_t count, std::chrono::milliseconds stop_grace = 400ms) {
    RuntimeInstanceRegistry registry;
    for (std::size_t i = 1; i <= count; ++i) {
      std::string id = "VX-" + std::to_string(i);
      registry.instances.push_back({id, id, static_cast<std::uint16_t>(63180 + i), instances::instance_data_dir(temp_.path(), id),
                                    instances::instance_cache_dir(temp_.path(), id), temp_ / "files" / id, true});
    }
    support::Timings timings;
    timings.runtime.stop_grace = stop_grace;
    timings.runtime.exit_watch = 20ms;
    return std::make_shared<RuntimeInstanceManager>(temp_.path(), temp_ / "runtime", std::string(48, 't'), registry,
                                                    support::Environment{}, PortRange{}, timings);
  }

  // Puts a script in the slot of the process that the manager keeps for this id. Unlike start(),
  // it attaches no stderr reader and no watcher, so the phase changes only through the stops under
  // test. The id must be registered, or value() throws.
  void give_child(RuntimeInstanceManager& m, const std::string& id, const std::string& script) {
    auto process = m.get_or_create_runtime(m.registry().find_registration(id).value()).value();
    auto child = platform::spawn_process({"/bin/sh", {"-c", script}, {}, {"PATH=/usr/bin:/bin"}});
    process->child_slot.with([&](std::optional<RuntimeChild>& slot) { place_child(*process, slot, std::move(*child)); });
    process->phase.set(InstancePhase::running);
  }
};

TEST_F(ManagerStops, StopInstanceClearsTheWishToRun) {
  auto m = manager(2);
  // VX-2 is registered but was never given a process; stopping it still succeeds and clears its
  // wish.
  auto never_started = stop_instance(*m, "VX-2");
  ASSERT_TRUE(never_started.has_value());
  EXPECT_EQ(never_started->phase, InstancePhase::stopped);
  EXPECT_FALSE(m->registry().find_registration("VX-2")->desired_running);

  give_child(*m, "VX-1", "exec cat");
  auto stopped = stop_instance(*m, "VX-1");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->desired_running);
  // Loads the registry again from the directory, so the cleared wish must have been stored and not
  // just changed in memory.
  EXPECT_FALSE(instances::load_registry(temp_.path()).value().instances[0].desired_running);
  EXPECT_EQ(stop_instance(*m, "VX-9").error(), support::instance_not_found("VX-9"));
}

TEST_F(ManagerStops, StopAllStopsStubbornRuntimesAtTheSameTimeAndKeepsTheirWish) {
  // Three runtimes that each hold on until the test lets them go: stops made one after another
  // would never have all three under way at once.
  auto m = manager(4, std::chrono::hours(1));
  const fs::path release = temp_ / "release";
  auto told = [&](const std::string& id) { return temp_ / (id + "-input-ended"); };
  // With a grace of one hour, none of these three can be killed while the test looks; they end
  // only through the release file.
  for (auto id : {"VX-1", "VX-2", "VX-3"}) give_child(*m, id, held_until(told(id), release));
  give_child(*m, "VX-4", "exec cat");
  DiagnosticCapture capture;
  std::jthread stopping([&] { stop_all_instances(*m); });
  auto all_told = [&] {
    return fs::exists(told("VX-1")) && fs::exists(told("VX-2")) && fs::exists(told("VX-3"));
  };
  // Allows up to about 60 seconds. The check after it is not fatal, so even a failed test goes on
  // to write the release file; otherwise the thread's join would sit waiting for runtimes held by
  // the script.
  for (int i = 0; i < 6000 && !all_told(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(all_told()) << "the stops run one after another instead of overlapping";
  for (auto id : {"VX-1", "VX-2", "VX-3"}) {
    EXPECT_EQ(m->find_runtime(id)->phase.get(), InstancePhase::stopping) << id;
  }
  std::ofstream(release).put('x');
  stopping.join();
  for (auto id : {"VX-1", "VX-2", "VX-3", "VX-4"}) {
    EXPECT_EQ(m->find_runtime(id)->phase.get(), InstancePhase::stopped) << id;
    // Stopping all keeps the wish to run, whereas stop_instance clears it.
    EXPECT_TRUE(m->registry().find_registration(id)->desired_running) << id;
  }
  EXPECT_EQ(capture.text(), "");
}

// The instance is registered but has no process, so there is nothing to wait for and nothing to
// log.
TEST_F(ManagerStops, StopAllWithNothingStartedReturnsAtOnce) {
  auto m = manager(1);
  DiagnosticCapture capture;
  stop_all_instances(*m);
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace vandrelix::manager
