// Update progress as the pages see it: the event "runtime-update-progress", sent to every window
// the permission set admits, with the payload {message, percent, received, total} (absent values
// as null, the four keys always there and in this order).
#pragma once

#include "patch/update_shell.hpp"
#include "shell/shell.hpp"

#include <string_view>

namespace vandrelix::desktop {

inline constexpr std::string_view update_progress_event = "runtime-update-progress";

support::Json update_progress_payload(const patch::UpdateProgress& progress);

// Sends one event; the shell's error is dropped, as no update waits for its progress report.
void emit_progress_event(shell::Shell& shell, const patch::UpdateProgress& progress);

}  // namespace vandrelix::desktop
