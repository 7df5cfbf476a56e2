// Watching and ending a runtime child: the bounded tail of its error output and what that output
// says went wrong, the exit watcher, the status read, and the stop of one runtime, one instance
// or all of them.
//
// Lock order within one runtime: the start/stop lock, then the child slot, then the tail, the
// last-error and the phase cells, each of those three taken on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "manager/instance_manager.hpp"
#include "manager/runtime_error.hpp"
#include "manager/runtime_process.hpp"
#include "platform/process.hpp"

namespace vandrelix::manager {

inline constexpr std::size_t stderr_tail_max_lines = 160;
inline constexpr std::uint64_t stderr_tail_max_bytes = 65'536;

// Adds one line as the reader stores it (decoded, line ends removed, trimmed; empty lines are
// dropped) and drops the oldest lines until both limits hold.
void append_stderr_line(StderrTail& tail, std::string_view raw_line);

// Forgets every line: a line longer than the byte limit leaves nothing, itself included.
void clear_stderr_tail(StderrTail& tail);

// Empties the tail for a new child, whose error output has not ended yet.
void reset_stderr_tail(StderrTail& tail);

// The lines joined with line feeds, none at the end.
std::string join_stderr_tail(const StderrTail& tail);

// Starts the reader of a child's error output on a thread of its own; it ends with the stream.
// With `echo` each line also goes to our standard error.
void spawn_stderr_reader(platform::FileDescriptor stream, std::shared_ptr<RuntimeProcess> process, bool echo);

// Starts the exit watcher of the child with `pid` on a thread of its own: every exit-watch
// period it asks whether that child ended, and records how.
void watch_runtime_exit(std::shared_ptr<RuntimeProcess> process, pid_t pid);

// Tells the manager's handler, if any, that the child with that number ended by itself. Called
// once per end by whoever took the child out of its slot, with the slot released.
void report_runtime_end(RuntimeProcess& process, std::uint64_t child);

// "exit code: N", or "exit code: 0x…" in lower-case hex when the top bit is set.
std::string exit_status_text(std::uint32_t code);

// The exit line, then the captured output under its heading when there is any.
void log_captured_stderr(std::string_view instance_id, std::uint16_t port, std::uint32_t code, std::string_view joined);

// The agent.startup key that the error output points at.
support::AgentError classify_runtime_stderr(std::string_view text);

struct RuntimeStatus {
  fs::path runtime_program;
  std::string instance_id;
  std::optional<std::string> installed_version;
  std::optional<support::AgentError> last_error;
  std::optional<std::uint32_t> pid;
  std::chrono::system_clock::time_point checked_at;
  std::uint16_t port = 0;
  bool runtime_installed = false;
  InstancePhase phase = InstancePhase::stopped;
};

// Never fails: a child that ended is taken out of the slot and its end recorded.
RuntimeStatus poll_runtime_status(RuntimeProcess& process);

// Closes the child's standard input, waits up to the stop grace, then kills it. The caller holds
// the start/stop lock.
std::expected<void, RuntimeError> stop_runtime_process(RuntimeProcess& process);

// stop_runtime_process under the start/stop lock, then the status.
std::expected<RuntimeStatus, RuntimeError> stop_runtime(RuntimeProcess& process);

// Under the operation lock: stops the runtime and clears `desired_running`.
AgentResult<RuntimeInstanceView> stop_instance(RuntimeInstanceManager& manager, std::string_view instance_id);

// Stops every runtime of this run at the same time; failures are logged, `desired_running` kept.
void stop_all_instances(RuntimeInstanceManager& manager);

}  // namespace vandrelix::manager
