// Starts a program that is meant to outlive us (an installer that replaces this program, a file
// manager): in a session of its own, so no signal aimed at our process group or terminal reaches
// it, with standard input on /dev/null, output and error each on /dev/null or our own, no other
// descriptor of ours, and not waited for. A waiter thread reaps it, so it leaves no zombie behind
// while we still run, and may be told how it ended.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vandrelix::platform {

struct DetachedOptions {
  // Standard output and error each ours, or /dev/null: a program gets our standard error so that
  // its own complaints are seen there, and our output only when what it prints is meant for it.
  bool inherit_output = false;
  bool inherit_error = false;
  // Called on the waiter thread with the exit code (128 + s for a death by signal s). Not called
  // when no waiter thread could be made.
  std::function<void(int code)> on_exit;
};

// A program name without a slash is looked up through PATH; each argument is one argv entry,
// handed over unchanged (no shell). The error is that of the start itself, exec failures included.
// With an `environment` ("NAME=value" entries) the child gets that one, and a bare name is looked
// up in its PATH; without, ours.
std::expected<void, std::error_code> start_detached_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment = std::nullopt, const DetachedOptions& options = {});

}  // namespace vandrelix::platform
