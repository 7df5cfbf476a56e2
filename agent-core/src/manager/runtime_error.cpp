/*
 * Gives a failed runtime operation two forms: a detailed line for the diagnostic log and a coarser
 * AgentError for the caller. The mapping drops paths and system messages, so log_runtime_failure
 * writes the detail before it maps the same error.
 */
#include "manager/runtime_error.hpp"

#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"

namespace vandrelix::manager {

std::string describe_runtime_error(const RuntimeError& error) {
  if (auto* missing = std::get_if<RuntimeNotInstalled>(&error)) {
    return "Vandrelix Runtime is not installed: " + support::decode_utf8_lossy(missing->path.native());
  }
  if (auto* message = std::get_if<RuntimeMessage>(&error)) return message->error.text();
  // Only RuntimeIo is left here; a fourth alternative in the variant would make this std::get
  // throw.
  const auto& io = std::get<RuntimeIo>(error);
  return "local Runtime operation failed: " + io.text.value_or(support::describe_io_error(io.error));
}

support::AgentError map_runtime_error(const RuntimeError& error) {
  if (std::holds_alternative<RuntimeNotInstalled>(error)) return support::make_agent_error("agent.runtime.notInstalled");
  if (auto* message = std::get_if<RuntimeMessage>(&error)) return message->error;
  const auto& io = std::get<RuntimeIo>(error).error;
  if (io == std::errc::no_such_file_or_directory) return support::make_agent_error("agent.startup.filesBroken");
  if (support::is_permission_denied(io) || support::is_read_only_fs(io)) {
    return support::make_agent_error("agent.startup.folderInaccessible");
  }
  // A runtime folder refused as a link carries EINVAL, so it ends here; its own text survives only
  // in describe_runtime_error.
  return support::make_agent_error("agent.operation.failed");
}

support::AgentError log_runtime_failure(const RuntimeError& error) {
  support::diagnostic("[Vandrelix] Runtime operation failed: " + describe_runtime_error(error));
  return map_runtime_error(error);
}

}  // namespace vandrelix::manager
