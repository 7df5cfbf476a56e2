// The runtime session windows: one window per instance showing the instance's own pages, let in
// by the runtime on a signed desktop-session link that expires 15 s after it was made, fenced to
// the instance's loopback origin (and to a listener of this user there), told by a start script
// that it runs inside the desktop frame, and closed when the runtime ends by itself.
//
// The link is signed with the runtime access token and is a credential for those 15 s: neither it
// nor the token is ever written to the diagnostic line.
#pragma once

#include "desktop/desktop_state.hpp"
#include "manager/instance_manager.hpp"
#include "shell/shell.hpp"
#include "support/agent_error.hpp"
#include "support/crypto.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vandrelix::desktop {

// Where a link's expiry and nonce come from. The shell may manage one (tests fix both); without
// one the system clock and the system's generator are used.
struct SessionLinkSources {
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  support::RandomSource random = support::fill_random_bytes;
};

inline constexpr std::uint64_t session_link_lifetime_seconds = 15;
inline constexpr std::size_t session_nonce_chars = 24;

// "http://127.0.0.1:{port}/__zarn/desktop-session?expires=...&nonce=...&signature=...", or the
// text of what failed (a short token, a clock before 1970, a source that cannot deliver).
std::expected<std::string, std::string> desktop_session_link(std::uint16_t port, std::string_view access_token,
                                                             const SessionLinkSources& sources);

// The session window's fence: scheme http, host 127.0.0.1 after parsing, and an explicit `port`.
bool allow_session_navigation(std::string_view url, std::uint16_t port);

// What the window's top frame may show: a document inside the fence, answered while the port's
// listener belongs to this user. A port that its runtime freed can be taken by any local user,
// whose page would otherwise get the window's bridge.
bool admit_session_document(std::string_view url, std::uint16_t port);

// Defines the frozen window.__ZA_RN_DESKTOP_CHROME__ on pages of http://127.0.0.1:{port} only.
std::string session_start_script(std::uint16_t port);

// "{display_name} | Vandrelix"
std::string session_window_title(std::string_view display_name);

// Makes sure the instance runs, then reloads its open session window on a fresh link and reveals
// it, or opens the window on a new link, and records the runtime child it did so for. Finding the
// window and building it are one step on the shell's thread, so overlapping calls for one instance
// end with one window.
support::AgentResult<void> open_runtime_instance(shell::Shell& shell, DesktopState& state,
                                                 std::string_view instance_id);

// While it lives, the session window of an instance whose runtime child ends by itself is closed,
// unless the window was opened or reloaded for a later child of that runtime. The manager and the
// shell must outlive it.
class EndedRuntimeWindows {
 public:
  EndedRuntimeWindows(shell::Shell& shell, manager::RuntimeInstanceManager& manager);
  ~EndedRuntimeWindows();
  EndedRuntimeWindows(const EndedRuntimeWindows&) = delete;
  EndedRuntimeWindows& operator=(const EndedRuntimeWindows&) = delete;

 private:
  manager::RuntimeInstanceManager& manager_;
};

}  // namespace vandrelix::desktop
