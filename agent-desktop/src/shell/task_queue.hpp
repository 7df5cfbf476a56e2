// Work handed to the shell's thread from other threads, run in the order it was handed over.
// The owner wakes its loop through `wake` when work arrives; once closed, new work is refused and
// queued work is dropped (which releases anyone waiting for it, see Shell::call_on_shell_thread).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vandrelix::shell {

class TaskQueue {
 public:
  explicit TaskQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  void set_wake(std::function<void()> wake);

  // The thread that runs the work from now on.
  void adopt_current_thread();
  bool on_owner_thread() const;

  bool post(std::function<void()> task);
  // Runs what is queued, on the owner thread; work queued meanwhile runs too.
  void drain();
  void close();
  bool has_work() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id owner_ = std::this_thread::get_id();
  bool closed_ = false;
};

}  // namespace vandrelix::shell
