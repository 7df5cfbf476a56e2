#include "manager/runtime_start.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <utility>

#include "manager/launch_contract.hpp"
#include "manager/supervision.hpp"
#include "paths/path_form.hpp"
#include "paths/stored_file.hpp"
#include "platform/loopback.hpp"
#include "platform/process.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"

namespace vandrelix::manager {

using support::make_agent_error;

namespace {

std::expected<platform::ChildProcess, RuntimeError> start_child(const std::shared_ptr<RuntimeProcess>& process);

// Nothing while an earlier child still runs; else the process id of the new child.
using SlotOutcome = std::expected<std::optional<pid_t>, RuntimeError>;

}  // namespace

std::expected<void, RuntimeError> spawn_runtime_process(std::shared_ptr<RuntimeProcess> process) {
  // The slot stays locked for the whole start, so a status read, a stop or an exit watcher of
  // this runtime waits until the start is over.
  std::optional<std::uint64_t> ended_child;
  SlotOutcome outcome = process->child_slot.with([&](std::optional<RuntimeChild>& slot) -> SlotOutcome {
    if (slot) {
      auto ended = slot->process.try_wait();
      if (!ended) return std::unexpected(RuntimeIo{ended.error(), std::nullopt});
      if (!*ended) {
        process->phase.set(InstancePhase::running);
        return std::optional<pid_t>{};
      }
      // Neither logged nor classified here, as the new child takes over the tail and the
      // phase; but reported, since its watcher finds another child in the slot and says nothing.
      ended_child = slot->number;
      slot.reset();
    }
    process->phase.set(InstancePhase::starting);
    process->stderr_tail.with([](StderrTail& tail) { reset_stderr_tail(tail); });

    auto child = start_child(process);
    if (!child) {
      support::diagnostic(fmt::format("[Vandrelix] unable to start Runtime instance {}: {}",
                                      process->launch_spec.instance_id, describe_runtime_error(child.error())));
      process->phase.set(InstancePhase::error);
      process->last_error.set(map_runtime_error(child.error()));
      return std::unexpected(child.error());
    }
    pid_t pid = child->pid();
    place_child(*process, slot, std::move(*child));
    process->phase.set(InstancePhase::running);
    process->last_error.set(std::nullopt);
    return std::optional<pid_t>{pid};
  });
  if (outcome && *outcome) watch_runtime_exit(process, **outcome);
  if (ended_child) report_runtime_end(*process, *ended_child);
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

namespace {

std::expected<void, RuntimeError> test_port_free(std::uint16_t port) {
  auto probed = platform::probe_loopback_port(port);
  if (probed) return {};
  if (probed.error() == std::errc::address_in_use) {
    return std::unexpected(RuntimeMessage{make_agent_error("agent.startup.alreadyRunning")});
  }
  support::diagnostic(fmt::format("[Vandrelix] unable to reserve Runtime loopback port {}: {}", port,
                                  support::describe_io_error(probed.error())));
  return std::unexpected(RuntimeMessage{make_agent_error("agent.startup.failed")});
}

// A runtime must never write its data through a link planted at one of its folders.
std::expected<void, RuntimeError> make_runtime_folder(const fs::path& dir, mode_t mode) {
  if (auto made = paths::create_folders(dir, mode); !made) {
    return std::unexpected(RuntimeIo{made.error(), std::nullopt});
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(RuntimeIo{support::last_errno(), std::nullopt});
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(RuntimeIo{support::errno_code(EINVAL), "Runtime directory cannot be a symbolic link: " +
                                                                      support::decode_utf8_lossy(dir.native())});
  }
  return {};
}

// Everything from the port test to the key hand-off; a failure here happens before a child exists.
std::expected<platform::ChildProcess, RuntimeError> start_child(const std::shared_ptr<RuntimeProcess>& process) {
  const RuntimeLaunchSpec& spec = process->launch_spec;
  if (auto free = test_port_free(spec.port); !free) return std::unexpected(free.error());

  // The data folder holds the binding file and the runtime's secrets: owner-only like the
  // agent's own data folder. The host files folder is the files folder.
  for (auto [dir, mode] : {std::pair{&spec.data_dir, mode_t{0700}}, {&spec.cache_dir, mode_t{0700}},
                           {&spec.files_dir, mode_t{0755}}}) {
    if (auto made = make_runtime_folder(*dir, mode); !made) return std::unexpected(made.error());
  }

  auto binding = write_agent_binding(spec.data_dir, spec.instance_id, spec.access_token);
  if (!binding) return std::unexpected(RuntimeIo{binding.error(), std::nullopt});

  auto command = build_runtime_command(process->location, process->runtime_dir);
  if (!command) return std::unexpected(command.error());
  const bool developer_mode = command->way == RuntimeWay::developer_project;

  platform::SpawnRequest request;
  request.program = command->program.native();
  request.arguments = command->arguments;
  request.working_dir = paths::normalize_path(runtime_working_dir(process->location, process->runtime_dir));
  request.environment = build_runtime_environment(process->location, process->runtime_dir, spec, *command, *binding);
  request.stdout_mode = developer_mode ? platform::StdoutMode::inherit : platform::StdoutMode::discard;
  auto child = platform::spawn_process(request);
  if (!child) return std::unexpected(RuntimeIo{child.error(), std::nullopt});

  // The reader first, so nothing the child writes while it takes the key is lost.
  spawn_stderr_reader(child->take_stderr(), process, developer_mode);

  // The input stays open afterwards: closing it is how the runtime is told to end.
  if (!developer_mode) {
    support::SecretText line = bundle_key_line();
    if (auto written = child->write_stdin(line.view()); !written) {
      support::diagnostic(fmt::format("[Vandrelix] unable to hand off Runtime bundle key for {}: {}", spec.instance_id,
                                      support::describe_io_error(written.error())));
    }
  }
  return std::move(*child);
}

}  // namespace

}  // namespace vandrelix::manager
