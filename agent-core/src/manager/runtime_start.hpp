// Starting the runtime child of one instance: the free-port test, the instance's folders, the
// binding file, the command and environment of the launch contract, the child itself, the key
// hand-off on its standard input (kept open afterwards as the child's lifetime channel), and the
// two watchers of the child. Readiness and everything after the start belong to the start-up
// sequence and the supervision.
#pragma once

#include <expected>
#include <memory>

#include "manager/runtime_error.hpp"
#include "manager/runtime_process.hpp"

namespace vandrelix::manager {

// The caller holds the process's start/stop lock. Success means a child runs: newly started, or
// the earlier one still running (then nothing else is done). A failure before the child exists
// leaves the phase "error" and the last error set, and nothing started behind.
std::expected<void, RuntimeError> spawn_runtime_process(std::shared_ptr<RuntimeProcess> process);

}  // namespace vandrelix::manager
