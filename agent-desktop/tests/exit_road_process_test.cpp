// The exit road with real runtimes (the fake runtime): "quit" ends the program only after every
// running instance has ended, the stops run side by side, and a second "quit" ends it at once.
#include "desktop/exit_road.hpp"

#include "desktop/desktop_state.hpp"
#include "desktop/tasks.hpp"
#include "fake_runtime_registry.hpp"
#include "manager/startup_sequence.hpp"
#include "manager/supervision.hpp"
#include "shell/fake_shell.hpp"
#include "support/fake_runtime_instances.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vandrelix::desktop {
namespace {

namespace fs = std::filesystem;
namespace fake = fake_runtime;
using namespace std::chrono_literals;

class ExitRoadWithRuntimes : public ::testing::Test {
 protected:
  // Two instances VX-1 and VX-2 over the fake runtime, started; `stubborn` ones outlive the end
  // of their standard input and must be killed after the grace.
  void start_two(bool stubborn, std::chrono::milliseconds grace) {
    fake::install_native_runtime(data() / "runtime");
    auto timings = testing::fast_runtime_timings();
    timings.runtime.stop_grace = grace;
    std::string token(48, 'q');
    support::Environment env({{"PATH", "/usr/bin:/bin"}, {"HOME", (temp_ / "home").native()}});
    auto instances = std::make_shared<manager::RuntimeInstanceManager>(
        data(), data() / "runtime", token, fake::instance_registry(data(), temp_ / "files", 2), env,
        instances::PortRange{1, 65535}, timings);
    auto network = std::shared_ptr<network::NetworkManager>(
        network::create_network_manager(data(), data() / "runtime", token, {.protection_key_file = temp_ / "key"})
            .value());
    for (auto id : {"VX-1", "VX-2"}) {
      if (stubborn) fake::write_script(data() / id, {{"ignore_stdin_eof", true}});
      ASSERT_TRUE(manager::start_instance(*instances, id, *network)) << id;
    }
    state_ = std::make_shared<DesktopState>(network, std::make_shared<instances::PreferencesStore>(data()), instances);
    shell_.manage(state_);
    shell_.manage(std::make_shared<ExitRoad>());
    shell_.manage(tasks_);
  }

  // The exit task may outlive the loop; it ends before the shell goes.
  void TearDown() override {
    shell_.manage(std::shared_ptr<TaskRunner>());
    tasks_.reset();
  }

  fs::path data() const { return temp_ / "data"; }
  manager::InstancePhase phase(const char* id) const { return state_->instance_manager->instance_phase(id); }
  std::int64_t stdin_end_ns(const char* id) const {
    auto records = fake::records_of(data() / id, "stdin_eof");
    return records.empty() ? -1 : records.front()["steady_ns"].get<std::int64_t>();
  }

  ::vandrelix::testing::TempDir temp_;
  std::shared_ptr<TaskRunner> tasks_ = std::make_shared<TaskRunner>();
  shell::FakeShell shell_{{}, {}};
  std::shared_ptr<DesktopState> state_;
};

TEST_F(ExitRoadWithRuntimes, QuitEndsOnlyAfterEveryInstanceHasEnded) {
  start_two(false, 10s);
  shell_.request_exit(0);
  EXPECT_EQ(shell_.run(on_run_event), 0);
  for (auto id : {"VX-1", "VX-2"}) {
    EXPECT_EQ(phase(id), manager::InstancePhase::stopped) << id;
    EXPECT_NE(stdin_end_ns(id), -1) << id;
  }
}

// Killed after the grace, side by side: one after the other, the second stop would begin only
// after the first one's grace.
TEST_F(ExitRoadWithRuntimes, StubbornInstancesAreKilledTogetherAfterTheGrace) {
  const auto grace = 2s;
  start_two(true, grace);
  shell_.request_exit(0);
  EXPECT_EQ(shell_.run(on_run_event), 0);
  for (auto id : {"VX-1", "VX-2"}) EXPECT_EQ(phase(id), manager::InstancePhase::stopped) << id;
  auto apart = std::chrono::nanoseconds(std::abs(stdin_end_ns("VX-1") - stdin_end_ns("VX-2")));
  EXPECT_LT(apart, grace);
}

TEST_F(ExitRoadWithRuntimes, ASecondQuitDuringTheStopEndsAtOnce) {
  start_two(true, 3s);
  shell_.request_exit(0);
  // The second "quit" comes once the stop has begun.
  shell_.post([&] {
    while (stdin_end_ns("VX-1") == -1 || stdin_end_ns("VX-2") == -1) std::this_thread::sleep_for(10ms);
    shell_.request_exit(0);
  });
  // The first "quit" is held for the stop, the second passes.
  std::vector<bool> held;
  EXPECT_EQ(shell_.run([&](shell::Shell& shell, shell::RunEvent& event) {
    on_run_event(shell, event);
    if (event.kind() == shell::RunEvent::Kind::exit_requested) held.push_back(event.exit_prevented());
  }),
            0);
  EXPECT_EQ(held, (std::vector<bool>{true, false}));
  EXPECT_FALSE(tasks_->idle()) << "the loop ended while the instances were still being stopped";
}

}  // namespace
}  // namespace vandrelix::desktop
