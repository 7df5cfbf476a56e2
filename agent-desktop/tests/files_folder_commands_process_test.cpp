// The files-folder commands with a running fake runtime: the change is pushed to the runtime
// before it is stored (and not stored when the runtime refuses it), and the runtime's own folder is
// taken over when its session window asks.
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/files_commands.hpp"
#include "desktop/app_context.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/tasks.hpp"
#include "fake_runtime_registry.hpp"
#include "manager/startup_sequence.hpp"
#include "manager/supervision.hpp"
#include "shell/fake_shell.hpp"
#include "support/fake_runtime_instances.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vandrelix::commands {
namespace {

namespace fs = std::filesystem;
namespace fake = fake_runtime;
using support::Json;

// Runs instance VX-1 on a fake runtime with scripted replies and calls the files-folder commands
// through an in-memory shell. SetUp writes the script, starts the instance, then builds the
// console window and the session window and answers file dialogs with chosen_. The tests invoke a
// command as one of the two windows and compare the page's answer, the pushes the runtime recorded
// and the files_dir the manager reports. The scripted push replies are used up in order, so the
// number of pushes before a step decides what that step gets.
class RunningInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::install_native_runtime(data() / "runtime");
    std::string token(48, 'q');
    support::Environment env({{"PATH", "/usr/bin:/bin"}, {"HOME", (temp_.path() / "home").native()}});
    auto instances = std::make_shared<manager::RuntimeInstanceManager>(
        data(), data() / "runtime", token, fake::instance_registry(data(), temp_.path() / "files", 1), env,
        instances::PortRange{1, 65535}, testing::fast_runtime_timings());
    auto network = std::shared_ptr<network::NetworkManager>(
        network::create_network_manager(data(), data() / "runtime", token,
                                        {.protection_key_file = temp_.path() / "key"})
            .value());
    // Has to be written before start_instance, since the start itself makes a push and takes the
    // first of the three replies.
    fake::write_script(data() / "VX-1",
                       {{"actions",
                         {{"setDefaultDownloadDirectory",
                           // The start's own push, the first change, then a refusal.
                           Json::array({Json::object(), Json::object(),
                                        {{"body", {{"ok", false}, {"error", "folder is locked"}}}}})},
                          {"getRuntimeDirectoryInfo",
                           {{"body", {{"ok", true}, {"data", {{"configuredDirectory", adopted().string()}}}}}}}}}});
    ASSERT_TRUE(manager::start_instance(*instances, "VX-1", *network));
    state_ = std::make_shared<desktop::DesktopState>(network, std::make_shared<instances::PreferencesStore>(data()),
                                                     instances);
    shell_.manage(state_);
    shell_.manage(std::make_shared<desktop::TaskRunner>());
    shell::WindowSpec main;
    main.label = "main";
    main.content = shell::EmbeddedPage{"index.html"};
    ASSERT_TRUE(shell_.build_window(main));
    shell::WindowSpec session;
    session.label = "runtime-vx-1";
    session.content = shell::ExternalUrl{"http://127.0.0.1:63181/"};
    ASSERT_TRUE(shell_.build_window(session));
    // Reads chosen_ when a dialog is asked for, not now, so a test can pick another folder between
    // two commands.
    shell_.set_file_dialog_answerer([this](const shell::FileDialogPlan&) -> shell::ShellResult<shell::FileDialogPaths> {
      return shell::FileDialogPaths{chosen_.string()};
    });
    fs::create_directories(chosen_);
  }
  void TearDown() override {
    // state_ is still null when SetUp stopped at a failed assertion before making it.
    if (state_) manager::stop_all_instances(*state_->instance_manager);
  }

  fs::path data() const { return temp_.path() / "data"; }
  fs::path adopted() const { return temp_.path() / "adopted"; }
  // Dereferences the view unchecked, so VX-1 must be registered.
  std::string files_dir() const { return state_->instance_manager->instance_view_by_id("VX-1")->files_dir; }
  std::vector<Json> pushes() const {
    std::vector<Json> found;
    for (const auto& record : fake::records_of(data() / "VX-1", "request")) {
      // With exceptions turned off, a body that is no JSON parses to a discarded value;
      // is_object() is false for it and the record is skipped.
      auto body = Json::parse(record.value("body", std::string()), nullptr, false);
      if (body.is_object() && body.value("action", "") == "setDefaultDownloadDirectory") found.push_back(body["data"]);
    }
    return found;
  }
  shell::FakeShell::PageAnswer invoke(std::string_view label, std::string_view name, Json args = Json::object()) {
    return shell_.page_invoke(label, name, std::move(args));
  }

  // Declared first because chosen_ is built from its path; being destroyed last, the folder
  // outlives the state and the shell that use it.
  testing::TempDir temp_;
  fs::path chosen_ = temp_.path() / "chosen";
  std::shared_ptr<desktop::DesktopState> state_;
  // The handler reaches dispatcher_ through `this` when a command arrives, by which time that
  // later member has been constructed.
  shell::FakeShell shell_{desktop::generate_app_context(),
                          shell::ShellHandlers{.commands = [this](shell::Shell& s, shell::CommandCall& c) {
                            return dispatcher_.dispatch_command(s, c);
                          }}};
  CommandDispatcher dispatcher_{program_commands()};
};

TEST_F(RunningInstance, AChangeReachesTheRuntimeBeforeItIsStored) {
  auto answer = invoke("main", "change_instance_files_dir", Json{{"instanceId", "VX-1"}});
  ASSERT_TRUE(answer.ok) << answer.text;
  auto view = Json::parse(answer.text);
  EXPECT_EQ(view["files_dir"], chosen_.string());
  EXPECT_EQ(view["phase"], "running");
  // One push from the start in SetUp and one from this change; back() is therefore the change's
  // own.
  ASSERT_EQ(pushes().size(), 2u);
  EXPECT_EQ(pushes().back(), (Json{{"directory", chosen_.string()}}));
  EXPECT_EQ(files_dir(), chosen_.string());

  // The runtime refuses the next one: its text is the answer, and nothing is stored.
  fs::path previous = chosen_;
  chosen_ = temp_.path() / "second";
  fs::create_directories(chosen_);
  // This is the third push, so it meets the scripted refusal. The manager must keep the folder of
  // the second push.
  answer = invoke("main", "change_instance_files_dir", Json{{"instanceId", "VX-1"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "folder is locked");
  EXPECT_EQ(files_dir(), previous.string());
}

TEST_F(RunningInstance, TheSessionWindowTakesOverTheRuntimesFolder) {
  // The console's window may not call it; were it to, no instance would be meant.
  EXPECT_EQ(invoke("main", "sync_runtime_files_dir").text, "Command sync_runtime_files_dir not allowed by ACL");
  EXPECT_EQ(sync_runtime_files_dir(state_, "main"),
            TextCommandResult(std::unexpected(support::make_agent_error("agent.operation.failed").text())));
  auto answer = invoke("runtime-vx-1", "sync_runtime_files_dir");
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  // The value comes from configuredDirectory in the scripted getRuntimeDirectoryInfo reply. It
  // differs from chosen_, so a folder taken from the dialog would not pass.
  EXPECT_EQ(files_dir(), adopted().string());
}

}  // namespace
}  // namespace vandrelix::commands
