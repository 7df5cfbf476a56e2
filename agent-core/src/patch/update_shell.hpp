// What the update flows reach of the desktop shell: the "runtime-update-progress" event, the
// runtime session windows and the exit road. The desktop implements it; tests record the calls.
// No call fails: the shell drops its own errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelix::patch {

// The event's payload: `message` is the AgentError text of an agent.update.progress key.
struct UpdateProgress {
  std::string message;
  std::optional<std::uint8_t> percent;
  std::optional<std::uint64_t> received;
  std::optional<std::uint64_t> total;

  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

class UpdateShell {
 public:
  virtual ~UpdateShell() = default;

  // One "runtime-update-progress" event to every page.
  virtual void emit_progress_event(const UpdateProgress& progress) = 0;

  // Closes the window "runtime-{instance_id}" when it is open.
  virtual void close_runtime_window(std::string_view instance_id) = 0;

  // Sets the process-wide exit flag, so the exit road lets this exit pass without stopping the
  // instances a second time, then asks the shell to exit with code 0.
  virtual void request_exit() = 0;
};

// A step of an update: the key's message with the percent or null, no byte counts.
void emit_update_progress(UpdateShell& shell, std::string_view key, std::optional<std::uint8_t> percent);

// Download progress: nothing without a total; otherwise the percent (rounded down, at most 100),
// sent only when it differs from the one in `last_percent`, with the byte counts.
void emit_download_progress(UpdateShell& shell, std::atomic<std::uint8_t>& last_percent, std::uint64_t received,
                            std::optional<std::uint64_t> total);

// The progress reporter an update command hands to its package downloads: every call goes to
// emit_download_progress with the command run's one last-percent cell, which the command makes
// once (not per download attempt or candidate) and keeps alive while it downloads.
struct DownloadProgressCallback {
  UpdateShell* shell;
  std::atomic<std::uint8_t>* last_percent;
  void operator()(std::uint64_t received, std::optional<std::uint64_t> total) const {
    emit_download_progress(*shell, *last_percent, received, total);
  }
};

inline DownloadProgressCallback download_progress_callback(UpdateShell& shell, std::atomic<std::uint8_t>& last_percent) {
  return {&shell, &last_percent};
}

}  // namespace vandrelix::patch
