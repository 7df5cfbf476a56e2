// The single-instance guard: one running copy of the program per user. The running copy listens
// on a Unix stream socket in a folder of its own (normally $XDG_RUNTIME_DIR); a later start finds
// it there, hands over its arguments and working folder, and ends. A lock file beside the socket
// (flock) keeps two starts from both becoming the running copy; the kernel drops that lock with a
// killed copy, and the socket file a killed copy leaves behind is replaced, never obeyed.
// Both sides check the peer's user (SO_PEERCRED): another user's copy is ignored.
#pragma once

#include "shell/shell.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vandrelix::shell {

// What a later start handed over.
struct SecondStart {
  std::vector<std::string> arguments;
  std::string working_dir;
};

// The guard of the running copy: owns the listening socket and removes it when it goes away
// (unless another copy has replaced it meanwhile). It answers every later start from the moment
// it listens, on a thread of its own that touches nothing but the socket, so that a later start
// during this copy's own start-up ends at once; what the starts hand over is held for `serve`.
class SingleInstanceGuard {
 public:
  struct Impl;
  explicit SingleInstanceGuard(std::unique_ptr<Impl> impl);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // From now on `on_second_start` gets every later start, once per start, in the order they came,
  // one at a time: first those held so far (on the calling thread, before serve returns), then
  // each new one on the guard's thread. It must not wait for the guard.
  void serve(std::function<void(SecondStart)> on_second_start);

  const std::filesystem::path& socket_path() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// This start handed itself over to the running copy; it should end now.
struct HandedOver {};

using GuardOutcome = std::variant<std::unique_ptr<SingleInstanceGuard>, HandedOver>;

// Becomes the running copy, or hands `start` to the one that runs; a running copy that does not
// answer the hand-over (it stalls, or drops it unread) is an error. `folder` must exist; the socket
// is "{name}.sock" and the lock file "{name}.lock" in it, both owner-only.
ShellResult<GuardOutcome> acquire_single_instance(const std::filesystem::path& folder, const std::string& name,
                                                  const SecondStart& start);

}  // namespace vandrelix::shell
