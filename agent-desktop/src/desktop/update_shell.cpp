/*
 * Passes the update flow's calls on to the desktop's free functions, all on one shell reference
 * that must outlive this object.
 */
#include "desktop/update_shell.hpp"

#include "desktop/exit_road.hpp"
#include "desktop/update_progress.hpp"
#include "desktop/window_helpers.hpp"

namespace vandrelix::desktop {

void DesktopUpdateShell::emit_progress_event(const patch::UpdateProgress& progress) {
  // Qualified, because the bare name would find this member instead.
  desktop::emit_progress_event(shell_, progress);
}

void DesktopUpdateShell::close_runtime_window(std::string_view instance_id) {
  desktop::close_runtime_window(shell_, instance_id);
}

void DesktopUpdateShell::request_exit() {
  set_exit_handled(shell_);
  shell_.request_exit(0);
}

}  // namespace vandrelix::desktop
