#include "manager/supervision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"

namespace vandrelix::manager {

using support::make_agent_error;

namespace {

// How a child that ended is recorded, by the status read and the exit watcher alike: the caller
// took it out of its slot, and records its end once the slot lock is released. A failed end
// waits for the last of the error output first, which usually tells why it failed; the slot
// stays free meanwhile, so a status read, a stop or a start need not wait for it.
struct EndedChild {
  int code = 0;
  std::uint64_t child = 0;
  // The phase seen as the child left the slot. record_failed_exit compares it later to learn
  // whether someone else changed the phase during the wait.
  InstancePhase phase_at_end = InstancePhase::running;
};

EndedChild take_ended_child(RuntimeProcess& process, std::optional<RuntimeChild>& slot, int code) {
  std::uint64_t child = slot->number;
  slot.reset();
  if (code == 0) process.phase.set(InstancePhase::stopped);
  return {code, child, process.phase.get()};
}

// A start changes the count with the slot locked: what this tells with the slot locked holds
// until the lock is released.
bool is_latest(const RuntimeProcess& process, std::uint64_t child) {
  return process.children_started.get() == child;
}

void record_failed_exit(RuntimeProcess& process, const EndedChild& ended) {
  // A later child's start ends the wait: the tail, the phase and the last error are that
  // child's from then on, and the old child's output went with the tail's reset.
  auto deadline = std::chrono::steady_clock::now() + process.timings.runtime.stderr_drain;
  while (!process.stderr_tail.with([](StderrTail& tail) { return tail.stream_ended; }) &&
         is_latest(process, ended.child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string joined;
  process.child_slot.with([&](std::optional<RuntimeChild>&) {
    if (!is_latest(process, ended.child)) return;
    joined = process.stderr_tail.with([](StderrTail& tail) { return join_stderr_tail(tail); });
  });
  log_captured_stderr(process.launch_spec.instance_id, process.launch_spec.port, static_cast<std::uint32_t>(ended.code),
                      joined);
  auto error = classify_runtime_stderr(joined);
  process.child_slot.with([&](std::optional<RuntimeChild>&) {
    if (!is_latest(process, ended.child)) return;
    process.last_error.set(std::move(error));
    // A stop keeps the phase it set.
    if (process.phase.get() == ended.phase_at_end) process.phase.set(InstancePhase::error);
  });
}

// The child was taken out of its slot by whoever noticed its end: a stop never gets here.
void record_exit(RuntimeProcess& process, const EndedChild& ended) {
  if (ended.code != 0) record_failed_exit(process, ended);
  report_runtime_end(process, ended.child);
}

void log_status_failure(const RuntimeProcess& process, const std::error_code& error) {
  support::diagnostic(fmt::format("[Vandrelix] unable to read Runtime process status for {}: {}",
                                  process.launch_spec.instance_id, support::describe_io_error(error)));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

void report_runtime_end(RuntimeProcess& process, std::uint64_t child) {
  if (!process.ended_handler) return;
  RuntimeEnd end{process.launch_spec.instance_id, child};
  process.ended_handler->with([&](const RuntimeEndedHandler& handler) {
    if (handler) handler(end);
  });
}

void append_stderr_line(StderrTail& tail, std::string_view raw_line) {
  std::string decoded = support::decode_utf8_lossy(raw_line);
  while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
  std::string line(support::trim_white_space(decoded));
  if (line.empty()) return;
  // The sum stops at the largest value instead of wrapping round to a small one, which would make
  // the tail look almost empty.
  tail.bytes = line.size() > std::numeric_limits<std::uint64_t>::max() - tail.bytes
                   ? std::numeric_limits<std::uint64_t>::max()
                   : tail.bytes + line.size();
  tail.lines.push_back(std::move(line));
  // Drops from the front, so the newest lines survive. With 65,000 bytes held, a new line of 1,000
  // makes 66,000, and old lines go until at most 65,536 remain. The line feeds that joining adds
  // are not counted.
  while (!tail.lines.empty() && (tail.lines.size() > stderr_tail_max_lines || tail.bytes > stderr_tail_max_bytes)) {
    // The minimum keeps the unsigned count from going below zero if the sum was capped before.
    tail.bytes -= std::min<std::uint64_t>(tail.bytes, tail.lines.front().size());
    tail.lines.pop_front();
  }
}

void clear_stderr_tail(StderrTail& tail) {
  tail.lines.clear();
  tail.bytes = 0;
}

void reset_stderr_tail(StderrTail& tail) {
  clear_stderr_tail(tail);
  tail.stream_ended = false;
}

std::string join_stderr_tail(const StderrTail& tail) {
  std::string out;
  for (const auto& line : tail.lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The thread owns the descriptor. Each chunk of up to 8,192 bytes is cut at line feeds, and a
// piece without one stays in the line buffer until a later chunk completes it.
void spawn_stderr_reader(platform::FileDescriptor stream, std::shared_ptr<RuntimeProcess> process, bool echo) {
  std::thread([stream = std::move(stream), process = std::move(process), echo]() {
    // A raw line is kept only up to the tail's byte limit: a longer one would empty the tail
    // anyway, so the rest of it up to its line feed is skipped and memory stays bounded even for
    // a child that never ends a line.
    std::string line;
    bool overlong = false;
    char buffer[8192];
    auto finish_line = [&] {
      if (echo) {
        std::string shown = support::decode_utf8_lossy(line);
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
        support::diagnostic(shown);
      }
      process->stderr_tail.with([&](StderrTail& tail) {
        if (overlong) {
          clear_stderr_tail(tail);
        } else {
          append_stderr_line(tail, line);
        }
      });
      line.clear();
      overlong = false;
    };
    for (;;) {
      auto n = platform::read_some(stream, buffer);
      // A read error ends the loop just like the end of the stream, so the waiting side is still
      // told below.
      if (!n || *n == 0) break;
      std::string_view chunk(buffer, *n);
      while (!chunk.empty()) {
        auto lf = chunk.find('\n');
        auto piece = chunk.substr(0, lf);
        if (!overlong) {
          // Takes at most one byte beyond the limit, which is enough to tell an overlong line from
          // one that just fits. With 65,536 bytes held, a piece of 100 adds one, the size becomes
          // 65,537 and the line is marked. The size cannot pass that, so the subtraction does not
          // wrap.
          line.append(piece.substr(0, std::min<std::size_t>(piece.size(), stderr_tail_max_bytes + 1 - line.size())));
          if (line.size() > stderr_tail_max_bytes) overlong = true;
        }
        if (lf == std::string_view::npos) break;
        finish_line();
        chunk.remove_prefix(lf + 1);
      }
    }
    // Output that ends without a line feed still counts as a line, and it is often the last
    // message before a crash.
    if (!line.empty() || overlong) finish_line();
    // Set after the last line is stored, because record_failed_exit stops waiting and joins the
    // tail as soon as it sees this.
    process->stderr_tail.with([](StderrTail& tail) { tail.stream_ended = true; });
  }).detach();
}

void watch_runtime_exit(std::shared_ptr<RuntimeProcess> process, pid_t pid) {
  std::thread([process = std::move(process), pid]() {
    for (;;) {
      std::this_thread::sleep_for(process->timings.runtime.exit_watch);
      std::optional<EndedChild> ended_child;
      bool done = process->child_slot.with([&](std::optional<RuntimeChild>& slot) {
        // An empty slot means that a stop or a status read took the child, and another pid means
        // that a newer child took its place. Either way this watcher has nothing left to record.
        if (!slot || slot->process.pid() != pid) return true;
        auto ended = slot->process.try_wait();
        if (!ended) {
          log_status_failure(*process, ended.error());
          // An unreadable status is not an end. The phase stays and the next period asks again,
          // whereas a status read that fails this way sets the phase to error.
          process->last_error.set(make_agent_error("agent.operation.failed"));
          return false;
        }
        if (!*ended) return false;
        ended_child = take_ended_child(*process, slot, **ended);
        return true;
      });
      if (ended_child) record_exit(*process, *ended_child);
      if (done) return;
    }
  }).detach();
}

std::string exit_status_text(std::uint32_t code) {
  // A negative code arrives here converted to unsigned, so -1 prints as 0xffffffff, while 139
  // prints as 139.
  if (code & 0x8000'0000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

void log_captured_stderr(std::string_view instance_id, std::uint16_t port, std::uint32_t code, std::string_view joined) {
  support::diagnostic(fmt::format("[Vandrelix] Runtime instance {} on port {} exited during startup: {}", instance_id,
                                  port, exit_status_text(code)));
  if (!support::trim_white_space(joined).empty()) {
    support::diagnostic_block(fmt::format("[Vandrelix] captured Runtime stderr:\n{}\n", joined));
  }
}

support::AgentError classify_runtime_stderr(std::string_view text) {
  std::string lower(text);
  // Lowers ASCII letters only, which leaves the bytes of multi-byte characters intact, so the
  // Chinese phrase below still matches.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto any = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(lower, p); });
  };
  // The groups are tried in order and the first match decides, so moving one changes the result.
  // Output naming both a database and "permission denied" gives dataUnreadable, because the
  // database group is tested before the folder group.
  if (any({"address already in use", "bindexception", "地址已在使用"})) {
    return make_agent_error("agent.startup.alreadyRunning");
  }
  // The last condition needs both parts, but they may stand anywhere in the text, even on
  // different lines.
  if (any({"unsatisfiedlinkerror", "noclassdeffounderror", "classnotfoundexception", "wrong architecture",
           "bad cpu type"}) ||
      (contains(lower, "unable to load") && contains(lower, "native"))) {
    return make_agent_error("agent.startup.filesBroken");
  }
  if (any({"outofmemoryerror", "cannot allocate memory", "native memory allocation"})) {
    return make_agent_error("agent.startup.lowMemory");
  }
  if (any({"sqlite", "sqlcipher", "database"})) return make_agent_error("agent.startup.dataUnreadable");
  if (any({"accessdeniedexception", "permission denied", "access is denied", "read-only file system"})) {
    return make_agent_error("agent.startup.folderInaccessible");
  }
  return make_agent_error("agent.startup.failed");
}

RuntimeStatus poll_runtime_status(RuntimeProcess& process) {
  RuntimeStatus status;
  status.runtime_program = runtime_program(process.location, process.runtime_dir);
  status.runtime_installed = runtime_available(process.location, process.runtime_dir);
  std::optional<EndedChild> ended_child;
  process.child_slot.with([&](std::optional<RuntimeChild>& slot) {
    if (!slot) return;
    auto ended = slot->process.try_wait();
    if (!ended) {
      log_status_failure(process, ended.error());
      process.last_error.set(make_agent_error("agent.operation.failed"));
      process.phase.set(InstancePhase::error);
      // The child is still in the slot, so its pid is reported even though its state could not be
      // read.
      status.pid = static_cast<std::uint32_t>(slot->process.pid());
    } else if (*ended) {
      ended_child = take_ended_child(process, slot, **ended);
    } else {
      status.pid = static_cast<std::uint32_t>(slot->process.pid());
    }
  });
  // Done outside the slot lock, since recording a failed end takes that lock again. It comes
  // before the phase and error are read below, so this status already shows the end, at the cost
  // of waiting up to the drain time.
  if (ended_child) record_exit(process, *ended_child);
  status.phase = process.phase.get();
  status.installed_version = installed_runtime_manifest_version(process.location, process.runtime_dir);
  status.instance_id = process.launch_spec.instance_id;
  status.port = process.launch_spec.port;
  status.last_error = process.last_error.get();
  status.checked_at = std::chrono::system_clock::now();
  return status;
}

std::expected<void, RuntimeError> stop_runtime_process(RuntimeProcess& process) {
  // Taking the child out first frees the slot lock for the whole wait below, so status reads are
  // not held up. The exit watcher then finds the slot empty and finishes, so a requested stop is
  // not recorded as a failure.
  auto child = process.child_slot.with([](std::optional<RuntimeChild>& slot) { return std::exchange(slot, std::nullopt); });
  if (!child) {
    process.phase.set(InstancePhase::stopped);
    return {};
  }
  process.phase.set(InstancePhase::stopping);
  // The end of its standard input is the request to finish. The exit code is not looked at
  // afterwards, so a child that ends with a non-zero code within the grace period still counts as
  // stopped.
  child->process.close_stdin();
  auto ended = child->process.wait_for(process.timings.runtime.stop_grace);
  std::error_code failure;
  if (!ended) {
    // An error means that waiting itself failed, and no kill is tried. An empty result means that
    // the grace period ran out.
    failure = ended.error();
  } else if (!*ended) {
    // The runtime did not honour the end of its standard input.
    if (auto killed = child->process.kill(); !killed) {
      failure = killed.error();
    } else if (auto waited = child->process.wait(); !waited) {
      failure = waited.error();
    }
  }
  if (failure) {
    support::diagnostic(fmt::format("[Vandrelix] unable to stop Runtime instance {}: {}", process.launch_spec.instance_id,
                                    support::describe_io_error(failure)));
    process.phase.set(InstancePhase::error);
    process.last_error.set(make_agent_error("agent.operation.failed"));
    return std::unexpected(RuntimeIo{failure});
  }
  process.phase.set(InstancePhase::stopped);
  return {};
}

std::expected<RuntimeStatus, RuntimeError> stop_runtime(RuntimeProcess& process) {
  // Held across both calls, so no other holder of this lock can act between the stop and the
  // status returned for it.
  std::lock_guard start_stop(process.start_stop_lock);
  if (auto stopped = stop_runtime_process(process); !stopped) return std::unexpected(stopped.error());
  return poll_runtime_status(process);
}

AgentResult<RuntimeInstanceView> stop_instance(RuntimeInstanceManager& manager, std::string_view instance_id) {
  std::lock_guard operation(manager.operation_lock());
  auto registration = manager.registry().find_registration(instance_id);
  if (!registration) return std::unexpected(registration.error());
  auto process = manager.get_or_create_runtime(*registration);
  if (!process) return std::unexpected(process.error());
  if (auto stopped = stop_runtime(**process); !stopped) return std::unexpected(log_runtime_failure(stopped.error()));
  // Cleared only after the stop succeeded, so a failed stop leaves the saved wish to run
  // unchanged.
  if (auto saved = manager.registry().set_desired_running(instance_id, false); !saved) {
    return std::unexpected(saved.error());
  }
  // The view shows the registration as it now stands, not as it was read before the stop.
  registration->desired_running = false;
  return manager.build_instance_view(**process, *registration);
}

void stop_all_instances(RuntimeInstanceManager& manager) {
  std::vector<std::thread> stops;
  for (auto& process : manager.all_runtimes()) {
    // One thread for each runtime lets the grace periods overlap: three runtimes that each use
    // theirs up take about one period, not three. The pointer is captured by copy, and all threads
    // are joined before returning.
    stops.emplace_back([process] {
      if (auto stopped = stop_runtime(*process); !stopped) {
        support::diagnostic("[Vandrelix] unable to stop Runtime instance: " + describe_runtime_error(stopped.error()));
      }
    });
  }
  for (auto& stop : stops) stop.join();
}

}  // namespace vandrelix::manager
