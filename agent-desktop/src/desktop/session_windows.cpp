#include "desktop/session_windows.hpp"

#include "desktop/window_helpers.hpp"
#include "instances/access_token.hpp"
#include "manager/action_client.hpp"
#include "manager/runtime_contract.hpp"
#include "manager/startup_sequence.hpp"
#include "support/diagnostics.hpp"
#include "support/hex.hpp"
#include "support/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace vandrelix::desktop {

namespace {

constexpr shell::Size session_inner_size{1280, 920};
constexpr shell::Size session_min_inner_size{900, 620};

shell::WindowSpec session_window_spec(const instances::RuntimeInstanceRegistration& registration, std::string link) {
  shell::WindowSpec spec;
  spec.label = runtime_window_label(registration.instance_id);
  spec.title = session_window_title(registration.display_name);
  spec.inner_size = session_inner_size;
  spec.min_inner_size = session_min_inner_size;
  spec.content = shell::ExternalUrl{std::move(link)};
  spec.start_script = session_start_script(registration.port);
  // The port is copied because the filter is asked long after this call, when the registration it
  // came from may be gone.
  spec.navigation_filter = [port = registration.port](std::string_view url) {
    return admit_session_document(url, port);
  };
  return spec;
}

// The page the window shows may be the link it was opened on, which the runtime lets in only once
// and only until it expires; a fresh link brings the window back in whatever it shows now.
std::string load_link_script(const std::string& link) {
  // The JSON dump quotes and escapes the link, so it stands in the script as one string literal.
  // `replace` overwrites the current history entry, so going back does not lead to the page that
  // was replaced.
  return fmt::format("window.location.replace({});", nlohmann::json(link).dump());
}

support::AgentResult<void> open_failed(std::string_view error) {
  support::diagnostic(fmt::format("Unable to open runtime window: {}", error));
  return support::agent_failure("agent.operation.failed");
}

}  // namespace

support::AgentResult<void> open_runtime_instance(shell::Shell& shell, DesktopState& state,
                                                 std::string_view instance_id) {
  auto& manager = *state.instance_manager;
  if (auto started = manager::start_instance(manager, instance_id, *state.network_manager); !started) {
    return std::unexpected(started.error());
  }
  // Read as soon as the start is done: the child it made sure of, unless another start came in
  // between. A child that starts later still may be stopped again by its own start, which is not
  // an end anyone reports; the window then still goes with this one's end.
  const std::uint64_t child = manager.latest_child(instance_id);
  auto registration = manager.registry().find_registration(instance_id);
  if (!registration) return std::unexpected(registration.error());

  auto managed = shell.state<SessionLinkSources>();
  auto link = desktop_session_link(registration->port, manager.access_token(),
                                   managed ? *managed : SessionLinkSources{});
  if (!link) return open_failed(link.error());

  std::string label = runtime_window_label(instance_id);
  auto shown = shell.call_flat([&]() -> shell::ShellResult<void> {
    if (shell.has_window(label)) {
      // A window that did not take the fresh link still shows the child it was recorded for.
      if (shell.eval_script(label, load_link_script(*link))) state.session_window_children.record(label, child);
    } else if (auto built = shell.build_window(session_window_spec(*registration, *link)); !built) {
      return built;
    } else {
      state.session_window_children.record(label, child);
    }
    reveal_window(shell, label);
    return {};
  });
  if (!shown) return open_failed(shown.error().message);
  return {};
}

EndedRuntimeWindows::EndedRuntimeWindows(shell::Shell& shell, manager::RuntimeInstanceManager& manager)
    : manager_(manager) {
  manager.on_runtime_ended([&shell](const manager::RuntimeEnd& end) {
    // Not waited for: whoever noticed the end may hold the runtime's locks. Judged on the shell's
    // thread, where session windows are opened and reloaded: a window opened or reloaded for a
    // later child shows that child, which this end leaves alone; any other shows this child's
    // page or an earlier one's, however many children started and were stopped since.
    shell.post([&shell, end] {
      auto state = shell.state<DesktopState>();
      std::string label = runtime_window_label(end.instance_id);
      if (state && state->session_window_children.shows_later_child(label, end.child)) return;
      close_runtime_window(shell, end.instance_id);
    });
  });
}

// Puts an empty handler in place of the one that refers to the shell, so a later notice does not
// reach it through this object.
EndedRuntimeWindows::~EndedRuntimeWindows() { manager_.on_runtime_ended({}); }

std::expected<std::string, std::string> desktop_session_link(std::uint16_t port, std::string_view access_token,
                                                             const SessionLinkSources& sources) {
  if (access_token.size() < instances::min_access_token_bytes) {
    return std::unexpected("Runtime access token must contain at least 32 characters");
  }
  auto since_epoch = sources.clock().time_since_epoch();
  // Cast to an unsigned type, a negative count would become a huge one and give an expiry far in
  // the future.
  if (since_epoch < decltype(since_epoch)::zero()) {
    return std::unexpected("the system clock stands before 1970-01-01T00:00:00Z");
  }
  // The cast to seconds drops the fraction: at 1000.9 s the expiry is 1000 + 15 = 1015, so that
  // link lasts 14.1 s.
  std::uint64_t expires =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()) +
      session_link_lifetime_seconds;
  auto nonce = support::random_alphanumeric(session_nonce_chars, sources.random);
  if (!nonce) return std::unexpected("the system's random source cannot deliver");
  // The label, expiry and nonce are signed in this order, parted by line breaks. The link carries
  // the same expiry and nonce in plain text, so the signature can be computed again from them.
  std::string message = fmt::format("{}\n{}\n{}", manager::desktop_session_label, expires, *nonce);
  std::string signature = support::encode_hex_lower(support::hmac_sha256(access_token, message));
  std::string link = fmt::format("http://127.0.0.1:{}/__zarn/desktop-session?expires={}&nonce={}&signature={}", port,
                                 expires, *nonce, signature);
  // Parsed only as a check; the link is returned as it was built.
  if (auto parsed = support::Url::parse(link); !parsed) return std::unexpected(parsed.error().message);
  return link;
}

bool allow_session_navigation(std::string_view url, std::uint16_t port) {
  auto parsed = support::Url::parse(url);
  // Comparing the parsed parts rather than a text prefix keeps out a host name that merely begins
  // with the same digits.
  return parsed && parsed->scheme() == "http" && parsed->host() == "127.0.0.1" && parsed->port() == port;
}

bool admit_session_document(std::string_view url, std::uint16_t port) {
  // The listener is looked up only for a URL already inside the fence, and its owner is compared
  // with the effective user of this process.
  return allow_session_navigation(url, port) && manager::loopback_listener_owned_by(port, ::geteuid());
}

std::string session_start_script(std::uint16_t port) {
  // Doubled braces come out of the formatting as single ones; the lone pair takes the port. It
  // stands in quotes because `location.port` is a text and is compared strictly.
  return fmt::format(R"js((function () {{
  if (window.location.protocol !== "http:" || window.location.hostname !== "127.0.0.1" ||
      window.location.port !== "{}") {{
    return;
  }}
  Object.defineProperty(window, "__ZA_RN_DESKTOP_CHROME__", {{
    value: Object.freeze({{ platform: "windows", titlebarStyle: "custom" }}),
    configurable: false,
    enumerable: false,
    writable: false
  }});
}})();
)js",
                     port);
}

std::string session_window_title(std::string_view display_name) { return fmt::format("{} | Vandrelix", display_name); }

}  // namespace vandrelix::desktop
