#include "platform/detached_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/process.hpp"
#include "support/io_error.hpp"

extern char** environ;

namespace vandrelix::platform {

namespace {

void reap_when_done(pid_t pid, std::function<void(int code)> on_exit) {
  try {
    std::thread([pid, on_exit = std::move(on_exit)] {
      int status = 0;
      int rc = 0;
      while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (rc < 0 || !on_exit) return;
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      try {
        on_exit(code);
      } catch (...) {
        // Nothing may leave the thread; what the caller does on exit reports its own failures.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the child still runs and is reaped when we exit.
  }
}

}  // namespace

std::expected<void, std::error_code> start_detached_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment, const DetachedOptions& options) {
  std::string path = program;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (environment) {
    auto found = find_program(program, *environment);
    if (!found) return std::unexpected(found.error());
    path = std::move(*found);
    env_text = *environment;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& entry : argv_text) argv.push_back(entry.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.inherit_output) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!options.inherit_error) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The installer outlives us: a lock or socket of ours that other code opened without
  // close-on-exec must not stay open in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A fresh signal mask and default dispositions: the installer must not inherit what this
  // program blocked or ignored (SIGPIPE is ignored here process-wide).
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int error = environment ? ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data())
                          : ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(support::errno_code(error));
  reap_when_done(pid, options.on_exit);
  return {};
}

}  // namespace vandrelix::platform
