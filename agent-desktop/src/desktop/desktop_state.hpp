// The one application state of the desktop program, built once at start-up and managed by the
// shell for the whole run: the three managers of the agent core, the progress of the runtime
// initialisation, the locks that keep initialisations and update flows from overlapping, the
// record of a verified full installer, the label of the session window used last, and which
// runtime child each open session window was opened for.
//
// Handlers reach it through the shell by its type (shell.state<DesktopState>()). The managers
// carry their own locks; the state adds none around them. Lock order among the state's own locks:
// init_lock before init_status, update_lock before downloaded_full_update; the active-window lock
// and the session windows' children lock are held only while a value is copied or replaced, never
// during a window call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "full_update/downloaded_update.hpp"
#include "instances/preferences.hpp"
#include "manager/instance_manager.hpp"
#include "network/network_manager.hpp"
#include "patch/update_lock.hpp"

namespace vandrelix::desktop {

// What the console shows while the program makes sure that at least one instance exists.
struct InitializationStatus {
  bool initializing = true;
  std::uint8_t progress = 8;  // 0 to 100
  // An AgentError text of one of the "agent.init." keys.
  std::string message;
  // The failure's AgentError text after a failed initialisation.
  std::optional<std::string> error;

  // Initialising, 8, "agent.init.preparing", no error.
  static InitializationStatus initial();

  friend bool operator==(const InitializationStatus&, const InitializationStatus&) = default;
};

// {"initializing":true,"progress":8,"message":"zarn-msg:...","error":null}
nlohmann::ordered_json initialization_status_json(const InitializationStatus& status);

// The status under its read-write lock, held only while the four fields are copied or replaced.
class InitializationStatusCell {
 public:
  InitializationStatus read() const;
  void replace(InitializationStatus status);

 private:
  mutable std::shared_mutex mutex_;
  InitializationStatus status_ = InitializationStatus::initial();
};

// The label of the session window that last gained the focus, under a blocking read-write lock.
class ActiveRuntimeWindow {
 public:
  std::optional<std::string> copy() const;
  void replace(std::string label);
  // Clears the label only when it is exactly this one.
  void clear_if(std::string_view label);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> label_;
};

// Which child of its instance's runtime each open session window was opened or last sent to a
// fresh link for, by window label. Written and judged on the shell's thread, where session windows
// are opened, reloaded and closed, so a decision and the window it concerns stay together; the
// lock only keeps the map whole.
class SessionWindowChildren {
 public:
  void record(std::string label, std::uint64_t child);
  // Whether the end of `child` leaves the window alone: it was opened or reloaded for a later
  // child. A window with no record is not.
  bool shows_later_child(std::string_view label, std::uint64_t child) const;
  // The window is gone.
  void forget(std::string_view label);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> children_;
};

struct DesktopState {
  DesktopState(std::shared_ptr<network::NetworkManager> network, std::shared_ptr<instances::PreferencesStore> preferences,
               std::shared_ptr<manager::RuntimeInstanceManager> instances)
      : network_manager(std::move(network)),
        preferences_store(std::move(preferences)),
        instance_manager(std::move(instances)) {}
  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;

  const std::shared_ptr<network::NetworkManager> network_manager;
  const std::shared_ptr<instances::PreferencesStore> preferences_store;
  const std::shared_ptr<manager::RuntimeInstanceManager> instance_manager;
  InitializationStatusCell init_status;
  // Held for a whole runtime initialisation; a second one waits for the first.
  std::mutex init_lock;
  // Tried without waiting by every update flow: `update_lock.try_take()` gives the held lock, or
  // "agent.update.busy" at once while another flow holds it. Keep the held lock until the command
  // returns, on every path.
  patch::UpdateLock update_lock;
  full_update::DownloadedUpdateSlot downloaded_full_update;
  ActiveRuntimeWindow active_runtime_window;
  SessionWindowChildren session_window_children;
};

}  // namespace vandrelix::desktop
