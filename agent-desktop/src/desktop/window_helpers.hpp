// Which window comes forward, and the small window operations other parts share. The main window
// ("main") only hides when closed, so the program lives on in the tray; the session window used
// last ("runtime-" + the instance id in ASCII lower case) takes the focus whenever the program is
// brought forward, while it is open, visible and not minimised.
//
// Window operations whose failure does not matter are made and their errors dropped. The
// active-window label is copied out of its lock before any window is asked anything.
#pragma once

#include "shell/shell.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vandrelix::desktop {

// "runtime-" followed by the id with A-Z lower-cased; every other byte unchanged.
std::string runtime_window_label(std::string_view instance_id);

// The window-event handler: remembers the session window that gained the focus last, hands the
// main window's focus on to it, and turns the main window's close into hiding it.
void on_window_event(shell::Shell& shell, std::string_view label, shell::WindowEvent& event);

// Shows and focuses the active session window, or reveals the main window when there is none that
// can take the focus.
void focus_active_window(shell::Shell& shell);

// Un-minimises, shows and focuses the window; each step runs whatever the one before answered.
void reveal_window(shell::Shell& shell, std::string_view label);

// Reveals "main" when it exists.
void show_main_window(shell::Shell& shell);

// Asks the instance's session window to close, when it is open.
void close_runtime_window(shell::Shell& shell, std::string_view instance_id);

// The single-instance callback: a second start of the program only brings this copy forward; its
// arguments and working folder are not read.
void on_second_instance(shell::Shell& shell, std::vector<std::string> arguments, std::string working_dir);

}  // namespace vandrelix::desktop
