// Runs a short query program with no window and no input, and gives its standard output when it
// ends well within a time limit. A program that runs past the limit is left to finish on its own
// and is reaped in the background, so the caller never waits longer than the limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/environment.hpp"

namespace vandrelix::platform {

// The program is found through the PATH of `env` (a name with a slash is used as it stands) and
// runs with exactly the variables of `env`. Gives the standard output decoded as UTF-8 (invalid
// sequences replaced) when the program exits with code 0 before the limit; otherwise nothing.
std::optional<std::string> run_hidden_command(const std::string& program, const std::vector<std::string>& args,
                                              const support::Environment& env, std::chrono::milliseconds limit);

}  // namespace vandrelix::platform
