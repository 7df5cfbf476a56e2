// Starting a runtime with the fake runtime as the real child: what the child is handed, what a
// start refuses, what a start leaves behind when it fails, and how each end of a child is told.
#include "manager/runtime_start.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fake_runtime_fixture.hpp"
#include "manager/launch_contract.hpp"
#include "manager/supervision.hpp"
#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::manager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::DiagnosticCapture;
namespace fake = vandrelix::fake_runtime;

// These 48 characters satisfy the start's minimum of 32; BindingRefusalIsAnOperationFailure
// replaces them with a shorter token.
const std::string token = "tok0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHI";

class RuntimeStart : public ::testing::Test {
 protected:
  // PATH is set to a fixed value so that a test can compare the child's PATH in full. The program
  // folder is made empty, so no runtime lies beside the program until a test installs one there.
  void SetUp() override {
    location_.program_dir = temp_ / "program";
    location_.environment.set("PATH", "/usr/bin:/bin");
    location_.current_dir = temp_.path();
    fs::create_directories(location_.program_dir);
  }
  // Stops every process the fixture made, including those whose start failed or that the test
  // already stopped. The result is dropped because the test's own checks are over by then.
  void TearDown() override {
    for (auto& process : made_) (void)stop_runtime(*process);
  }

  fs::path data_dir() const { return temp_ / "data"; }
  fs::path runtime_dir() const { return data_dir() / "runtime"; }

  // Only names the folders and makes none of them, so a test can tell from the disk how far a
  // start got before it was refused.
  RuntimeLaunchSpec spec_for(const std::string& id) const {
    RuntimeLaunchSpec spec;
    spec.instance_id = id;
    spec.data_dir = data_dir() / id;
    spec.cache_dir = spec.data_dir / "cache";
    spec.files_dir = temp_ / "files" / id;
    spec.host_files_dir = spec.files_dir;
    spec.port = fake::free_loopback_port();
    spec.runtime_assets_dir = runtime_dir() / "current" / "runtime-assets";
    spec.access_token = token;
    return spec;
  }

  std::shared_ptr<RuntimeProcess> process(const std::string& id = "VX-1", RuntimeLaunchSpec spec = {},
                                          std::chrono::milliseconds exit_watch = 50ms,
                                          std::chrono::milliseconds stderr_drain = 500ms) {
    support::Timings timings;
    timings.runtime.exit_watch = exit_watch;
    timings.runtime.stderr_drain = stderr_drain;
    timings.runtime.stop_grace = 20s;
    if (spec.instance_id.empty()) spec = spec_for(id);
    auto made = new_runtime_process(data_dir(), runtime_dir(), std::move(spec), timings, location_);
    made_.push_back(made);
    return made;
  }

  // The slot is looked at only inside `with`, and a plain bool comes out, so no reference to the
  // child outlives the call.
  static bool has_child(RuntimeProcess& process) {
    return process.child_slot.with([](std::optional<RuntimeChild>& slot) { return slot.has_value(); });
  }
  // Gives -1 for an empty slot, which equals no real child's pid, so a comparison with a recorded
  // pid fails instead of matching by chance.
  static pid_t child_pid(RuntimeProcess& process) {
    return process.child_slot.with([](std::optional<RuntimeChild>& slot) { return slot ? slot->process.pid() : -1; });
  }
  // Copies the lines out inside `with`, so the caller compares a fixed list while the child may
  // still be writing.
  static std::vector<std::string> tail_lines(RuntimeProcess& process) {
    return process.stderr_tail.with(
        [](StderrTail& tail) { return std::vector<std::string>(tail.lines.begin(), tail.lines.end()); });
  }
  // Asks up to 3000 times with 10 ms between, about 30 s, then asks once more for the verdict. The
  // condition must therefore stay true once it is true. A timeout is a fatal failure, but it
  // returns only from this helper and the calling test goes on.
  static void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done());
  }
  // Builds the whole expected line, newline included. Comparing it with all the captured text also
  // shows that nothing else was printed.
  static std::string start_line(const std::string& id, const RuntimeError& error) {
    return "[Vandrelix] unable to start Runtime instance " + id + ": " + describe_runtime_error(error) + "\n";
  }

  // Declared first and so destroyed last: the folder is still there while the processes in made_
  // are released.
  testing::TempDir temp_;
  RuntimeLocation location_;
  // Holds each process until TearDown has stopped it, even where the test's own pointer went out
  // of scope earlier, as in the tests that loop over cases.
  std::vector<std::shared_ptr<RuntimeProcess>> made_;
};

// Follows one start from both sides: first what the child recorded about its arguments, folder,
// environment and input, then what the manager reports, and last how the child ends.
TEST_F(RuntimeStart, InstalledRuntimeGetsTheContractAndItsKeyAndKeepsItsInputOpen) {
  fake::install_native_runtime(runtime_dir());
  // The version that the status check further down expects comes from this file.
  std::ofstream(runtime_dir() / "installation.json") << R"({"version":"3.1.0"})";
  auto p = process();
  const auto& spec = p->launch_spec;

  ASSERT_TRUE(spawn_runtime_process(p).has_value());
  // Checked before any record of the child is waited for: the phase is running as soon as the
  // start returns, whether or not the program has got going yet.
  EXPECT_EQ(p->phase.get(), InstancePhase::running);
  EXPECT_EQ(p->last_error.get(), std::nullopt);

  auto start = fake::wait_for_records(spec.data_dir, "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["argv"], json::array({core_exe_path(runtime_dir()).native()}));
  // canonical resolves links, so the comparison holds even where "current" or the temporary folder
  // is reached through one.
  EXPECT_EQ(start[0]["cwd"], fs::canonical(runtime_dir() / "current").native());
  EXPECT_EQ(start[0]["pid"], child_pid(*p));
  fs::path binding = spec.data_dir / ".vandrelix-agent-binding.json";
  // The expected environment is built with the same functions from the same location and spec,
  // then compared as a whole, so a variable that leaked in from the test's own environment would
  // fail the test.
  auto command = build_runtime_command(location_, runtime_dir());
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(start[0]["env"], json(build_runtime_environment(location_, runtime_dir(), spec, *command, binding)));

  auto key = fake::wait_for_records(spec.data_dir, "key_line");
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0]["line"], std::string(bundle_key_line().view()));
  EXPECT_TRUE(key[0]["valid"].get<bool>());
  auto bound = fake::records_of(spec.data_dir, "binding");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_TRUE(bound[0]["ok"].get<bool>());
  // The binding file is readable and writable by its owner alone, as the child itself saw it; the
  // data folder gets the matching 0700 below.
  EXPECT_EQ(bound[0]["mode"], 0600);
  struct stat info {};
  ASSERT_EQ(::stat(spec.data_dir.c_str(), &info), 0);
  // The mask drops the file type bits, which st_mode carries beside the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto status = poll_runtime_status(*p);
  EXPECT_EQ(status.phase, InstancePhase::running);
  EXPECT_EQ(status.pid, static_cast<std::uint32_t>(child_pid(*p)));
  EXPECT_EQ(status.runtime_program, core_exe_path(runtime_dir()));
  EXPECT_TRUE(status.runtime_installed);
  EXPECT_EQ(status.installed_version, "3.1.0");

  // The input stayed open after the key: the child still runs, and its end comes with the stop.
  EXPECT_TRUE(fake::records_of(spec.data_dir, "stdin_eof").empty());
  // After the stop the records are read at once with records_of, without waiting, because the
  // child has ended by the time stop_runtime returns.
  ASSERT_TRUE(stop_runtime(*p).has_value());
  EXPECT_EQ(fake::records_of(spec.data_dir, "stdin_eof").size(), 1u);
  EXPECT_TRUE(fake::records_of(spec.data_dir, "stdin").empty()) << "nothing but the key line was written";
  EXPECT_EQ(fake::records_of(spec.data_dir, "exit").at(0)["code"], 0);
}

// Nothing is waited for between start and stop, so the input may close before the child has read
// its key line. It must still end by itself with code 0; a killed child would leave no "exit"
// record.
TEST_F(RuntimeStart, InputClosedRightAfterTheStartEndsTheRuntime) {
  fake::install_native_runtime(runtime_dir());
  auto p = process();
  ASSERT_TRUE(spawn_runtime_process(p).has_value());
  ASSERT_TRUE(stop_runtime(*p).has_value());
  auto exits = fake::records_of(p->launch_spec.data_dir, "exit");
  ASSERT_EQ(exits.size(), 1u) << "the runtime was killed instead of ending by itself";
  EXPECT_EQ(exits[0]["code"], 0);
}

// Runs the same checks over three other places a runtime can come from: a Java runtime under
// "current", a runtime beside the program, and a developer's project. Each case installs its
// runtime, starts it and is cleared away before the next.
TEST_F(RuntimeStart, EveryOtherWayStartsWithItsOwnCommandAndFolder) {
  struct Case {
    std::string id;
    std::function<void(RuntimeLocation&, const fs::path& runtime)> install;
    std::function<std::vector<std::string>(const fs::path& runtime)> argv;
    std::function<fs::path(const fs::path& runtime)> cwd;
    // False only for the developer's project. It also decides the echo check, since the way that
    // gets no key line is the one whose error output is repeated.
    bool key_line;
  };
  // Stands for the developer's project; the pom.xml makes it look like a Maven one, and it is also
  // the folder the child must run in.
  const fs::path project = temp_ / "project";
  fs::create_directories(project);
  std::ofstream(project / "pom.xml") << "<project/>";
  fs::path beside = location_.program_dir / "runtime" / "vandrelix-core";
  const std::vector<Case> cases = {
      {"VX-java",
       [](RuntimeLocation&, const fs::path& runtime) { fake::install_java_runtime(runtime); },
       [](const fs::path& runtime) {
         return std::vector<std::string>{
             java_exe_path(runtime).native(), "-XX:+UseG1GC", "-XX:InitialRAMPercentage=10.0",
             "-XX:MaxRAMPercentage=60.0", "-XX:MaxGCPauseMillis=200", "-XX:+ParallelRefProcEnabled",
             "-XX:+UseStringDeduplication", "-XX:+ExitOnOutOfMemoryError", "-Djava.awt.headless=true",
             "-Dfile.encoding=UTF-8", "-Dsun.jnu.encoding=UTF-8", "--enable-native-access=ALL-UNNAMED", "-jar",
             runtime_jar_path(runtime).native()};
       },
       [](const fs::path& runtime) { return runtime / "current"; }, true},
      {"VX-beside",
       [&](RuntimeLocation& location, const fs::path&) {
         fake::install_beside_program(location.program_dir);
         // This folder is what the PATH check below expects at the front for this case.
         fs::create_directories(beside / "runtime" / "bin");
       },
       [&](const fs::path&) { return std::vector<std::string>{(beside / "vandrelix-core.exe").native()}; },
       [&](const fs::path&) { return beside; }, true},
      {"VX-dev",
       [&](RuntimeLocation& location, const fs::path&) {
         location.environment.set("ZA_RN_RUNTIME_DEV_PROJECT", project.native());
         // The fake runtime takes the place of the Maven command, so it records the Maven
         // arguments it was started with.
         location.environment.set("ZA_RN_MAVEN_COMMAND", fake::program().native());
       },
       [](const fs::path&) {
         return std::vector<std::string>{fake::program().native(), "-q", "-B", "-DskipTests", "-Dexec.mainClass=b.App",
                                         "-Dexec.cleanupDaemonThreads=false", "-Dexec.classpathScope=test", "compile",
                                         "exec:java"};
       },
       [&](const fs::path&) { return project; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The install step may change location_, as the developer case does with two variables. The
    // process is built from the changed location, and the saved one is put back so that the change
    // reaches no other case.
    RuntimeLocation base = location_;
    c.install(location_, runtime_dir());
    auto p = process(c.id);
    location_ = base;
    const auto& spec = p->launch_spec;
    // Written before the start, so the script is already there when the child comes up. The id in
    // the line ties the output to its case.
    fake::write_script(spec.data_dir, {{"stderr", c.id + " says hello\n"}});

    DiagnosticCapture capture;
    ASSERT_TRUE(spawn_runtime_process(p).has_value());
    auto start = fake::wait_for_records(spec.data_dir, "start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["argv"], json(c.argv(runtime_dir())));
    EXPECT_EQ(start[0]["cwd"], fs::canonical(c.cwd(runtime_dir())).native());
    std::vector<std::string> env = start[0]["env"];
    auto path = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); });
    ASSERT_NE(path, env.end());
    // The runtime's own folder goes in front of the given PATH: for VX-beside it is
    // <beside>/runtime/bin:/usr/bin:/bin, and for the other two /usr/bin:/bin unchanged.
    EXPECT_EQ(*path, c.id == "VX-beside" ? "PATH=" + (beside / "runtime" / "bin").native() + ":/usr/bin:/bin"
                                         : "PATH=/usr/bin:/bin");
    if (c.key_line) {
      EXPECT_EQ(fake::wait_for_records(spec.data_dir, "key_line").size(), 1u);
    }

    // Only a developer's runtime has its error output echoed to ours.
    wait_until([&] { return !tail_lines(*p).empty(); });
    EXPECT_EQ(tail_lines(*p), std::vector<std::string>{c.id + " says hello"});
    ASSERT_TRUE(stop_runtime(*p).has_value());
    // Both sides are bools: the line must be found in our output when there is no key line, and
    // must be absent otherwise.
    EXPECT_EQ(capture.text().find(c.id + " says hello") != std::string::npos, !c.key_line) << capture.text();
    EXPECT_EQ(fake::records_of(spec.data_dir, "stdin_eof").size(), 1u);
    if (!c.key_line) {
      EXPECT_TRUE(fake::records_of(spec.data_dir, "key_line").empty());
      EXPECT_TRUE(fake::records_of(spec.data_dir, "stdin").empty()) << "no key line in developer mode";
    }
    // All cases share these two folders, so an install left behind could be found by the next case
    // in place of its own.
    fs::remove_all(runtime_dir() / "current");
    fs::remove_all(location_.program_dir / "runtime");
  }
}

// The test listens on the very port the spec names, so the start has to notice it before making
// folders or a child.
TEST_F(RuntimeStart, PortInUseStartsNothing) {
  fake::install_native_runtime(runtime_dir());
  auto p = process();
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port comes from the finished spec and goes into the address in network byte order.
  address.sin_port = htons(p->launch_spec.port);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  DiagnosticCapture capture;
  // The listener must be open throughout this call. It is closed straight after, ahead of the
  // checks, so a failing ASSERT cannot return with it still open.
  auto started = spawn_runtime_process(p);
  ::close(listener);
  ASSERT_FALSE(started.has_value());
  ASSERT_TRUE(std::holds_alternative<RuntimeMessage>(started.error()));
  EXPECT_EQ(map_runtime_error(started.error()).key(), "agent.startup.alreadyRunning");
  EXPECT_EQ(capture.text(), start_line("VX-1", started.error())) << "the start line only";
  EXPECT_EQ(p->phase.get(), InstancePhase::error);
  EXPECT_EQ(p->last_error.get()->key(), "agent.startup.alreadyRunning");
  // The refusal is also visible through a status poll, which must not wipe the stored error.
  EXPECT_EQ(poll_runtime_status(*p).last_error->key(), "agent.startup.alreadyRunning");
  EXPECT_FALSE(has_child(*p));
  EXPECT_FALSE(fs::exists(p->launch_spec.data_dir)) << "refused before anything was made";
}

// Folders and binding file are written before the program is looked for, so they remain after this
// refusal. The same process object is then started again, which shows that a failed start does not
// block a later one.
TEST_F(RuntimeStart, NothingInstalledLeavesFoldersAndBindingAndTheNextStartClearsTheError) {
  auto p = process();
  const auto& spec = p->launch_spec;
  DiagnosticCapture capture;
  auto started = spawn_runtime_process(p);
  ASSERT_FALSE(started.has_value());
  auto* missing = std::get_if<RuntimeNotInstalled>(&started.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->path, runtime_dir() / "current");
  // The text is spelled out here instead of taken from start_line, which pins the wording that
  // start_line would only repeat.
  EXPECT_EQ(capture.text(), "[Vandrelix] unable to start Runtime instance VX-1: Vandrelix Runtime is not installed: " +
                                (runtime_dir() / "current").native() + "\n");
  EXPECT_EQ(p->phase.get(), InstancePhase::error);
  EXPECT_EQ(p->last_error.get()->key(), "agent.runtime.notInstalled");
  for (const auto& dir : {spec.data_dir, spec.cache_dir, spec.files_dir}) EXPECT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_TRUE(fs::is_regular_file(spec.data_dir / ".vandrelix-agent-binding.json"));

  fake::install_native_runtime(runtime_dir());
  ASSERT_TRUE(spawn_runtime_process(p).has_value());
  EXPECT_EQ(p->phase.get(), InstancePhase::running);
  // A start that succeeds removes the error the failed one stored.
  EXPECT_EQ(p->last_error.get(), std::nullopt);
}

// The program file exists in each case, so the start gets as far as running it, and the system's
// error decides which message the user gets.
TEST_F(RuntimeStart, ProgramThatCannotBeStartedMapsByItsError) {
  struct Case {
    std::string content;
    fs::perms perms;
    const char* key;
  };
  // A script whose interpreter is missing fails with ENOENT although the script itself is there. A
  // file with no execute bit gives EACCES, even for root. 64 bytes of 0x01 match no program format
  // and give ENOEXEC.
  const Case cases[] = {
      {"#!/nonexistent/interpreter\n", fs::perms::owner_all, "agent.startup.filesBroken"},  // not found
      {"#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write, "agent.startup.folderInaccessible"},
      {std::string(64, '\x01'), fs::perms::owner_all, "agent.operation.failed"},  // not a program
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path exe = core_exe_path(runtime_dir());
    fs::create_directories(exe.parent_path());
    // The same file is rewritten for each case, which works because every case's permissions leave
    // the owner's write bit set.
    std::ofstream(exe, std::ios::trunc | std::ios::binary) << c.content;
    fs::permissions(exe, c.perms);
    // A new id per case, VX-1 to VX-3, gives each start its own folders and its own name in the
    // expected line.
    std::string id = "VX-" + std::to_string(++n);
    auto p = process(id);
    DiagnosticCapture capture;
    auto started = spawn_runtime_process(p);
    ASSERT_FALSE(started.has_value()) << c.key;
    ASSERT_TRUE(std::holds_alternative<RuntimeIo>(started.error()));
    EXPECT_EQ(map_runtime_error(started.error()).key(), c.key);
    EXPECT_EQ(p->last_error.get()->key(), c.key);
    EXPECT_EQ(p->phase.get(), InstancePhase::error);
    EXPECT_FALSE(has_child(*p));
    EXPECT_EQ(capture.text(), start_line(id, started.error()));
  }
}

// The checks at the end show the order of a start: data folder, cache folder, files folder,
// binding file. The refusal comes at the third step, so the first two exist and the binding does
// not.
TEST_F(RuntimeStart, LinkedFilesFolderIsRefusedAfterTheFoldersBeforeIt) {
  fake::install_native_runtime(runtime_dir());
  auto spec = spec_for("VX-1");
  fs::create_directories(temp_ / "elsewhere");
  fs::create_directories(spec.files_dir.parent_path());
  // The link leads to a real, usable folder, so it is refused for being a link and not for being
  // broken.
  fs::create_directory_symlink(temp_ / "elsewhere", spec.files_dir);
  auto p = process("VX-1", spec);

  DiagnosticCapture capture;
  auto started = spawn_runtime_process(p);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(describe_runtime_error(started.error()),
            "local Runtime operation failed: Runtime directory cannot be a symbolic link: " + spec.files_dir.native());
  EXPECT_EQ(map_runtime_error(started.error()).key(), "agent.operation.failed");
  EXPECT_EQ(capture.text(), start_line("VX-1", started.error()));
  EXPECT_TRUE(fs::is_directory(spec.data_dir));
  EXPECT_TRUE(fs::is_directory(spec.cache_dir));
  EXPECT_FALSE(fs::exists(spec.data_dir / ".vandrelix-agent-binding.json"));
  // Nothing was written through the link before it was refused.
  EXPECT_TRUE(fs::is_empty(temp_ / "elsewhere"));
}

TEST_F(RuntimeStart, BindingRefusalIsAnOperationFailure) {
  fake::install_native_runtime(runtime_dir());
  auto spec = spec_for("VX-1");
  // One character short of the 32 required, so this tests the limit itself.
  spec.access_token = std::string(31, 't');
  auto p = process("VX-1", spec);
  DiagnosticCapture capture;
  auto started = spawn_runtime_process(p);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(describe_runtime_error(started.error()),
            "local Runtime operation failed: Runtime access token must contain at least 32 characters");
  EXPECT_EQ(p->last_error.get()->key(), "agent.operation.failed");
  EXPECT_FALSE(has_child(*p));
}

// While the child lives, a second start succeeds but only sets the phase. The test changes things
// a full start would put right, then checks which of them were touched.
TEST_F(RuntimeStart, SecondStartOfALiveChildStartsNothing) {
  fake::install_native_runtime(runtime_dir());
  auto p = process();
  const auto& spec = p->launch_spec;
  fake::write_script(spec.data_dir, {{"stderr", "first child line\n"}});
  ASSERT_TRUE(spawn_runtime_process(p).has_value());
  // The key line must have been read first, so that a second one could only turn up as a further
  // "stdin" record.
  ASSERT_EQ(fake::wait_for_records(spec.data_dir, "key_line").size(), 1u);
  wait_until([&] { return !tail_lines(*p).empty(); });
  pid_t first = child_pid(*p);
  // A start that went past the live child would write this file again; its absence afterwards
  // shows that it did not.
  fs::remove(spec.data_dir / ".vandrelix-agent-binding.json");
  // Set by hand so that the running phase checked below can only come from the second start.
  p->phase.set(InstancePhase::stopping);

  ASSERT_TRUE(spawn_runtime_process(p).has_value());
  EXPECT_EQ(p->phase.get(), InstancePhase::running);
  EXPECT_EQ(child_pid(*p), first);
  EXPECT_EQ(tail_lines(*p), std::vector<std::string>{"first child line"});
  EXPECT_FALSE(fs::exists(spec.data_dir / ".vandrelix-agent-binding.json"));

  // The stop comes before the last checks: once the child has ended, no late record can be added.
  ASSERT_TRUE(stop_runtime(*p).has_value());
  EXPECT_EQ(fake::records_of(spec.data_dir, "start").size(), 1u);
  EXPECT_TRUE(fake::records_of(spec.data_dir, "stdin").empty()) << "no second key line";
}

TEST_F(RuntimeStart, StartAfterTheChildEndedReplacesItWithoutLoggingTheEnd) {
  fake::install_native_runtime(runtime_dir());
  // No watcher check comes during this test: the start itself must find the ended child.
  auto p = process("VX-1", {}, std::chrono::hours(1));
  const auto& spec = p->launch_spec;
  fake::write_script(spec.data_dir, {{"exit", {{"after_ms", 0}, {"code", 4}, {"stderr", "old child line\n"}}}});
  DiagnosticCapture capture;
  ASSERT_TRUE(spawn_runtime_process(p).has_value());
  ASSERT_EQ(fake::wait_for_records(spec.data_dir, "exit").size(), 1u);
  wait_until([&] { return p->stderr_tail.with([](StderrTail& tail) { return tail.stream_ended; }); });
  EXPECT_EQ(tail_lines(*p), std::vector<std::string>{"old child line"});
  pid_t first = child_pid(*p);
  // Its output ends a moment before it has ended: wait for the end itself (without reaping it).
  wait_until([&] {
    siginfo_t info{};
    return ::waitid(P_PID, first, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == first;
  });

  fake::write_script(spec.data_dir, json::object());
  ASSERT_TRUE(spawn_runtime_process(p).has_value());
  EXPECT_NE(child_pid(*p), first);
  EXPECT_EQ(p->phase.get(), InstancePhase::running);
  EXPECT_EQ(p->last_error.get(), std::nullopt);
  EXPECT_TRUE(tail_lines(*p).empty());
  EXPECT_EQ(fake::wait_for_records(spec.data_dir, "key_line").size(), 1u);
  EXPECT_EQ(capture.text().find("exited"), std::string::npos) << capture.text();
}

TEST_F(RuntimeStart, ClosingOneChildsInputEndsItWhileAnotherRuns) {
  fake::install_native_runtime(runtime_dir());
  auto first = process("VX-1");
  auto second = process("VX-2");
  ASSERT_TRUE(spawn_runtime_process(first).has_value());
  ASSERT_TRUE(spawn_runtime_process(second).has_value());
  ASSERT_EQ(fake::wait_for_records(first->launch_spec.data_dir, "key_line").size(), 1u);
  ASSERT_EQ(fake::wait_for_records(second->launch_spec.data_dir, "key_line").size(), 1u);

  // Were the first child's input end inherited by the second, the first would never see its end.
  auto child =
      first->child_slot.with([](std::optional<RuntimeChild>& slot) { return std::exchange(slot, std::nullopt); });
  // The child was moved out of its slot, which is now empty. The test alone waits for it, and
  // neither the watcher nor TearDown finds a child there.
  ASSERT_TRUE(child.has_value());
  child->process.close_stdin();
  auto ended = child->process.wait_for(30s);
  ASSERT_TRUE(ended.has_value());
  // Two layers: the outer result fails if waiting itself failed, and the inner one is empty if the
  // 30 s ran out. Only then is `**ended` the exit code.
  ASSERT_TRUE(ended->has_value()) << "the first child kept running";
  EXPECT_EQ(**ended, 0);
  EXPECT_EQ(fake::records_of(first->launch_spec.data_dir, "stdin_eof").size(), 1u);

  // Follows the slot without checking it, which relies on the second start having succeeded above.
  // An empty inner value means the child has not ended.
  auto still = second->child_slot.with([](std::optional<RuntimeChild>& slot) { return slot->process.try_wait(); });
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value()) << "the second child runs on";
  EXPECT_TRUE(fake::records_of(second->launch_spec.data_dir, "stdin_eof").empty());
}

// What the manager's handler is told: each report's child, and whether a later child had started
// by the time of the report.
class EndReports {
 public:
  void attach(RuntimeProcess& p) {
    p.ended_handler = std::make_shared<LockedCell<RuntimeEndedHandler>>([this, &p](const RuntimeEnd& end) {
      bool later_started = p.children_started.get() > end.child;
      std::lock_guard lock(mutex_);
      reports_.emplace_back(end.child, later_started);
    });
  }
  std::vector<std::pair<std::uint64_t, bool>> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Reports per child.
  std::map<std::uint64_t, int> counts() const {
    std::map<std::uint64_t, int> out;
    for (auto [child, superseded] : reports()) ++out[child];
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, bool>> reports_;
};

// Waits until the child has ended, without reaping it: whoever looks next finds it ended (unless
// its watcher already did).
void wait_until_ended(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    siginfo_t info{};
    int waited = ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
    if ((waited == 0 && info.si_pid == pid) || (waited != 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "child " << pid << " did not end";
}

TEST_F(RuntimeStart, EveryEndIsReportedOnceWhoeverNoticesIt) {
  fake::install_native_runtime(runtime_dir());
  struct Case {
    std::string noticer;
    std::chrono::milliseconds exit_watch;
    std::function<void(RuntimeProcess&, const std::shared_ptr<RuntimeProcess>&)> notice;
    bool superseded;  // a later child runs once the end is noticed
  };
  auto port_taken_start = [](RuntimeProcess& p, const std::shared_ptr<RuntimeProcess>& shared) {
    // Another program took the port the moment the child freed it.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(p.launch_spec.port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    auto started = spawn_runtime_process(shared);
    ::close(listener);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(map_runtime_error(started.error()).key(), "agent.startup.alreadyRunning");
  };
  const std::vector<Case> cases = {
      {"the exit watcher", 20ms, [](RuntimeProcess&, const std::shared_ptr<RuntimeProcess>&) {}, false},
      {"a status read", std::chrono::hours(1),
       [](RuntimeProcess& p, const std::shared_ptr<RuntimeProcess>&) { (void)poll_runtime_status(p); }, false},
      // The product's exit watch is a second: a start within it finds the end first.
      {"a start that starts the next child", std::chrono::hours(1),
       [](RuntimeProcess&, const std::shared_ptr<RuntimeProcess>& shared) {
         ASSERT_TRUE(spawn_runtime_process(shared).has_value());
       },
       true},
      {"a start that finds the port taken", std::chrono::hours(1), port_taken_start, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noticer);
    auto p = process("VX-" + std::to_string(++n), {}, c.exit_watch);
    EndReports ends;
    ends.attach(*p);
    DiagnosticCapture capture;
    ASSERT_TRUE(spawn_runtime_process(p).has_value());
    ASSERT_EQ(fake::wait_for_records(p->launch_spec.data_dir, "key_line").size(), 1u);
    pid_t first = child_pid(*p);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    wait_until_ended(first);
    c.notice(*p, p);
    wait_until([&] { return !ends.reports().empty(); });
    // Whoever looks after that finds nothing more to report.
    (void)poll_runtime_status(*p);
    if (c.exit_watch < 1s) {
      // The watcher and the reader hold the runtime while they run.
      wait_until([&] { return p.use_count() == 2; });
    }
    EXPECT_EQ(ends.counts(), (std::map<std::uint64_t, int>{{1, 1}}));
    EXPECT_EQ(ends.reports().front().second, c.superseded);
    EXPECT_EQ(has_child(*p), c.superseded);
  }
}

TEST_F(RuntimeStart, AnEndReportedAfterALaterChildStartedIsSuperseded) {
  fake::install_native_runtime(runtime_dir());
  auto p = process("VX-1", {}, 20ms, /*stderr_drain=*/30s);
  EndReports ends;
  ends.attach(*p);
  DiagnosticCapture capture;
  // The first child fails while a process it left behind keeps its error output open, so its end
  // waits for that output.
  auto holder_file = temp_ / "holder";
  auto child = platform::spawn_process({"/bin/sh",
                                        {"-c", "echo 'java.lang.OutOfMemoryError' >&2; sleep 600 & echo $! > '" +
                                                   holder_file.native() + "'; exit 1"},
                                        {},
                                        {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child.has_value());
  pid_t first = child->pid();
  spawn_stderr_reader(child->take_stderr(), p, false);
  p->child_slot.with([&](std::optional<RuntimeChild>& slot) { place_child(*p, slot, std::move(*child)); });
  p->phase.set(InstancePhase::running);
  watch_runtime_exit(p, first);
  wait_until([&] { return !has_child(*p); });
  EXPECT_TRUE(ends.reports().empty()) << "the end is reported once its output is in";

  // The next child starts meanwhile; the first child's end then comes as an end of the past.
  ASSERT_TRUE(spawn_runtime_process(p).has_value());
  wait_until([&] { return !ends.reports().empty(); });
  EXPECT_EQ(ends.reports(), (std::vector<std::pair<std::uint64_t, bool>>{{1, true}}));
  EXPECT_EQ(p->phase.get(), InstancePhase::running);
  EXPECT_EQ(p->last_error.get(), std::nullopt) << "the old end recorded nothing over the new child";
  EXPECT_EQ(capture.text(), "[Vandrelix] Runtime instance VX-1 on port " + std::to_string(p->launch_spec.port) +
                                " exited during startup: exit code: 1\n")
      << "the tail is the new child's: none of it is logged as the old one's";
  ::kill(std::stoi(paths::read_whole_file(holder_file).value()), SIGKILL);

  // The second child's own end is its latest.
  ASSERT_EQ(fake::wait_for_records(p->launch_spec.data_dir, "key_line").size(), 1u);
  ASSERT_EQ(::kill(child_pid(*p), SIGKILL), 0);
  wait_until([&] { return ends.reports().size() == 2; });
  EXPECT_EQ(ends.reports().back(), (std::pair<std::uint64_t, bool>{2, false}));
  EXPECT_EQ(ends.counts(), (std::map<std::uint64_t, int>{{1, 1}, {2, 1}}));
}

}  // namespace
}  // namespace vandrelix::manager
