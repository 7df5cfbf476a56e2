// The start-up task: tidies what updates leave behind (the runtime patch folder, the folder of
// downloaded installers) and then makes sure at least one runtime instance exists, reporting its
// progress through the DesktopState's initialisation status. Nothing of it logs or reports; the
// status tells how the initialisation ended.
#pragma once

#include "desktop/desktop_state.hpp"
#include "shell/shell.hpp"
#include "support/agent_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelix::desktop {

// Starts startup_task on a task of its own; returns at once.
void spawn_startup_task(shell::Shell& shell);

void startup_task(shell::Shell& shell);

// Keeps only plain files named as installers for this platform whose version is newer than the
// program's own; removes every other entry (folders with their content, links as links). A folder
// that is missing, not a folder, or a link is left alone.
void prune_update_folder(const std::filesystem::path& update_dir);

// Under init_lock: checking (12), creating the first instance when there is none (30), then ready
// or failed (100). Answers the failure's AgentError, whose text the status keeps.
support::AgentResult<void> run_runtime_initialization(DesktopState& state);

// Replaces the four fields; a progress above 100 is stored as 100.
void set_initialization_status(DesktopState& state, bool initializing, unsigned progress, std::string_view key,
                               std::optional<std::string> error);

}  // namespace vandrelix::desktop
