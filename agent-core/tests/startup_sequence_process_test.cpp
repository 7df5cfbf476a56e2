/*
 * Runs the whole start of an instance, with the fake runtime as the real child: launch, wait for
 * readiness, network setting, files folder, saved wish to run. Each test builds a registry and a
 * manager, may write a script that makes the child misbehave, and calls start_instance. The
 * results are read from three sides: the returned view, the requests the child recorded, and the
 * manager's registry.
 */
#include "manager/startup_sequence.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "fake_runtime_fixture.hpp"
#include "manager/supervision.hpp"
#include "support/diagnostics.hpp"
#include "support/fake_runtime_instances.hpp"
#include "support/scripted_runtime.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::manager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fake = vandrelix::fake_runtime;
namespace fs = std::filesystem;

const std::string token(48, 'q');

// Instances whose runtime is the fake runtime, installed as the native runtime of "current".
class StartupSequence : public ::testing::Test {
 protected:
  void SetUp() override { fake::install_native_runtime(runtime_dir()); }
  // A test that never called build has no manager, hence the check.
  void TearDown() override {
    if (manager_) stop_all_instances(*manager_);
  }

  fs::path data_dir() const { return temp_ / "data"; }
  fs::path runtime_dir() const { return data_dir() / "runtime"; }
  fs::path instance_dir(const std::string& id) const { return data_dir() / id; }

  // `count` instances VX-1..; `synced` false makes the files folder come from the runtime.
  void build(std::size_t count, support::Timings timings = testing::fast_runtime_timings(), bool synced = true) {
    // HOME points into the temporary folder, and the network manager below gets its own key file
    // there, so no user's settings are touched.
    auto registry = fake_runtime::instance_registry(data_dir(), temp_ / "files", count, synced);
    support::Environment env({{"PATH", "/usr/bin:/bin"}, {"HOME", (temp_ / "home").native()}});
    manager_ = std::make_shared<RuntimeInstanceManager>(data_dir(), runtime_dir(), token, registry, env,
                                                        PortRange{1, 65535}, timings);
    network_ = network::create_network_manager(data_dir(), runtime_dir(), token,
                                               {.protection_key_file = temp_ / "key"})
                   .value();
  }

  // Lists the actions in the order the runtime recorded them. The body is kept as text inside the
  // record, so it is parsed a second time to reach the action's name.
  std::vector<std::string> actions_received(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& r : fake::records_of(instance_dir(id), "request")) {
      if (r["path"] == "/api/actions/execute") out.push_back(json::parse(r["body"].get<std::string>())["action"]);
    }
    return out;
  }

  // Follows the lookup without a check, so the id must be a registered one.
  bool desired(const std::string& id) const { return manager_->registry().find_registration(id)->desired_running; }

  testing::TempDir temp_;
  std::shared_ptr<RuntimeInstanceManager> manager_;
  std::unique_ptr<network::NetworkManager> network_;
};

TEST_F(StartupSequence, AReadyRuntimeGetsTheNetworkSettingAndItsFilesFolder) {
  build(1);
  auto view = start_instance(*manager_, "VX-1", *network_);
  ASSERT_TRUE(view.has_value()) << view.error().text();
  EXPECT_EQ(view->phase, InstancePhase::running);
  EXPECT_TRUE(view->desired_running);
  // Loaded again from disk, which shows that the wish to run was saved and not only held in
  // memory.
  EXPECT_TRUE(instances::load_registry(data_dir(), {1, 65535}).value().instances[0].desired_running);
  EXPECT_EQ(actions_received("VX-1"), (std::vector<std::string>{"applyNetworkConfig", "setDefaultDownloadDirectory"}));

  // Started again while its child runs: no second child, the setting and folder are sent again.
  ASSERT_TRUE(start_instance(*manager_, "VX-1", *network_).has_value());
  EXPECT_EQ(fake::records_of(instance_dir("VX-1"), "start").size(), 1u);
  // Two actions from each of the two starts, all answered by the one child.
  EXPECT_EQ(actions_received("VX-1").size(), 4u);

  // A restart replaces the child.
  ASSERT_TRUE(restart_instance(*manager_, "VX-1", *network_).has_value());
  EXPECT_EQ(fake::records_of(instance_dir("VX-1"), "start").size(), 2u);
  // Two starts but one end of input: the first child was stopped and the second still runs.
  EXPECT_EQ(fake::records_of(instance_dir("VX-1"), "stdin_eof").size(), 1u);
}

// The network setting and the files folder go over one connection to a runtime that keeps it.
TEST_F(StartupSequence, TheStartsActionCallsShareOneConnection) {
  build(1);
  // Without this script the sharing could not be seen, since it depends on the runtime keeping
  // connections open.
  fake::write_script(instance_dir("VX-1"), {{"keep_connections", true}});
  auto view = start_instance(*manager_, "VX-1", *network_);
  ASSERT_TRUE(view.has_value()) << view.error().text();
  std::vector<int> action_peers;
  for (const auto& r : fake::records_of(instance_dir("VX-1"), "request")) {
    if (r["path"] == "/api/actions/execute") action_peers.push_back(r["peer_port"]);
  }
  ASSERT_EQ(action_peers.size(), 2u);
  // The port is the caller's end of the connection, so equal ports mean that the second call went
  // over the first one's connection.
  EXPECT_EQ(action_peers[0], action_peers[1]);
  EXPECT_EQ(actions_received("VX-1"), (std::vector<std::string>{"applyNetworkConfig", "setDefaultDownloadDirectory"}));
}

TEST_F(StartupSequence, AnUnsyncedFolderIsTakenFromTheRuntime) {
  build(1, testing::fast_runtime_timings(), /*synced=*/false);
  fake::write_script(instance_dir("VX-1"),
                     {{"actions",
                       {{"getRuntimeDirectoryInfo",
                         {{"body", {{"ok", true}, {"data", {{"runtimeFilesDirectory", (temp_ / "theirs").native()}}}}}}}}}});
  auto view = start_instance(*manager_, "VX-1", *network_);
  ASSERT_TRUE(view.has_value()) << view.error().text();
  // The folder is asked for, and no setDefaultDownloadDirectory is sent that would overwrite the
  // runtime's own choice.
  EXPECT_EQ(actions_received("VX-1"), (std::vector<std::string>{"applyNetworkConfig", "getRuntimeDirectoryInfo"}));
  EXPECT_EQ(view->files_dir, (temp_ / "theirs").native());
  // The folder now counts as synced, so the registry and the runtime agree on it.
  EXPECT_TRUE(manager_->registry().find_registration("VX-1")->selected_files_dir_synced);
}

TEST_F(StartupSequence, AFailedFolderPushLeavesTheStartStanding) {
  build(1);
  manager_->registry().update_registration("VX-1", [&](auto& r) { r.selected_files_dir = temp_ / "chosen"; });
  fake::write_script(instance_dir("VX-1"),
                     {{"actions", {{"setDefaultDownloadDirectory", {{"body", {{"ok", false}, {"error", "no such folder"}}}}}}}});
  support::DiagnosticCapture capture;
  auto view = start_instance(*manager_, "VX-1", *network_);
  ASSERT_TRUE(view.has_value());
  // The failure shows up as a flag in the view and a line in the output, while the start itself
  // still succeeds.
  EXPECT_TRUE(view->files_dir_unavailable);
  EXPECT_NE(capture.text().find("[Vandrelix] Unable to apply the files folder to instance VX-1: no such folder\n"),
            std::string::npos);
}

// Each case fails at a later step than the one before: the child ends during the wait, never gets
// ready, or refuses the network setting. All must leave the instance stopped and not wished to
// run.
TEST_F(StartupSequence, FailedStartsAreUndone) {
  auto slow = testing::fast_runtime_timings();
  // Keeps the never ready case short, as it has to run into this deadline.
  slow.runtime.readiness_deadline = 300ms;
  const struct {
    const char* name;
    json script;
    const char* key;
    const char* line;
  } cases[] = {
      {"exits during the wait",
       {{"exit", {{"after_ms", 0}, {"code", 1}, {"stderr", "java.lang.UnsatisfiedLinkError: zarninner"}}}},
       "agent.startup.filesBroken", "[Vandrelix] Runtime operation failed: "},
      {"never ready", {{"never_ready", true}}, "agent.startup.slow",
       "[Vandrelix] Runtime readiness check failed for instance VX-1: "
       "zarn-msg:{\"key\":\"agent.network.runtimeNotReady\"}"},
      {"refuses the network setting",
       {{"actions", {{"applyNetworkConfig", {{"status", 500}, {"body", {{"ok", false}, {"error", "proxy down"}}}}}}}},
       "agent.startup.networkNotReady", "[Vandrelix] Unable to apply network settings to instance VX-1: proxy down"},
  };
  for (const auto& c : cases) {
    // Each round needs a new registry and manager, because the data folder is deleted at the end
    // of the round before.
    build(1, slow);
    fake::write_script(instance_dir("VX-1"), c.script);
    support::DiagnosticCapture capture;
    auto view = start_instance(*manager_, "VX-1", *network_);
    ASSERT_FALSE(view.has_value()) << c.name;
    EXPECT_EQ(view.error().key(), c.key) << c.name;
    EXPECT_NE(capture.text().find(c.line), std::string::npos) << c.name << "\n" << capture.text();
    EXPECT_EQ(manager_->instance_phase("VX-1"), InstancePhase::stopped) << c.name;
    EXPECT_FALSE(desired("VX-1")) << c.name;
    // Stopped before the folders go, so no child is still using them.
    stop_all_instances(*manager_);
    fs::remove_all(data_dir());
    // The runtime folder lies inside the data folder and was deleted with it.
    fake::install_native_runtime(runtime_dir());
  }
}

TEST_F(StartupSequence, AnExitIsReportedOnlyWhenItWinsTheRaceWithReadiness) {
  // The runtime is never ready, and the test ends it once its readiness has been asked for. The
  // start then has nothing to wake it (no deadline, no status poll comes round) until a stand-in
  // answers on its port, which the test starts once the end is recorded: in every round the start
  // sees both outcomes at once, and either may win. Whichever does, the failure line goes with a
  // failed start only.
  auto timings = testing::fast_runtime_timings();
  timings.runtime.status_poll = 1h;
  timings.runtime.readiness_deadline = 1h;
  build(1, timings);
  const auto port = manager_->registry().find_registration("VX-1")->port;
  auto health_probes = [&] {
    std::size_t count = 0;
    // Adds a bool per record, so 1 for each request to /health.
    for (const auto& r : fake::records_of(instance_dir("VX-1"), "request")) count += r["path"] == "/health";
    return count;
  };
  // Bounded only so that a step that never comes fails instead of hanging the run.
  auto wait_until = [](const std::function<bool()>& done) {
    // At most 6000 rounds of 10 ms, about one minute. The answer is returned, so the caller
    // decides how a timeout counts.
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  for (int round = 0; round < 12; ++round) {
    fake::write_script(instance_dir("VX-1"), {{"never_ready", true}});
    // Records pile up over the rounds, so a new probe can only be told by comparing with the count
    // from before this start.
    const std::size_t probes_before = health_probes();
    support::DiagnosticCapture capture;
    // Read here while the other thread may be setting it, hence atomic. `view` is plain and may be
    // read only after the join.
    std::atomic<bool> returned{false};
    AgentResult<RuntimeInstanceView> view = std::unexpected(support::make_agent_error("agent.startup.failed"));
    // Declared after the values it writes to, so it is joined before they are destroyed.
    std::jthread starter([&] {
      view = start_instance(*manager_, "VX-1", *network_);
      returned = true;
    });
    EXPECT_TRUE(wait_until([&] { return health_probes() > probes_before; })) << "the start never asked for readiness";
    if (auto pid = poll_runtime_status(*manager_->find_runtime("VX-1")).pid) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return manager_->instance_phase("VX-1") == InstancePhase::error; }))
        << "the runtime's end was never recorded";
    EXPECT_FALSE(returned) << "the start ended before the runtime was ready";
    // The answer also ends the start whatever went wrong above.
    testing::ScriptedRuntime stand_in(port, R"({"ok":true})");
    EXPECT_EQ(stand_in.port(), port);
    starter.join();
    bool reported = capture.text().find("[Vandrelix] Runtime operation failed: ") != std::string::npos;
    // Either result passes, as long as the line and the failure come together.
    EXPECT_EQ(reported, !view.has_value()) << capture.text();
    // Needed after both outcomes, so that the next round starts from a stopped instance.
    ASSERT_TRUE(stop_instance(*manager_, "VX-1").has_value());
  }
}

TEST_F(StartupSequence, MissingInstanceAndMissingRuntime) {
  build(1);
  EXPECT_EQ(start_instance(*manager_, "VX-9", *network_).error(), support::instance_not_found("VX-9"));
  // Deleted after build, so the instance is registered and only its program is missing.
  fs::remove_all(runtime_dir());
  support::DiagnosticCapture capture;
  auto view = start_instance(*manager_, "VX-1", *network_);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().key(), "agent.runtime.notInstalled");
  EXPECT_FALSE(desired("VX-1")) << "a failed launch saves nothing";
}

}  // namespace
}  // namespace vandrelix::manager
