#include "full_update/installer_start.hpp"

#include <gtest/gtest.h>

#include "full_update_fakes.hpp"

namespace {

using namespace vandrelix;
using full_update::powershell_elevated_start_arguments;

std::string command_for(const std::string& path) { return powershell_elevated_start_arguments(path).back(); }

TEST(PowerShellStart, BuildsSixSeparateArguments) {
  const std::string path = "/home/it's me/O\u2019Brien/update/Vandrelix-1.1.0-win32-x64.exe";
  const std::vector<std::string> expected = {
      "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
      "Start-Process -FilePath '/home/it''s me/O\u2019\u2019Brien/update/Vandrelix-1.1.0-win32-x64.exe' -Verb RunAs"};
  EXPECT_EQ(powershell_elevated_start_arguments(path), expected);
  EXPECT_EQ(full_update::powershell_program, "powershell.exe");
}

// Every character PowerShell reads as a single quote is doubled, so none of them can end the
// quoted path and let the rest of it run as a command.
TEST(PowerShellStart, DoublesEverySingleQuoteCharacter) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  const Case cases[] = {
      {"/data/update/a.exe", "/data/update/a.exe"},
      {"/data/it's/a.exe", "/data/it''s/a.exe"},
      {"'", "''"},
      {"/a/b'", "/a/b''"},
      {"\u2018\u2019\u201A\u201B", "\u2018\u2018\u2019\u2019\u201A\u201A\u201B\u201B"},
      {"/x\u2019; Remove-Item -Recurse C:\\; \u2019", "/x\u2019\u2019; Remove-Item -Recurse C:\\; \u2019\u2019"},
      // Double quotes and neighbours of the range are PowerShell's ordinary characters here.
      {"/a\"b\u201C\u2017\u201D", "/a\"b\u201C\u2017\u201D"},
      {"/a$(whoami)`b", "/a$(whoami)`b"},
      // Bytes that are not UTF-8 pass unchanged, a cut-off quote sequence included.
      {"/a\xff\xe2\x80", "/a\xff\xe2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_for(c.path), "Start-Process -FilePath '" + c.quoted + "' -Verb RunAs") << c.path;
  }
}

// The install's own start, on the recording starter: the package first, PowerShell only when the
// system asks for elevation, and any other refusal is the install's failure.
TEST(RecordingStarter, RecordsStartsAndReplaysItsScript) {
  using vandrelix::testing::RecordedStart;
  using vandrelix::testing::RecordingInstallerStarter;
  const std::string package = "/u/it's/p.exe";
  const RecordedStart direct{package, {}};
  const RecordedStart elevated{std::string(full_update::powershell_program), powershell_elevated_start_arguments(package)};
  {
    RecordingInstallerStarter starter;
    starter.script({RecordingInstallerStarter::elevation_required()});
    EXPECT_TRUE(full_update::start_installer(starter, package));
    EXPECT_EQ(starter.starts(), (std::vector<RecordedStart>{direct, elevated}));
  }
  {
    RecordingInstallerStarter starter;
    starter.script({RecordingInstallerStarter::other_failure()});
    auto started = full_update::start_installer(starter, package);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().key(), "agent.update.fullOpenFailed");
    EXPECT_EQ(starter.starts(), (std::vector<RecordedStart>{direct}));
  }

  vandrelix::testing::RecordingFullUpdateShell shell;
  patch::UpdateShell& desktop = shell;
  patch::emit_update_progress(desktop, "agent.update.progress.stopping", 100);
  desktop.close_runtime_window("VX-1");
  patch::emit_update_progress(desktop, "agent.update.progress.installing", std::nullopt);
  desktop.request_exit();
  const std::vector<std::string> calls = {"progress agent.update.progress.stopping 100", "close VX-1",
                                          "progress agent.update.progress.installing null", "exit"};
  EXPECT_EQ(shell.calls(), calls);
}

}  // namespace
