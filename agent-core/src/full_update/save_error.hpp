// The key of a file error met while the update service saves a package: a full disk or an
// exhausted quota is "agent.update.diskFull", every other error "agent.update.saveFailed".
#pragma once

#include <system_error>

#include "support/agent_error.hpp"

namespace vandrelix::full_update {

support::AgentError map_save_error(const std::error_code& error);

}  // namespace vandrelix::full_update
