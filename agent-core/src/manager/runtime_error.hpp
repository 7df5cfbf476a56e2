// Why starting or stopping a runtime failed: not installed, a ready AgentError, or an
// operating-system error; its display text for the diagnostic lines, and its AgentError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "support/agent_error.hpp"

namespace vandrelix::manager {

struct RuntimeNotInstalled {
  std::filesystem::path path;  // the runtime folder joined with "current"
};
struct RuntimeMessage {
  support::AgentError error;
};
struct RuntimeIo {
  std::error_code error;
  // A text of our own in place of the system's message ("Runtime directory cannot be ...").
  std::optional<std::string> text;
};

using RuntimeError = std::variant<RuntimeNotInstalled, RuntimeMessage, RuntimeIo>;

// "Vandrelix Runtime is not installed: {path}", the carried text, or
// "local Runtime operation failed: {error}".
std::string describe_runtime_error(const RuntimeError& error);

// notInstalled; the carried error; by the error's kind: not found → filesBroken, permission
// denied or read-only → folderInaccessible, else operation.failed.
support::AgentError map_runtime_error(const RuntimeError& error);

// Writes "[Vandrelix] Runtime operation failed: {error}" and gives map_runtime_error.
support::AgentError log_runtime_failure(const RuntimeError& error);

}  // namespace vandrelix::manager
