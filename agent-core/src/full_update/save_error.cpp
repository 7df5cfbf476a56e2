#include "full_update/save_error.hpp"

#include <cerrno>

namespace vandrelix::full_update {

namespace {

// std::filesystem reports errno values in the generic category, our own calls in the system one.
bool is_storage_full(const std::error_code& error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
  return error.value() == ENOSPC || error.value() == EDQUOT;
}

}  // namespace

support::AgentError map_save_error(const std::error_code& error) {
  return support::make_agent_error(is_storage_full(error) ? "agent.update.diskFull" : "agent.update.saveFailed");
}

}  // namespace vandrelix::full_update
