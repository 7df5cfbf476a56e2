#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace vandrelix::platform {

namespace {

std::error_code errno_error(int e) { return std::error_code(e, std::system_category()); }

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

std::expected<Pipe, std::error_code> make_pipe();
std::expected<std::string, std::error_code> resolve_program(const SpawnRequest& request);

// posix_spawn's own objects, destroyed on every road out.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

std::expected<ChildProcess, std::error_code> spawn_process(const SpawnRequest& request) {
  ignore_broken_pipe_signal();

  auto program = resolve_program(request);
  if (!program) return std::unexpected(program.error());

  auto input = make_pipe();
  if (!input) return std::unexpected(input.error());
  auto error_output = make_pipe();
  if (!error_output) return std::unexpected(error_output.error());
  Pipe output;
  if (request.stdout_mode == StdoutMode::pipe) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    output = std::move(*made);
  }

  // Only the child's own ends are placed on 0, 1 and 2; every other descriptor of ours is
  // close-on-exec and disappears at the exec (and is closed before it, below).
  SpawnSettings settings;
  int rc = posix_spawn_file_actions_adddup2(&settings.actions, input->read_end.get(), STDIN_FILENO);
  if (rc == 0 && request.stdout_mode == StdoutMode::discard) {
    rc = posix_spawn_file_actions_addopen(&settings.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (rc == 0 && request.stdout_mode == StdoutMode::pipe) {
    rc = posix_spawn_file_actions_adddup2(&settings.actions, output.write_end.get(), STDOUT_FILENO);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&settings.actions, error_output->write_end.get(), STDERR_FILENO);
  }
  // Descriptors that other code opened without close-on-exec stay out of the child as well.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
  if (rc == 0 && !request.working_dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&settings.actions, request.working_dir.c_str());
  }

  // Its own group, so a kill reaches whatever the child started; SIGPIPE back to its default,
  // since we ignore it and an ignored signal survives the exec; no signal blocked.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&settings.attributes, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&settings.attributes, &default_signals);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&settings.attributes, &no_signals);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&settings.attributes,
                                  POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return std::unexpected(errno_error(rc));

  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.environment.size() + 1);
  for (const auto& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // glibc reports a failed chdir or exec of the child through the return value.
  pid_t pid = -1;
  rc = posix_spawn(&pid, program->c_str(), &settings.actions, &settings.attributes, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_error(rc));

  return ChildProcess(pid, std::move(input->write_end), std::move(output.read_end),
                      std::move(error_output->read_end));
}

// ---- the running child ----

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reap_on_drop();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap_on_drop(); }

void ChildProcess::reap_on_drop() {
  if (pid_ < 0) return;
  stdin_.reset();
  auto ended = try_wait();
  if (ended && !*ended) {
    (void)kill();
    (void)wait();
  }
  pid_ = -1;
}

std::expected<void, std::error_code> ChildProcess::write_stdin(std::string_view bytes) {
  if (!stdin_.valid()) return std::unexpected(errno_error(EBADF));
  while (!bytes.empty()) {
    ssize_t written = ::write(stdin_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ < 0) return std::unexpected(errno_error(ECHILD));
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(errno_error(errno));
  if (got == 0) return std::optional<int>{};
  exit_code_ = exit_code_from_status(status);
  return exit_code_;
}

std::expected<std::optional<int>, std::error_code> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  // A process descriptor (always close-on-exec) wakes us the moment the child ends, so a stop
  // returns with the runtime's own exit; without one, the child is asked every 10 ms.
  constexpr auto step = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  FileDescriptor pidfd(pid_ >= 0 && !exit_code_ ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1);
  for (;;) {
    auto ended = try_wait();
    if (!ended || *ended) return ended;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<int>{};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    }
  }
}

std::expected<int, std::error_code> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ < 0) return std::unexpected(errno_error(ECHILD));
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(errno_error(errno));
  exit_code_ = exit_code_from_status(status);
  return *exit_code_;
}

std::expected<void, std::error_code> ChildProcess::kill() {
  // Once reaped, the pid may belong to someone else: never signal it then.
  if (exit_code_ || pid_ < 0) return {};
  if (::kill(-pid_, SIGKILL) == 0) return {};
  if (errno != ESRCH) return std::unexpected(errno_error(errno));
  // The child left its group; it is still ours until reaped.
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(errno_error(errno));
}

// ---- small pieces ----

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int exit_code_from_status(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<std::size_t, std::error_code> read_some(const FileDescriptor& fd, std::span<char> buffer) {
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno_error(errno));
  }
}

namespace {

// A pipe end numbered 0, 1 or 2 (our own standard streams were closed) would be overwritten by
// the child's own dup2 before it is used; such ends are moved up first.
std::expected<void, std::error_code> lift_above_standard_streams(FileDescriptor& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno_error(errno));
  fd = FileDescriptor(moved);
  return {};
}

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
  Pipe made{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
  if (auto lifted = lift_above_standard_streams(made.read_end); !lifted) return std::unexpected(lifted.error());
  if (auto lifted = lift_above_standard_streams(made.write_end); !lifted) return std::unexpected(lifted.error());
  return made;
}

bool is_runnable_file(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view path_variable(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  // What the C library's own search uses when PATH is not set.
  return "/bin:/usr/bin";
}

std::expected<std::string, std::error_code> resolve_program(const SpawnRequest& request) {
  if (request.program.empty()) return std::unexpected(errno_error(ENOENT));
  if (request.program.find('/') != std::string::npos) {
    // The child changes folder before the exec; a relative program means one of ours.
    std::error_code error;
    auto absolute = std::filesystem::absolute(request.program, error);
    if (error) return std::unexpected(error);
    return absolute.string();
  }
  // Only absolute entries: a bare name never runs a file of whatever folder we stand in.
  std::string_view search = path_variable(request.environment);
  while (true) {
    auto colon = search.find(':');
    std::string_view folder = search.substr(0, colon);
    if (folder.starts_with('/')) {
      std::string candidate(folder);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += request.program;
      if (is_runnable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::unexpected(errno_error(ENOENT));
}

}  // namespace

std::expected<std::string, std::error_code> find_program(const std::string& program,
                                                         const std::vector<std::string>& environment) {
  SpawnRequest request;
  request.program = program;
  request.environment = environment;
  return resolve_program(request);
}

}  // namespace vandrelix::platform
