// The update lock: no two update flows (runtime patch, local patch, full package download, full
// install) ever overlap. Each takes it without waiting before it does anything else and holds it
// until its work, restart of the instances included, has ended.
#pragma once

#include <mutex>

#include "support/agent_error.hpp"

namespace vandrelix::patch {

class UpdateLock {
 public:
  using Held = std::unique_lock<std::mutex>;

  // The held lock, or "agent.update.busy" at once when another flow holds it.
  support::AgentResult<Held> try_take() {
    Held held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return support::agent_failure("agent.update.busy");
    return held;
  }

 private:
  std::mutex mutex_;
};

}  // namespace vandrelix::patch
