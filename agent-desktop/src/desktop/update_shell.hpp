// What the update flows reach of the desktop: the "runtime-update-progress" event to every page,
// the session windows, and the exit that a full-update install asks for (marked as handled first,
// so the exit road lets it pass without stopping the instances again).
#pragma once

#include "patch/update_shell.hpp"
#include "shell/shell.hpp"

namespace vandrelix::desktop {

class DesktopUpdateShell final : public patch::UpdateShell {
 public:
  explicit DesktopUpdateShell(shell::Shell& shell) : shell_(shell) {}
  void emit_progress_event(const patch::UpdateProgress& progress) override;
  void close_runtime_window(std::string_view instance_id) override;
  void request_exit() override;

 private:
  shell::Shell& shell_;
};

}  // namespace vandrelix::desktop
