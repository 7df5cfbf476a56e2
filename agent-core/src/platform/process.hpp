// Child processes: `spawn_process` starts a program with an exact argument vector, environment and
// working folder, its standard input and error as pipes to us and its standard output inherited,
// discarded or piped, in a process group of its own. `ChildProcess` owns the running child: it
// writes and closes the standard input, hands out the error output, asks without waiting whether
// the child ended, waits, and kills the child's group. Exit codes have one form: a normal end gives
// its status, a death by signal s gives 128 + s.
//
// Written by hand because a runtime's lifetime channel is its standard input: every descriptor
// opened here is close-on-exec, so no pipe end leaks into a later child and keeps a channel open.
// Only our own pid is ever waited for (never -1), so other code that reaps its children is safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vandrelix::platform {

// Owns one file descriptor and closes it when it goes away.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// Reads what is there, at most the buffer's size; 0 at the end of the stream.
std::expected<std::size_t, std::error_code> read_some(const FileDescriptor& fd, std::span<char> buffer);

enum class StdoutMode { discard, inherit, pipe };

struct SpawnRequest {
  // A path (a relative one is taken from our current folder, not the child's), or a bare name
  // looked up in the PATH of `environment`.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> arguments;
  // Empty: the child starts in our current folder.
  std::filesystem::path working_dir;
  // "NAME=value" entries: the child's whole environment, in this order.
  std::vector<std::string> environment;
  StdoutMode stdout_mode = StdoutMode::discard;
};

// A started child. Not safe for concurrent use: one owner at a time (the runtime's child slot).
// Dropping it while the child still runs kills the child's group and reaps it.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes all the bytes to the child's standard input. A child that closed its end gives EPIPE
  // (never a signal); a closed input gives EBADF.
  std::expected<void, std::error_code> write_stdin(std::string_view bytes);
  // Closing the input is how the child is told to end; closing twice is harmless.
  void close_stdin() { stdin_.reset(); }
  bool stdin_open() const { return stdin_.valid(); }

  // The reading ends of the child's error output (and of its output when piped); each is handed
  // out once, afterwards an empty descriptor is given.
  FileDescriptor take_stderr() { return std::move(stderr_); }
  FileDescriptor take_stdout() { return std::move(stdout_); }

  // The exit code once the child has ended, nothing while it runs; never blocks.
  std::expected<std::optional<int>, std::error_code> try_wait();
  // Waits at most `timeout`; nothing when the child still runs then.
  std::expected<std::optional<int>, std::error_code> wait_for(std::chrono::milliseconds timeout);
  // Waits without a limit.
  std::expected<int, std::error_code> wait();

  // SIGKILL to the child's process group; nothing to do once the child has been reaped.
  std::expected<void, std::error_code> kill();

 private:
  friend std::expected<ChildProcess, std::error_code> spawn_process(const SpawnRequest& request);
  ChildProcess(pid_t pid, FileDescriptor in, FileDescriptor out, FileDescriptor err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  void reap_on_drop();

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  FileDescriptor stdin_;
  FileDescriptor stdout_;
  FileDescriptor stderr_;
};

// Fails with the errno of the start: a missing program or working folder gives ENOENT, a file
// that cannot be run EACCES or ENOEXEC.
std::expected<ChildProcess, std::error_code> spawn_process(const SpawnRequest& request);

// The file a request's program names: a path made absolute, or a bare name found in an absolute
// folder of the PATH of `environment` ("NAME=value" entries). ENOENT when there is none.
std::expected<std::string, std::error_code> find_program(const std::string& program,
                                                         const std::vector<std::string>& environment);

// Makes a write to a closed pipe fail with EPIPE instead of ending the program. Done for the whole
// process on the first spawn; the program may call it earlier. Children get the default back.
void ignore_broken_pipe_signal();

// The exit code of a waitpid status: the status of a normal end, 128 + s for a death by signal s.
int exit_code_from_status(int status);

}  // namespace vandrelix::platform
