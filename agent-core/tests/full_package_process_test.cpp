/*
 * Runs the installation of a downloaded full package while real child processes of a fake runtime
 * are alive. The fixture starts two of three instances and records a signed package in the slot.
 * Each test then calls install() and compares three traces: the steps the shell was told, the
 * start and end records each fake runtime wrote in its data folder, and the phases in the manager.
 * Together they show which instances are stopped, which come back and when nothing is touched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_runtime_fixture.hpp"
#include "full_update/full_package.hpp"
#include "full_update_fakes.hpp"
#include "manager/startup_sequence.hpp"
#include "manager/supervision.hpp"
#include "package_signer_fixture.hpp"
#include "support/fake_runtime_instances.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::full_update {
namespace {

using namespace std::chrono_literals;
namespace fake = vandrelix::fake_runtime;
using vandrelix::testing::RecordingFullUpdateShell;
using vandrelix::testing::RecordingInstallerStarter;

const std::string token(48, 'q');

// Three instances whose runtime is the fake runtime; the first two are started, the third not.
class FullPackageInstallWithInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::install_native_runtime(runtime_dir());
    auto registry = fake_runtime::instance_registry(data_dir(), temp_ / "files", 3);
    // Short timings keep the starts and stops of real processes from slowing the tests.
    auto t = testing::fast_runtime_timings();
    support::Environment env({{"PATH", "/usr/bin:/bin"}, {"HOME", (temp_ / "home").native()}});
    manager_ = std::make_shared<manager::RuntimeInstanceManager>(data_dir(), runtime_dir(), token, registry, env,
                                                                 instances::PortRange{1, 65535}, t);
    network_ = network::create_network_manager(data_dir(), runtime_dir(), token,
                                               {.protection_key_file = temp_ / "key"})
                   .value();
    // VX-3 stays registered but is not started, so the tests can tell instances that were active
    // from those that merely exist.
    for (const char* id : {"VX-1", "VX-2"}) {
      auto started = manager::start_instance(*manager_, id, *network_);
      ASSERT_TRUE(started) << started.error().text();
    }

    const fs::path package = data_dir() / "update" / "Vandrelix-1.1.0-win32-x64.exe";
    fs::create_directories(package.parent_path());
    const std::string content = "installer";
    std::ofstream(package, std::ios::binary) << content;
    // The signature covers the platform, version and content, so the record must name the same
    // values as the file written above or the install refuses it.
    slot_.replace({package, "1.1.0", "win32-x64", signer_.sign_package("win32-x64", "1.1.0", content)});
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the manager may not exist yet. Stopping here
    // keeps fake runtimes from outliving the test.
    if (manager_) manager::stop_all_instances(*manager_);
  }

  fs::path data_dir() const { return temp_ / "data"; }
  fs::path runtime_dir() const { return data_dir() / "runtime"; }
  fs::path instance_dir(const std::string& id) const { return data_dir() / id; }
  // Counts the start records in the instance's folder; a restart adds one, so 2 means started,
  // stopped and started again.
  std::size_t starts_of(const std::string& id) const { return fake::records_of(instance_dir(id), "start").size(); }

  support::AgentResult<void> install() {
    return install_full_package(lock_, *manager_, *network_, slot_, shell_, starter_, signer_.public_key());
  }

  vandrelix::testing::TempDir temp_;
  std::shared_ptr<manager::RuntimeInstanceManager> manager_;
  std::unique_ptr<network::NetworkManager> network_;
  test_support::PackageSigner signer_;
  patch::UpdateLock lock_;
  DownloadedUpdateSlot slot_;
  RecordingFullUpdateShell shell_;
  RecordingInstallerStarter starter_;
};

TEST_F(FullPackageInstallWithInstances, AFailedStartBringsBackTheInstancesThatWereActive) {
  // Only the first start is scripted to fail. The script is then used up, so the second install
  // further down succeeds.
  starter_.script({RecordingInstallerStarter::other_failure()});
  auto answer = install();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), R"(zarn-msg:{"key":"agent.update.fullOpenFailed"})");
  // Both instances are closed before the installer is tried, and the restarting step follows its
  // failure. There is no "exit", since the program has to go on running.
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"progress agent.update.progress.stopping 100", "close VX-1",
                                                      "close VX-2", "progress agent.update.progress.restarting 100"}));
  for (const char* id : {"VX-1", "VX-2"}) {
    SCOPED_TRACE(id);
    // The fake runtime notes the end of its standard input, which is how it learns of the stop;
    // one record means it was stopped once.
    EXPECT_EQ(fake::records_of(instance_dir(id), "stdin_eof").size(), 1u) << "stopped";
    EXPECT_EQ(starts_of(id), 2u) << "started again";
    EXPECT_EQ(manager_->instance_phase(id), manager::InstancePhase::running);
  }
  // An instance that was not running before the install must not be started by the recovery.
  EXPECT_EQ(starts_of("VX-3"), 0u);
  EXPECT_EQ(manager_->instance_phase("VX-3"), manager::InstancePhase::stopped);

  // The record stays: the next install starts the same package without a download.
  ASSERT_TRUE(install());
  // The recorder counts attempts, so the failed start is the first entry and the successful one
  // the second.
  EXPECT_EQ(starter_.starts().size(), 2u);
  EXPECT_EQ(starter_.starts()[1].program, slot_.copy()->path);
}

TEST_F(FullPackageInstallWithInstances, AStartedInstallerLeavesEveryInstanceStopped) {
  ASSERT_TRUE(install());
  EXPECT_EQ(shell_.calls(),
            (std::vector<std::string>{"progress agent.update.progress.stopping 100", "close VX-1", "close VX-2", "exit"}));
  for (const char* id : {"VX-1", "VX-2", "VX-3"}) {
    EXPECT_EQ(manager_->instance_phase(id), manager::InstancePhase::stopped) << id;
  }
  // A single start record shows that nothing was brought back after the installer took over.
  EXPECT_EQ(starts_of("VX-1"), 1u);
  // The stop keeps each instance's wish to run, for the next start of the program.
  EXPECT_TRUE(manager_->registry().find_registration("VX-1")->desired_running);
}

TEST_F(FullPackageInstallWithInstances, APackageNoLongerThereStopsNothing) {
  // A later download failed and wiped the update folder, record and all.
  fs::remove_all(data_dir() / "update");
  auto answer = install();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), R"(zarn-msg:{"key":"agent.update.invalidPackage"})");
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_TRUE(starter_.starts().empty());
  for (const char* id : {"VX-1", "VX-2"}) {
    EXPECT_EQ(manager_->instance_phase(id), manager::InstancePhase::running) << id;
    // The phase alone could hide a quick stop and restart; an empty list of input ends rules that
    // out.
    EXPECT_TRUE(fake::records_of(instance_dir(id), "stdin_eof").empty()) << id;
  }
}

}  // namespace
}  // namespace vandrelix::full_update
