// The tray of the program: its menu ("show", a separator, "quit") in the interface language, and
// what a menu choice or a click on the icon does.
#pragma once

#include "instances/preferences.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

#include <string>
#include <string_view>

namespace vandrelix::desktop {

inline constexpr std::string_view tray_id = "main";

// The text of the key in the locale's table, or the key itself.
std::string tray_text(instances::Locale locale, std::string_view key);

shell::TrayMenu build_tray_menu(instances::Locale locale);

// "show" reveals the main window, "quit" asks for exit code 0 (the exit road); others nothing.
void on_tray_menu_event(shell::Shell& shell, std::string_view menu_id);

// A left click, on the button's release, reveals the main window; every other event nothing.
void on_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event);

}  // namespace vandrelix::desktop
