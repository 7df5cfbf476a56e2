// The page bridge: the one global object, `window.__VANDRELIX__`, that the shell puts into the top
// frame of every page of the program's windows (see README.md for its interface), the messages it
// sends to the shell, and how the shell routes them.
//
// WebKit tells the message handler which web view posted a message but not which frame, and any
// frame may post to the handler. So every window's bridge holds a secret of its own, known only to
// the bridge's closure and the shell, and every message carries it; a message without it (one
// from a cross-origin frame, or posted around the bridge) is refused before anything is judged.
#pragma once

#include "shell/app_context.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vandrelix::shell {

inline constexpr std::string_view bridge_global = "__VANDRELIX__";
inline constexpr std::string_view bridge_handler_name = "vandrelixBridge";
inline constexpr std::string_view bridge_refusal = "Message refused: it did not come from the page bridge";

// 32 random bytes as 64 hex digits.
std::string make_bridge_secret();

// The bridge's source, for one window.
std::string bridge_script(std::string_view secret);

// The script that hands one event to the bridge's subscribers in a page, or the JSON writer's
// error text.
std::expected<std::string, std::string> event_delivery_script(std::string_view event, const support::Json& payload);

enum class BridgeKind { command, shell };

struct BridgeMessage {
  BridgeKind kind;
  std::string name;
  support::Json args;
};

// Reads "secret LF [kind, name, args]"; nothing but a message with this window's secret passes.
std::expected<BridgeMessage, std::string> decode_bridge_message(std::string_view text, std::string_view secret);

// What the shell's own page operations act on: the calling page's window.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void close() = 0;
  virtual void start_dragging() = 0;
  virtual bool is_maximized() = 0;
  // Answers the clipboard's text as a JSON string, or null when it holds no text.
  virtual void read_clipboard_text(Responder responder) = 0;
  virtual void write_clipboard_text(std::string text) = 0;
};

// Judges one decoded message of `caller` and runs it: a command goes to the command handler, a
// dialog call to the dialog handler, any other shell operation to `window`. A refused message is
// answered "Command {name} not allowed by ACL".
void route_bridge_message(Shell& shell, const ShellHandlers& handlers, const PageCaller& caller,
                          BridgeMessage message, PageWindow& window, Responder responder);

}  // namespace vandrelix::shell
