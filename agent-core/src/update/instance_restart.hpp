// Bringing the running instances onto a newly installed runtime patch: the instances that are
// active now are stopped and started again, each in order, and the patch folder is pruned after.
// Lives above the manager and the patch install, which know nothing of each other.
#pragma once

#include <string>
#include <vector>

#include "manager/instance_manager.hpp"
#include "network/network_manager.hpp"
#include "patch/installed_version.hpp"
#include "patch/update_shell.hpp"
#include "support/agent_error.hpp"

namespace vandrelix::update {

// The registered instances whose phase is starting, running, stopping or updating, in registry
// order.
std::vector<std::string> active_instance_ids(const manager::RuntimeInstanceManager& manager);

// Stops every active instance (its window closed first) and starts again those that stopped,
// reporting "stopping" and "restarting" at 100 when there is anything to stop or start, then
// prunes the patch folder. Answers `view` when every stop and start succeeded, else
// "agent.update.restartManually"; the installed patch stays either way.
support::AgentResult<patch::RuntimeVersionView> restart_instances_for_update(manager::RuntimeInstanceManager& manager,
                                                                             const network::NetworkManager& network,
                                                                             patch::UpdateShell& shell,
                                                                             patch::RuntimeVersionView view);

}  // namespace vandrelix::update
