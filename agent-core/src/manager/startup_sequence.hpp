// Starting an instance fully: the launch under the operation lock, then, without it, the wait
// until the runtime answers its readiness probe while its exit is watched, the network setting
// and the files folder handed over, and the view. A start that fails on the way is undone by
// stopping the instance.
#pragma once

#include <string_view>

#include "manager/instance_manager.hpp"
#include "network/network_manager.hpp"

namespace vandrelix::manager {

AgentResult<RuntimeInstanceView> start_instance(RuntimeInstanceManager& manager, std::string_view instance_id,
                                                const network::NetworkManager& network);

// The same with a stop of the running child in front of the start.
AgentResult<RuntimeInstanceView> restart_instance(RuntimeInstanceManager& manager, std::string_view instance_id,
                                                  const network::NetworkManager& network);

// Called after the launch, with the operation lock released.
AgentResult<RuntimeInstanceView> run_startup_sequence(RuntimeInstanceManager& manager, std::string_view instance_id,
                                                      const network::NetworkManager& network);

}  // namespace vandrelix::manager
