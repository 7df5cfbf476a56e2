// Starts a program that is meant to outlive us (an installer that replaces this program): in a
// session of its own, so no signal aimed at our process group or terminal reaches it, with
// standard input, output and error on /dev/null, no other descriptor of ours, and not waited for. A waiter thread reaps it, so
// it leaves no zombie behind while we still run.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace vandrelix::platform {

// A program name without a slash is looked up through PATH; each argument is one argv entry,
// handed over unchanged (no shell). The error is that of the start itself, exec failures included.
std::expected<void, std::error_code> start_detached_process(const std::string& program,
                                                            const std::vector<std::string>& args);

}  // namespace vandrelix::platform
