// A main window whose page reaches the program's own dispatcher, over a test DesktopState in a
// fresh data folder and the program's task runner, under a virtual display.
#pragma once

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/tasks.hpp"
#include "desktop_state_fixture.hpp"
#include "gui_harness.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <utility>

namespace vandrelix::shell_tests {

class ProgramGui {
 public:
  explicit ProgramGui(shell::AppContext context)
      : dispatcher_(commands::program_commands()), gui_(std::move(context), {.commands = dispatcher_.handler()}) {}

  GuiHarness& gui() { return gui_; }

  // Once the shell has started (START_OR_SKIP): the state and the task runner the commands use.
  void manage_program_state() {
    gui_.shell().manage(desktop_tests::make_test_state(data_dir_.path()));
    gui_.shell().manage(std::make_shared<desktop::TaskRunner>());
  }

 private:
  commands::CommandDispatcher dispatcher_;
  GuiHarness gui_;
  testing::TempDir data_dir_;
};

}  // namespace vandrelix::shell_tests
