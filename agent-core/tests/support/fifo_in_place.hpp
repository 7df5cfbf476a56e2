// A FIFO where a stored file belongs. A reader that opens it blocking waits for a writer that never
// comes; `run` frees such a reader after a long grace (a writer that opens and closes at once, so
// the reader sees an empty file) and says so, and a test of that fault fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vandrelix::testing {

class FifoInPlace {
 public:
  explicit FifoInPlace(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
  }

  // Runs `operation` and gives its result; `had_to_free()` then tells whether it blocked on the FIFO.
  template <class Operation>
  auto run(Operation operation) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::jthread rescuer([&](std::stop_token stop) {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; });
      if (stop.stop_requested()) return;
      freed_ = true;
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    auto result = operation();
    rescuer.request_stop();
    return result;
  }

  bool had_to_free() const { return freed_; }

 private:
  std::filesystem::path path_;
  bool freed_ = false;
};

}  // namespace vandrelix::testing
