/*
 * Works from one snapshot of the active ids, taken before anything stops, since stopping an
 * instance changes the phase that put it on the list. The stop loop sorts that snapshot into ids
 * that stopped and a failure flag, and the start loop walks just the stopped ids, so registry
 * order is kept throughout.
 */
#include "update/instance_restart.hpp"

#include "manager/startup_sequence.hpp"
#include "manager/supervision.hpp"
#include "patch/patch_install.hpp"

namespace vandrelix::update {

support::AgentResult<patch::RuntimeVersionView> restart_instances_for_update(manager::RuntimeInstanceManager& manager,
                                                                             const network::NetworkManager& network,
                                                                             patch::UpdateShell& shell,
                                                                             patch::RuntimeVersionView view) {
  std::vector<std::string> active = active_instance_ids(manager);
  if (!active.empty()) patch::emit_update_progress(shell, "agent.update.progress.stopping", 100);

  bool failed = false;
  std::vector<std::string> stopped;
  // A failed stop does not end the loop. With A, B and C active and B failing to stop, A and C are
  // still started again, and the answer is the failure.
  for (const std::string& id : active) {
    shell.close_runtime_window(id);
    if (manager::stop_instance(manager, id)) {
      stopped.push_back(id);
    } else {
      failed = true;
    }
  }

  // An instance whose stop failed is left as it is: starting it would meet its old child.
  if (!stopped.empty()) {
    patch::emit_update_progress(shell, "agent.update.progress.restarting", 100);
    for (const std::string& id : stopped) {
      if (!manager::start_instance(manager, id, network)) failed = true;
    }
  }

  // Runs on every path, also when no instance was active or a restart failed.
  patch::prune_patch_folder(manager.runtime_dir());
  if (failed) return support::agent_failure("agent.update.restartManually");
  return view;
}

std::vector<std::string> active_instance_ids(const manager::RuntimeInstanceManager& manager) {
  std::vector<std::string> ids = manager.registry().registry_read([](const instances::RuntimeInstanceRegistry& r) {
    std::vector<std::string> out;
    for (const auto& registration : r.instances) out.push_back(registration.instance_id);
    return out;
  });
  // Phases are asked for after the registry read has returned, so its callback does nothing but
  // copy ids.
  std::erase_if(ids, [&](const std::string& id) {
    switch (manager.instance_phase(id)) {
      case manager::InstancePhase::starting:
      case manager::InstancePhase::running:
      case manager::InstancePhase::stopping:
      case manager::InstancePhase::updating: return false;
      case manager::InstancePhase::stopped:
      case manager::InstancePhase::error: return true;
    }
    // Reached just for a value outside the enumerators, which counts as inactive. Leaving out a
    // default label lets the compiler warn when a new phase is not handled above.
    return true;
  });
  return ids;
}

}  // namespace vandrelix::update
