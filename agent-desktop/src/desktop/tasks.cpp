/*
 * Pairs each thread with a done flag, so that spawn can join finished threads without waiting for
 * running ones, while a separate counter answers idle().
 */
#include "desktop/tasks.hpp"

#include "support/diagnostics.hpp"

#include <algorithm>
#include <exception>

namespace vandrelix::desktop {

void TaskRunner::spawn(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](Task& task) {
    if (!task.done->load()) return false;
    task.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  running_.fetch_add(1);
  try {
    tasks_.push_back(Task{std::thread([this, done, work = std::move(work)] {
                            try {
                              work();
                            } catch (const std::exception& error) {
                              support::diagnostic(std::string("[Vandrelix] background task failed: ") + error.what());
                            }
                            running_.fetch_sub(1);
                            // Set last, so a join that follows it waits only for the thread to
                            // wind down.
                            done->store(true);
                          }),
                          done});
  } catch (...) {
    // When the thread cannot be made, its own decrement never runs, so the count is taken back
    // here.
    running_.fetch_sub(1);
    throw;
  }
}

TaskRunner::~TaskRunner() {
  std::lock_guard lock(mutex_);
  for (auto& task : tasks_) task.thread.join();
}

}  // namespace vandrelix::desktop
