// The board's snapshot and the runtime version, asked by the console's page through the in-memory
// shell and the program's own command table, over a real desktop state in a temporary data folder.
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"

#include "desktop/app_context.hpp"
#include "desktop/startup_task.hpp"
#include "desktop/tasks.hpp"
#include "desktop_state_fixture.hpp"
#include "shell/fake_shell.hpp"
#include "support/agent_error.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace vandrelix::commands {
namespace {

namespace fs = std::filesystem;
using support::Json;

// Asks for the instances snapshot and the runtime version as the console's page would, and
// compares the answers with a desktop state the tests arrange directly. The fixture joins a fake
// shell, the program's command table and a state stored in a temporary folder. A test changes that
// state or the files under it, then calls ask for parsed JSON or ask_text where the exact text
// counts. Expected error texts are built from the same keys the program uses, so the wording
// itself is not fixed here.
std::string agent_text(std::string_view key) { return support::make_agent_error(key).text(); }

class InstancesSnapshotTest : public ::testing::Test {
 protected:
  InstancesSnapshotTest() {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.content = shell::EmbeddedPage{"index.html"};
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(fake.build_window(std::move(spec)));
    fake.manage(state);
    fake.manage(std::make_shared<desktop::TaskRunner>());
  }
  Json ask(std::string_view command) {
    auto answer = fake.page_invoke("main", command, Json::object());
    EXPECT_TRUE(answer.ok) << answer.text;
    return Json::parse(answer.text);
  }
  // Gives the raw answer without checking that it succeeded; comparing it also covers member order
  // and formatting, which parsing would lose.
  std::string ask_text(std::string_view command) { return fake.page_invoke("main", command, Json::object()).text; }

  // An empty file under the executable's name and a manifest are enough for the snapshot to report
  // an installation. The folders come first, as an ofstream creates none and would fail silently.
  void install_runtime(std::string_view manifest) {
    fs::path runtime = state->instance_manager->runtime_dir();
    fs::create_directories(runtime / "current" / "bin");
    std::ofstream(runtime / "current" / "bin" / "vandrelix-core.exe") << "";
    std::ofstream(runtime / "installation.json") << manifest;
  }

  // Comes before state, which is built on its path, and is destroyed after it.
  testing::TempDir data_dir;
  std::shared_ptr<desktop::DesktopState> state = desktop_tests::make_test_state(data_dir.path());
  shell::FakeShell fake{desktop::generate_app_context(),
                        {.commands = [this](shell::Shell& s, shell::CommandCall& c) {
                          return dispatcher.dispatch_command(s, c);
                        }}};
  CommandDispatcher dispatcher{program_commands()};
};

TEST_F(InstancesSnapshotTest, RightAfterStartUpTheSnapshotShowsThePreparingStep) {
  EXPECT_EQ(ask_text("runtime_instances"),
            R"({"runtime_installed":false,"runtime_version":null,"instances":[],"initializing":true,)"
            R"("initialization_progress":8,"initialization_message":"zarn-msg:{\"key\":\"agent.init.preparing\"}",)"
            R"("initialization_error":null})");
}

TEST_F(InstancesSnapshotTest, TheStatusPartFollowsAFailedAndARetriedInitialisation) {
  // A folder where the registry is written makes the first instance's save fail.
  const fs::path registry = data_dir.path() / "runtime-instances.json";
  // The inner folder keeps the registry path a non-empty directory, which a file cannot replace.
  fs::create_directories(registry / "held");
  auto failed = desktop::run_runtime_initialization(*state);
  ASSERT_FALSE(failed);
  Json snapshot = ask("runtime_instances");
  EXPECT_EQ(snapshot["initializing"], false);
  // 100 means that the attempt has ended, not that it succeeded; initialization_error tells the
  // two apart.
  EXPECT_EQ(snapshot["initialization_progress"], 100);
  EXPECT_EQ(snapshot["initialization_message"], agent_text("agent.init.failed"));
  EXPECT_EQ(snapshot["initialization_error"], failed.error().text());
  EXPECT_TRUE(snapshot["initialization_error"].get<std::string>().starts_with("zarn-msg:"));

  fs::remove_all(registry);
  // Runs on the same state as the failed attempt, so the old error has to be cleared and not
  // merely left unset.
  ASSERT_TRUE(desktop::run_runtime_initialization(*state));
  snapshot = ask("runtime_instances");
  EXPECT_EQ(snapshot["initializing"], false);
  EXPECT_EQ(snapshot["initialization_progress"], 100);
  EXPECT_EQ(snapshot["initialization_message"], agent_text("agent.init.ready"));
  EXPECT_EQ(snapshot["initialization_error"], nullptr);
  EXPECT_EQ(snapshot["instances"].size(), 1u);
}

TEST_F(InstancesSnapshotTest, InstancesAndTheInstallationAreListedEachWithoutTheOther) {
  // An installed runtime with no instance yet.
  install_runtime(R"({"version":"2.3.4"})");
  Json snapshot = ask("runtime_instances");
  EXPECT_EQ(snapshot["runtime_installed"], true);
  EXPECT_EQ(snapshot["runtime_version"], "2.3.4");
  EXPECT_EQ(snapshot["instances"], Json::array());

  // Instances with no runtime installed: listed in registry order all the same.
  fs::remove_all(state->instance_manager->runtime_dir());
  // With no runtime on disk, allocating still works: it registers an instance without starting
  // anything. The unnamed second one gets the id VX-2.
  ASSERT_TRUE(state->instance_manager->allocate_instance("Shop"));
  ASSERT_TRUE(state->instance_manager->allocate_instance(std::nullopt));
  snapshot = ask("runtime_instances");
  EXPECT_EQ(snapshot["runtime_installed"], false);
  EXPECT_EQ(snapshot["runtime_version"], nullptr);
  ASSERT_EQ(snapshot["instances"].size(), 2u);
  EXPECT_EQ(snapshot["instances"][0]["display_name"], "Shop");
  EXPECT_EQ(snapshot["instances"][1]["instance_id"], "VX-2");
  EXPECT_EQ(snapshot["instances"][1]["phase"], "stopped");
  // Each view is the manager's own, member for member and in its order.
  auto listing = state->instance_manager->list_instances();
  const std::string views = manager::instance_view_json(listing.instances[0]).dump() + "," +
                            manager::instance_view_json(listing.instances[1]).dump();
  // Searches the raw text with the closing bracket included, so an extra instance or a different
  // member order would make the search fail.
  EXPECT_NE(ask_text("runtime_instances").find(R"("instances":[)" + views + "],"), std::string::npos);
}

TEST_F(InstancesSnapshotTest, AStartUnderWayDoesNotHoldTheSnapshotBack) {
  auto created = state->instance_manager->allocate_instance("Shop");
  ASSERT_TRUE(created);
  auto registration = state->instance_manager->registry().find_registration(created->instance_id);
  ASSERT_TRUE(registration);
  auto process = state->instance_manager->get_or_create_runtime(*registration);
  ASSERT_TRUE(process);
  // What a start holds while it waits for its runtime.
  std::lock_guard operation(state->instance_manager->operation_lock());
  std::lock_guard start_stop((*process)->start_stop_lock);
  (*process)->phase.set(manager::InstancePhase::starting);

  Json snapshot = ask("runtime_instances");
  ASSERT_EQ(snapshot["instances"].size(), 1u);
  EXPECT_EQ(snapshot["instances"][0]["phase"], "starting");
}

TEST_F(InstancesSnapshotTest, TheRuntimeVersionIsTheInstalledPatchOrTheBaseVersion) {
  fs::path patch = state->instance_manager->runtime_dir() / "patch";
  struct Case {
    std::string name;
    std::optional<std::string> record;
    bool bundle;
    std::string expected;
  };
  const std::string base = R"({"base_version":"1.0.0","patch_version":0,"display_version":"1.0.0"})";
  // The record names f-3.bundle, the file the loop writes when `bundle` is set. Version 3 on base
  // 1.0.0 is then shown as 1.0.0-p3.
  const std::string record = R"({"version":3,"baseVersion":"1.0.0","appliedAt":"5","bundle":"f-3.bundle"})";
  // The unreadable record comes with its bundle present, so the broken JSON alone causes the fall
  // back to the base version; the third case has a good record and lacks just the file.
  const std::vector<Case> cases{
      {"no patch record", std::nullopt, false, base},
      {"an unreadable record", "{", true, base},
      {"a record whose bundle is gone", record, false, base},
      {"an installed patch", record, true, R"({"base_version":"1.0.0","patch_version":3,"display_version":"1.0.0-p3"})"},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty folder; a record or bundle left from the case before could
    // otherwise decide the answer.
    fs::remove_all(patch);
    fs::create_directories(patch);
    if (c.record) std::ofstream(patch / "version.json") << *c.record;
    if (c.bundle) std::ofstream(patch / "f-3.bundle") << "bundle";
    EXPECT_EQ(ask_text("runtime_version"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vandrelix::commands
