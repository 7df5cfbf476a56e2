/*
 * A first-in, first-out queue under one mutex; the wake callback and the tasks are called with
 * that mutex released, so either may call back into the queue without deadlock.
 */
#include "shell/task_queue.hpp"

namespace vandrelix::shell {

void TaskQueue::adopt_current_thread() {
  std::lock_guard lock(mutex_);
  owner_ = std::this_thread::get_id();
}

bool TaskQueue::on_owner_thread() const {
  std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void TaskQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

bool TaskQueue::post(std::function<void()> task) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Only the step from empty to non-empty wakes the owner: three posts to an empty queue before
    // a drain cause one wake, and the loop in drain takes all three.
    if (tasks_.empty()) wake = wake_;
    tasks_.push_back(std::move(task));
  }
  if (wake) wake();
  return true;
}

void TaskQueue::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void TaskQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  // Dropped outside the lock: their destructors release waiting threads.
}

bool TaskQueue::has_work() const {
  std::lock_guard lock(mutex_);
  return !tasks_.empty();
}

}  // namespace vandrelix::shell
