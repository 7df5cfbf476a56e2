// The desktop's background tasks (the start-up task, the exit task): each runs on a thread of its
// own and nobody waits for it. The runner remembers them, so that the end of the program can tell
// whether one still runs, and joins the finished ones when it goes.
#pragma once

#include <atomic>
#include <functional>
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

  void spawn(std::function<void()> work);
  // Whether no task runs at the moment.
  bool idle() const { return running_.load() == 0; }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::atomic<int> running_{0};
};

}  // namespace vandrelix::desktop
