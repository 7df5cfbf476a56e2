/*
 * Puts up the visible parts of the desktop and starts the background work once they stand. The
 * steps depend on their order: an error from the window, the icon check or the tray returns at
 * once, so the start-up task begins only after all of them succeeded. The tray's callbacks reach
 * the program through the shell.
 */
#include "desktop/setup.hpp"

#include "desktop/app_context.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/startup_task.hpp"
#include "desktop/tray.hpp"
#include "shell/tray.hpp"

namespace vandrelix::desktop {

namespace {

shell::WindowSpec main_window_spec() {
  shell::WindowSpec spec;
  spec.label = std::string(main_window_label);
  spec.title = "Vandrelix";
  spec.inner_size = {680, 500};
  spec.min_inner_size = shell::Size{620, 460};
  spec.content = shell::EmbeddedPage{"index.html"};
  return spec;
}

}  // namespace

shell::ShellResult<void> setup_desktop_app(shell::Shell& shell) {
  if (auto built = shell.build_window(main_window_spec()); !built) return built;

  const auto& icon = shell.context().default_window_icon;
  if (!icon) return std::unexpected(shell::ShellError{std::string(missing_icon_message)});

  // The interface is Vietnamese: a stored Simplified Chinese choice is replaced, and a failed
  // save changes nothing else.
  if (auto state = shell.state<DesktopState>();
      state && state->preferences_store->current_locale() == instances::Locale::zh_cn) {
    (void)state->preferences_store->save_locale(instances::Locale::vi);
  }

  // Unlike the desktop state above, whose absence merely skips the language step, the tray host is
  // required.
  auto host = shell.state<shell::TrayHost>();
  if (!host) return std::unexpected(shell::ShellError{"no tray host is registered"});
  shell::TraySpec tray;
  tray.id = std::string(tray_id);
  tray.icon_png.assign(icon->begin(), icon->end());
  tray.tooltip = "Vandrelix";
  tray.menu = build_tray_menu(instances::Locale::vi);
  tray.menu_on_left_click = false;
  // Both callbacks run after this function has returned, so they capture the shell and none of the
  // locals here.
  tray.on_menu_event = [&shell](std::string_view id) { on_tray_menu_event(shell, id); };
  tray.on_icon_event = [&shell](const shell::TrayIconEvent& event) { on_tray_icon_event(shell, event); };
  auto built_tray = host->build_tray(std::move(tray));
  if (!built_tray) return std::unexpected(built_tray.error());
  // Kept for the run; the locale command puts a new menu on it.
  shell.manage(std::move(*built_tray));

  // Comes last, so that no error above can end the set-up with this task already running.
  spawn_startup_task(shell);
  return {};
}

}  // namespace vandrelix::desktop
