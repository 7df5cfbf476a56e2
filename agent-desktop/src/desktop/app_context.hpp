// The application context of Vandrelix, built once at start-up and handed to the shell: the
// identity, the content policy of the console, the embedded console files and icon, the permission
// manifest of the 29 commands, and the two capabilities (the console in "main", the runtime pages
// in the "runtime-*" session windows).
#pragma once

#include "shell/app_context.hpp"

#include <array>
#include <string_view>

namespace vandrelix::desktop {

inline constexpr std::string_view main_window_label = "main";

// Every command of the program, in the manifest's order.
extern const std::array<std::string_view, 29> command_names;

shell::AppContext generate_app_context();

}  // namespace vandrelix::desktop
