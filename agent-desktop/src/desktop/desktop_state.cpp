#include "desktop/desktop_state.hpp"

#include "support/agent_error.hpp"

namespace vandrelix::desktop {

InitializationStatus InitializationStatus::initial() {
  return {true, 8, support::make_agent_error("agent.init.preparing").text(), std::nullopt};
}

nlohmann::ordered_json initialization_status_json(const InitializationStatus& status) {
  nlohmann::ordered_json out;
  out["initializing"] = status.initializing;
  out["progress"] = status.progress;
  out["message"] = status.message;
  out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
  return out;
}

InitializationStatus InitializationStatusCell::read() const {
  std::shared_lock lock(mutex_);
  return status_;
}

void InitializationStatusCell::replace(InitializationStatus status) {
  std::unique_lock lock(mutex_);
  status_ = std::move(status);
}

std::optional<std::string> ActiveRuntimeWindow::copy() const {
  std::shared_lock lock(mutex_);
  return label_;
}

void ActiveRuntimeWindow::replace(std::string label) {
  std::unique_lock lock(mutex_);
  label_ = std::move(label);
}

void ActiveRuntimeWindow::clear_if(std::string_view label) {
  std::unique_lock lock(mutex_);
  // Comparing and clearing share one exclusive lock, so a newer label cannot slip in between and
  // be lost: clear_if("runtime-a") leaves a stored "runtime-b" alone.
  if (label_ && *label_ == label) label_.reset();
}

void SessionWindowChildren::record(std::string label, std::uint64_t child) {
  std::lock_guard lock(mutex_);
  children_.insert_or_assign(std::move(label), child);
}

bool SessionWindowChildren::shows_later_child(std::string_view label, std::uint64_t child) const {
  std::lock_guard lock(mutex_);
  auto it = children_.find(label);
  return it != children_.end() && it->second > child;
}

void SessionWindowChildren::forget(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = children_.find(label); it != children_.end()) children_.erase(it);
}

}  // namespace vandrelix::desktop
