#include "desktop/update_shell.hpp"

#include "desktop/exit_road.hpp"
#include "desktop/window_helpers.hpp"

namespace vandrelix::desktop {

support::Json update_progress_json(const patch::UpdateProgress& progress) {
  auto or_null = [](const auto& value) { return value ? support::Json(*value) : support::Json(nullptr); };
  support::Json out;
  out["message"] = progress.message;
  out["percent"] = or_null(progress.percent);
  out["received"] = or_null(progress.received);
  out["total"] = or_null(progress.total);
  return out;
}

void DesktopUpdateShell::emit_progress_event(const patch::UpdateProgress& progress) {
  (void)shell_.emit(update_progress_event, update_progress_json(progress));
}

void DesktopUpdateShell::close_runtime_window(std::string_view instance_id) {
  desktop::close_runtime_window(shell_, instance_id);
}

void DesktopUpdateShell::request_exit() {
  set_exit_handled(shell_);
  shell_.request_exit(0);
}

}  // namespace vandrelix::desktop
