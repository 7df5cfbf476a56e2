/*
 * Carries calls from a page to the program and events back. The injected script posts the secret,
 * a line break and a JSON array of kind, name and arguments; decode_bridge_message checks the
 * secret and the shape, and route_bridge_message checks the caller's permissions before it passes
 * the call to the command handler, the dialog handler or the window. The answer travels through
 * the Responder, which moves along with the call. Events take the other way, as a script that
 * calls the page's _deliver. Script and decoder must be given the same secret.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace vandrelix::shell {

namespace {

using support::Json;

// The page side. Everything the secret passes through is captured before any page script runs
// (the script is injected at document start), and the secret is never handed to page code: only
// to the captured native postMessage, as part of a string built from primitives.
constexpr std::string_view bridge_source = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers['@HANDLER@'];
  if (!channel || Object.prototype.hasOwnProperty.call(window, '@GLOBAL@')) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseType = Promise;
  var freeze = Object.freeze;
  var secret = '@SECRET@';
  var listeners = Object.create(null);
  var nextId = 1;

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function send(kind, name, args) {
    return new PromiseType(function (resolve, reject) {
      var body;
      try {
        body = stringify([kind, String(name), args === undefined ? {} : args]);
      } catch (error) {
        reject(errorText(error));
        return;
      }
      post(secret + '\n' + body).then(function (answer) {
        try {
          resolve(typeof answer === 'string' ? parse(answer) : null);
        } catch (error) {
          reject(errorText(error));
        }
      }, function (error) {
        reject(errorText(error));
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseType.reject('listen needs a handler function');
    var name = String(event);
    return send('shell', 'event.listen', { event: name }).then(function () {
      var id = nextId++;
      (listeners[name] || (listeners[name] = [])).push({ id: id, handler: handler });
      return function unlisten() {
        var list = listeners[name] || [];
        for (var i = 0; i < list.length; i++) {
          if (list[i].id === id) {
            list.splice(i, 1);
            return;
          }
        }
      };
    });
  }

  function deliver(event, payload) {
    var list = (listeners[event] || []).slice();
    list.forEach(function (entry) {
      try {
        entry.handler({ event: event, payload: payload });
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    });
  }

  function shellCall(name, args) {
    return function () { return send('shell', name, args || {}); };
  }

  var api = {
    invoke: function (command, args) { return send('command', command, args); },
    listen: listen,
    window: freeze({
      minimize: shellCall('window.minimize'),
      toggleMaximize: shellCall('window.toggle_maximize'),
      close: shellCall('window.close'),
      startDragging: shellCall('window.start_dragging'),
      isMaximized: shellCall('window.is_maximized'),
      onResized: function (handler) { return listen('@RESIZED@', handler); }
    }),
    clipboard: freeze({
      readText: shellCall('clipboard.read_text'),
      writeText: function (text) { return send('shell', 'clipboard.write_text', { text: String(text) }); }
    }),
    dialog: freeze({
      open: function (options) { return send('shell', 'dialog.open', options === undefined ? {} : options); },
      save: function (options) { return send('shell', 'dialog.save', options === undefined ? {} : options); }
    })
  };
  Object.defineProperty(api, '_deliver', { value: deliver });
  Object.defineProperty(window, '@GLOBAL@', {
    value: freeze(api), enumerable: false, configurable: false, writable: false
  });
})();
)JS";

// The search goes on behind the inserted text, so a replacement that contains the marker is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct ShellOperation {
  std::string_view name;
  std::string_view permission;
};

// A name added here also needs its branch in run_shell_operation, which otherwise answers null
// without doing anything; names starting with "dialog." go to the dialog handler instead. The
// array size has to grow with the list.
constexpr std::array<ShellOperation, 10> shell_operations{{
    {"event.listen", shell_permission::event_listen},
    {"window.minimize", shell_permission::window_minimize},
    {"window.toggle_maximize", shell_permission::window_toggle_maximize},
    {"window.close", shell_permission::window_close},
    {"window.start_dragging", shell_permission::window_start_dragging},
    {"window.is_maximized", shell_permission::window_is_maximized},
    {"clipboard.read_text", shell_permission::clipboard_read_text},
    {"clipboard.write_text", shell_permission::clipboard_write_text},
    {"dialog.open", shell_permission::dialog_open},
    {"dialog.save", shell_permission::dialog_save},
}};

// Expects a name that was found in the table and admitted for the caller. Operations without a
// result fall through to the common null at the end; the others return early, having used the
// responder.
void run_shell_operation(std::string_view name, const Json& args, PageWindow& window, Responder responder) {
  // The page keeps its own list of listeners, so there is nothing to record here. The round trip
  // lets the permission check refuse the listener before the page adds it.
  if (name == "event.listen") return responder.resolve("null");
  if (name == "window.minimize") {
    window.minimize();
  } else if (name == "window.toggle_maximize") {
    window.toggle_maximize();
  } else if (name == "window.close") {
    window.close();
  } else if (name == "window.start_dragging") {
    window.start_dragging();
  } else if (name == "window.is_maximized") {
    // Answers are JSON text, which the page parses back into a value.
    return responder.resolve(window.is_maximized() ? "true" : "false");
  } else if (name == "clipboard.read_text") {
    // The responder goes with the request, so the answer is left to the window; falling through
    // would use a moved-from responder.
    return window.read_clipboard_text(std::move(responder));
  } else if (name == "clipboard.write_text") {
    // The key is tested first, since operator[] on a const object must not be asked for a missing
    // one.
    const Json* text = args.is_object() && args.contains("text") ? &args["text"] : nullptr;
    if (!text || !text->is_string()) {
      return responder.reject("invalid args `text` for command `clipboard.write_text`: expected a string");
    }
    window.write_clipboard_text(text->get<std::string>());
  }
  responder.resolve("null");
}

}  // namespace

// 32 random bytes become 64 hex digits, a byte 0x0a giving "0a". Hex holds no quote, backslash or
// line break, so it fits unescaped into the script's string literal and cannot be confused with
// the separator in a message.
std::string make_bridge_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a random source there is no secret worth the name; no page may call anything.
    return {};
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The secret is put in last, so no other marker is searched for in its text. An empty secret still
// gives a script, but decode_bridge_message then refuses whatever it sends.
std::string bridge_script(std::string_view secret) {
  std::string script(bridge_source);
  script = replace_all(std::move(script), "@HANDLER@", bridge_handler_name);
  script = replace_all(std::move(script), "@GLOBAL@", bridge_global);
  script = replace_all(std::move(script), "@RESIZED@", resized_event);
  return replace_all(std::move(script), "@SECRET@", secret);
}

// Name and payload are written as JSON, which quotes and escapes them for use as script arguments.
// The first one that cannot be written ends the call with its error. A page without the bridge
// ignores the script.
std::expected<std::string, std::string> event_delivery_script(std::string_view event, const Json& payload) {
  auto name = compact_json(Json(std::string(event)));
  if (!name) return name;
  auto value = compact_json(payload);
  if (!value) return value;
  return fmt::format("(function () {{ var bridge = window.{}; if (bridge) bridge._deliver({}, {}); }})();",
                     bridge_global, *name, *value);
}

std::expected<BridgeMessage, std::string> decode_bridge_message(std::string_view text, std::string_view secret) {
  std::size_t line_end = text.find('\n');
  // Without a line break the given part is empty and fails the size check below, so line_end + 1
  // is never computed from npos.
  std::string_view given = line_end == std::string_view::npos ? std::string_view{} : text.substr(0, line_end);
  // An empty secret is refused first, as a message starting with a line break would otherwise
  // match it. The sizes must agree before CRYPTO_memcmp, which reads that many bytes from both
  // sides and takes a time that does not depend on where they differ.
  if (secret.empty() || given.size() != secret.size() ||
      CRYPTO_memcmp(given.data(), secret.data(), secret.size()) != 0) {
    return std::unexpected(std::string(bridge_refusal));
  }
  // After the secret's line, ["command","get_locale",{}] becomes a command named get_locale with
  // empty arguments. A wrong secret, a wrong shape and an unknown kind all get the same refusal.
  auto body = support::parse_strict_json(text.substr(line_end + 1));
  if (!body || !body->is_array() || body->size() != 3 || !(*body)[0].is_string() || !(*body)[1].is_string()) {
    return std::unexpected(std::string(bridge_refusal));
  }
  const std::string kind = (*body)[0].get<std::string>();
  if (kind != "command" && kind != "shell") return std::unexpected(std::string(bridge_refusal));
  return BridgeMessage{kind == "command" ? BridgeKind::command : BridgeKind::shell, (*body)[1].get<std::string>(),
                       std::move((*body)[2])};
}

// Each road either rejects and returns or moves the responder on, so it must not be touched after
// it has been handed over.
void route_bridge_message(Shell& shell, const ShellHandlers& handlers, const PageCaller& caller,
                          BridgeMessage message, PageWindow& window, Responder responder) {
  const AppContext& context = shell.context();
  const CommandHandler& commands = handlers.commands;
  if (message.kind == BridgeKind::command) {
    // Permission comes before the look at the arguments and the handler, so a caller that is not
    // admitted learns neither whether the command exists nor what it expects.
    if (!admits_command(context, caller, message.name)) return responder.reject(acl_refusal(message.name));
    if (!message.args.is_object()) {
      return responder.reject(
          fmt::format("invalid args for command `{}`: the arguments must be an object", message.name));
    }
    CommandCall call{message.name, std::move(message.args), std::string(caller.window_label), std::move(responder)};
    // The handler gets the call by reference and answers false for a name it does not know; the
    // responder must then still be in the call, as the rejection here uses it.
    if (!commands || !commands(shell, call)) call.responder.reject(fmt::format("Command {} not found", call.name));
    return;
  }
  auto operation = std::ranges::find(shell_operations, std::string_view(message.name), &ShellOperation::name);
  // An unknown operation and one that is not permitted get the same refusal.
  if (operation == shell_operations.end() || !admits_shell_permission(context, caller, operation->permission)) {
    return responder.reject(acl_refusal(message.name));
  }
  // Dialogs leave for their own handler, so their options are checked here; the remaining
  // operations check their arguments themselves.
  if (operation->name.starts_with("dialog.")) {
    if (!handlers.dialogs) return responder.reject(acl_refusal(message.name));
    if (!message.args.is_object()) {
      return responder.reject(
          fmt::format("invalid args for command `{}`: the options must be an object", message.name));
    }
    // The flag is true for dialog.save and false for dialog.open.
    return handlers.dialogs(shell, DialogCall{operation->name == "dialog.save", std::move(message.args),
                                              std::string(caller.window_label), std::move(responder)});
  }
  run_shell_operation(operation->name, message.args, window, std::move(responder));
}

}  // namespace vandrelix::shell
