// Stand-ins for the install's seams: a starter that records every start and answers from a
// script, and a desktop shell that records every call in one ordered list.
#pragma once

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "full_update/installer_start.hpp"
#include "patch/update_shell.hpp"
#include "support/strict_json.hpp"

namespace vandrelix::testing {

struct RecordedStart {
  std::filesystem::path program;
  std::vector<std::string> args;
  friend bool operator==(const RecordedStart&, const RecordedStart&) = default;
};

class RecordingInstallerStarter final : public full_update::InstallerStarter {
 public:
  using Outcome = std::expected<void, full_update::InstallerStartError>;

  // The answers of the next starts, in order; a start past the script succeeds.
  void script(std::vector<Outcome> outcomes) {
    std::lock_guard lock(mutex_);
    outcomes_.assign(outcomes.begin(), outcomes.end());
  }
  std::vector<RecordedStart> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  Outcome start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    starts_.push_back({program, args});
    if (outcomes_.empty()) return {};
    Outcome next = outcomes_.front();
    outcomes_.pop_front();
    return next;
  }

  static Outcome elevation_required() {
    return std::unexpected(full_update::InstallerStartError{full_update::InstallerStartFailure::ElevationRequired,
                                                            std::error_code(740, std::system_category())});
  }
  static Outcome other_failure(int error = ENOENT) {
    return std::unexpected(
        full_update::InstallerStartError{full_update::InstallerStartFailure::Other, std::error_code(error, std::system_category())});
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Outcome> outcomes_;
  std::vector<RecordedStart> starts_;
};

// Records "progress {key} {percent|null}", "close {instance id}" and "exit".
class RecordingFullUpdateShell final : public patch::UpdateShell {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // "progress KEY PERCENT|null", with " RECEIVED/TOTAL" for download progress.
  void emit_progress_event(const patch::UpdateProgress& progress) override {
    auto key = support::Json::parse(progress.message.substr(9))["key"].get<std::string>();
    std::string call = fmt::format("progress {} {}", key, progress.percent ? std::to_string(*progress.percent) : "null");
    if (progress.received && progress.total) call += fmt::format(" {}/{}", *progress.received, *progress.total);
    record(std::move(call));
  }
  void close_runtime_window(std::string_view instance_id) override { record(fmt::format("close {}", instance_id)); }
  void request_exit() override { record("exit"); }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace vandrelix::testing
