#include "desktop/tasks.hpp"

#include "support/diagnostics.hpp"

#include <exception>

namespace vandrelix::desktop {

TaskRunner::~TaskRunner() {
  std::lock_guard lock(mutex_);
  for (auto& thread : threads_) thread.join();
}

void TaskRunner::spawn(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  running_.fetch_add(1);
  threads_.emplace_back([this, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& error) {
      support::diagnostic(std::string("[Vandrelix] background task failed: ") + error.what());
    }
    running_.fetch_sub(1);
  });
}

}  // namespace vandrelix::desktop
