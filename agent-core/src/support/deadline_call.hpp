// A blocking call that takes no time-out of its own (name resolution above all), bounded all the
// same: it runs on a thread of its own, and the caller waits for its result only until a
// deadline. Past the deadline the thread is left to finish alone and its result is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace vandrelix::support {

// The result of `work`, or nothing when the deadline came first (or no thread could be started).
// `work` must own everything it uses: it may run on after the caller has returned.
template <class T>
std::optional<T> call_until(std::chrono::steady_clock::time_point deadline, std::function<T()> work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)] {
      T value = work();
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(value);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_until(lock, deadline, [&] { return shared->result.has_value(); })) return std::nullopt;
  return std::move(shared->result);
}

}  // namespace vandrelix::support
