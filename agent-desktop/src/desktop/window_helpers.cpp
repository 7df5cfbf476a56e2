#include "desktop/window_helpers.hpp"

#include "desktop/app_context.hpp"
#include "desktop/desktop_state.hpp"

namespace vandrelix::desktop {

namespace {

constexpr std::string_view session_label_prefix = "runtime-";

bool is_session_label(std::string_view label) { return label.starts_with(session_label_prefix); }

void on_session_window_event(DesktopState& state, std::string_view label, const shell::WindowEvent& event) {
  switch (event.kind()) {
    case shell::WindowEvent::Kind::focus_changed:
      if (event.focused()) state.active_runtime_window.replace(std::string(label));
      break;
    case shell::WindowEvent::Kind::destroyed:
      state.active_runtime_window.clear_if(label);
      state.session_window_children.forget(label);
      break;
    case shell::WindowEvent::Kind::close_requested:
      break;
  }
}

}  // namespace

void on_window_event(shell::Shell& shell, std::string_view label, shell::WindowEvent& event) {
  if (is_session_label(label)) {
    if (auto state = shell.state<DesktopState>()) on_session_window_event(*state, label, event);
    return;
  }
  if (label != main_window_label) return;
  if (event.kind() == shell::WindowEvent::Kind::focus_changed && event.focused()) {
    focus_active_window(shell);
  } else if (event.kind() == shell::WindowEvent::Kind::close_requested) {
    // Must be refused here, or the window would be closed and not merely hidden.
    event.prevent_close();
    (void)shell.hide(label);
  }
}

void focus_active_window(shell::Shell& shell) {
  auto state = shell.state<DesktopState>();
  std::optional<std::string> active = state ? state->active_runtime_window.copy() : std::nullopt;
  // The label is only a memory, so the window is looked up again before use.
  if (!active || !shell.has_window(*active)) return show_main_window(shell);
  auto minimized = shell.is_minimized(*active);
  // An error counts as minimised and brings up the main window, the opposite of the visibility
  // check below.
  if (!minimized || *minimized) return show_main_window(shell);
  // A window whose visibility cannot be told is taken as visible.
  if (auto visible = shell.is_visible(*active); visible && !*visible) return show_main_window(shell);
  (void)shell.show(*active);
  (void)shell.present(*active);
}

void reveal_window(shell::Shell& shell, std::string_view label) {
  (void)shell.unminimize(label);
  (void)shell.show(label);
  (void)shell.present(label);
}

void show_main_window(shell::Shell& shell) {
  if (shell.has_window(main_window_label)) reveal_window(shell, main_window_label);
}

void close_runtime_window(shell::Shell& shell, std::string_view instance_id) {
  std::string label = runtime_window_label(instance_id);
  if (shell.has_window(label)) (void)shell.close(label);
}

// "Ab-9Z" gives "runtime-ab-9z". Ids that differ only in ASCII case share one label and so one
// window.
std::string runtime_window_label(std::string_view instance_id) {
  std::string label(session_label_prefix);
  for (char c : instance_id) label.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return label;
}

// The arguments and the working folder are released unread.
void on_second_instance(shell::Shell& shell, std::vector<std::string>, std::string) { focus_active_window(shell); }

}  // namespace vandrelix::desktop
