// The start-up task's parts: the installer folder's pruning and the runtime initialisation with
// its status steps.
#include "desktop/startup_task.hpp"

#include "desktop/tasks.hpp"
#include "desktop_state_fixture.hpp"
#include "shell/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <thread>

namespace vandrelix::desktop {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(PruneUpdateFolder, KeepsOnlyPlainNewerInstallersForThisPlatform) {
  testing::TempDir dir;
  fs::path update = dir / "update";
  fs::create_directories(update);
  for (const char* name : {"Vandrelix-1.0.1-win32-x64.exe", "Vandrelix-1.0.0-win32-x64.exe",
                           "Vandrelix-0.9.9-win32-x64.exe", "Vandrelix-1.0.1-win32-x64.exe.partial",
                           "vandrelix-1.0.1-win32-x64.exe", "notes.txt", "Vandrelix--win32-x64.exe",
                           "Vandrelix-1.1-win32-x64.exe", "Vandrelix-\xff-win32-x64.exe"}) {
    touch(update / name);
  }
  // A folder named like a newer installer goes with its content; a link goes as a link.
  fs::create_directories(update / "Vandrelix-2.0.0-win32-x64.exe" / "inner");
  touch(update / "Vandrelix-2.0.0-win32-x64.exe" / "inner" / "file");
  fs::create_directories(dir / "elsewhere");
  touch(dir / "elsewhere" / "kept");
  fs::create_directory_symlink(dir / "elsewhere", update / "Vandrelix-3.0.0-win32-x64.exe");

  prune_update_folder(update);
  EXPECT_EQ(names_in(update), (std::vector<std::string>{"Vandrelix-1.0.1-win32-x64.exe", "Vandrelix-1.1-win32-x64.exe"}));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "kept"));
}

TEST(PruneUpdateFolder, ALinkedOrMissingFolderIsLeftAlone) {
  testing::TempDir dir;
  fs::create_directories(dir / "target");
  touch(dir / "target" / "notes.txt");
  fs::create_directory_symlink(dir / "target", dir / "update");
  prune_update_folder(dir / "update");
  EXPECT_TRUE(fs::exists(dir / "target" / "notes.txt"));

  prune_update_folder(dir / "missing");
  touch(dir / "a-file");
  prune_update_folder(dir / "a-file");
  EXPECT_TRUE(fs::exists(dir / "a-file"));
}

class Initialization : public ::testing::Test {
 protected:
  Initialization() : state_(desktop_tests::make_test_state(dir_.path())) {}
  InitializationStatus status() const { return state_->init_status.read(); }
  static std::string text_of(std::string_view key) { return support::make_agent_error(key).text(); }

  testing::TempDir dir_;
  std::shared_ptr<DesktopState> state_;
};

TEST_F(Initialization, NoInstanceMakesTheFirstNamedAfterItsId) {
  ASSERT_TRUE(run_runtime_initialization(*state_));
  auto instances = state_->instance_manager->list_instances().instances;
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].instance_id, "VX-1");
  EXPECT_EQ(instances[0].display_name, "VX-1");
  EXPECT_EQ(status(), (InitializationStatus{false, 100, text_of("agent.init.ready"), std::nullopt}));

  // With an instance there, none is made.
  ASSERT_TRUE(run_runtime_initialization(*state_));
  EXPECT_EQ(state_->instance_manager->list_instances().instances.size(), 1u);
}

TEST_F(Initialization, AFailureIsShownAndARetryReplacesIt) {
  // The first instance's data folder cannot be made: a file holds its name.
  touch(dir_ / "VX-1");
  auto failed = run_runtime_initialization(*state_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), text_of("agent.operation.failed"));
  EXPECT_EQ(status(), (InitializationStatus{false, 100, text_of("agent.init.failed"), failed.error().text()}));
  EXPECT_TRUE(state_->instance_manager->list_instances().instances.empty());

  fs::remove(dir_ / "VX-1");
  ASSERT_TRUE(run_runtime_initialization(*state_));
  EXPECT_EQ(status(), (InitializationStatus{false, 100, text_of("agent.init.ready"), std::nullopt}));
}

// The status at each step, seen while the next step waits: first for the registry (held for
// writing here), then for the instance manager's operation lock (held here as well).
TEST_F(Initialization, StepsThroughCheckingAndCreatingTheFirst) {
  // Bounded only so that a step that never comes fails, naming it, instead of hanging the run.
  auto wait_for = [&](std::uint8_t progress) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status().progress != progress && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_EQ(status().progress, progress) << "the initialisation never reached " << int(progress) << " %";
    return status();
  };
  std::unique_lock operation(state_->instance_manager->operation_lock());
  std::latch registry_held(1);
  std::latch release_registry(1);
  std::jthread registry_holder([&] {
    state_->instance_manager->registry().registry_write([&](auto&) {
      registry_held.count_down();
      release_registry.wait();
    });
  });
  registry_held.wait();
  std::jthread initialization([&] { (void)run_runtime_initialization(*state_); });

  EXPECT_EQ(wait_for(12), (InitializationStatus{true, 12, text_of("agent.init.checking"), std::nullopt}));
  release_registry.count_down();
  EXPECT_EQ(wait_for(30), (InitializationStatus{true, 30, text_of("agent.init.creatingFirst"), std::nullopt}));
  operation.unlock();
  initialization.join();
  EXPECT_EQ(status(), (InitializationStatus{false, 100, text_of("agent.init.ready"), std::nullopt}));
}

TEST_F(Initialization, ProgressIsStoredAtMost100) {
  set_initialization_status(*state_, true, 150, "agent.init.checking", std::nullopt);
  EXPECT_EQ(status().progress, 100);
  set_initialization_status(*state_, true, 30, "agent.init.creatingFirst", std::nullopt);
  EXPECT_EQ(status(), (InitializationStatus{true, 30, text_of("agent.init.creatingFirst"), std::nullopt}));
}

// The start-up task never prunes the patch folder while an update holds its lock: the bundle the
// update has just written would go.
TEST(StartupTask, LeavesThePatchFolderAloneWhileAnUpdateHoldsItsLock) {
  testing::TempDir dir;
  shell::FakeShell fake({}, {});
  auto state = desktop_tests::make_test_state(dir.path());
  fake.manage(state);
  fs::path bundle = dir / "runtime" / "patch" / "f-123.bundle";
  fs::create_directories(bundle.parent_path());
  touch(bundle);
  {
    auto held = state->update_lock.try_take();
    ASSERT_TRUE(held);
    startup_task(fake);
    EXPECT_TRUE(fs::exists(bundle));
  }
  startup_task(fake);
  EXPECT_FALSE(fs::exists(bundle)) << "with the lock free, a bundle no record names is pruned";
}

}  // namespace
}  // namespace vandrelix::desktop
