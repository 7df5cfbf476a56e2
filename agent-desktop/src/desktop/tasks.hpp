// The desktop's background tasks (the start-up task, the exit task, the asynchronous commands):
// each runs on a thread of its own and nobody waits for it. The runner remembers them, so that the
// end of the program can tell whether one still runs; finished ones are joined at the next spawn
// (a page polls its commands for the whole run) and the rest when the runner goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vandrelix::desktop {

class TaskRunner {
 public:
  TaskRunner() = default;
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Throws std::system_error when no thread can be made; `work` has not run then.
  void spawn(std::function<void()> work);
  // Whether no task runs at the moment.
  bool idle() const { return running_.load() == 0; }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Task> tasks_;
  std::atomic<int> running_{0};
};

}  // namespace vandrelix::desktop
