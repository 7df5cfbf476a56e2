// The web-view application shell as the desktop program sees it: windows by unique label, events
// to pages, the run loop and its events, named commands from pages (already judged against the
// application context's capabilities), hand-off of work to the shell's thread, and managed state.
// GtkShell (gtk_shell.hpp) is the real one on GTK 3 + WebKitGTK; FakeShell (fake_shell.hpp) keeps
// everything in memory for tests without a display.
//
// Every operation may be called from any thread: off the shell's thread it is handed to that
// thread and waited for. Handlers (setup, commands, window and run events) run on the shell's thread.
#pragma once

#include "shell/app_context.hpp"
#include "shell/file_dialog.hpp"
#include "support/strict_json.hpp"

#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace vandrelix::shell {

// A failure of the shell itself; its text is meant for the diagnostic line.
struct ShellError {
  std::string message;
};

template <class T>
using ShellResult = std::expected<T, ShellError>;

// The exit code with which the shell's own restart of the program asks to exit.
inline constexpr int restart_exit_code = 2147483647;

struct Size {
  int width = 0;
  int height = 0;
};

// A page of the embedded files ("index.html"), or any other address.
struct EmbeddedPage {
  std::string path;
};
struct ExternalUrl {
  std::string url;
};
using WindowContent = std::variant<EmbeddedPage, ExternalUrl>;

// Decides every page the window's top frame is about to show, by its address after any redirect
// (the first load included); false cancels it and the window keeps the page it has. Frames inside
// the page are not put to it. A top frame emptied to "about:blank" fetches no document and is not
// either; such a page matches no capability.
using NavigationFilter = std::function<bool(std::string_view url)>;

struct WindowSpec {
  std::string label;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  WindowContent content;
  // Runs in every page loaded into the top frame, before the page's own scripts.
  std::string start_script;
  NavigationFilter navigation_filter;
  bool visible = true;
};

class WindowEvent {
 public:
  enum class Kind { focus_changed, close_requested, destroyed };
  WindowEvent(Kind kind, bool focused = false) : kind_(kind), focused_(focused) {}
  Kind kind() const { return kind_; }
  // focus_changed: whether the window gained the focus.
  bool focused() const { return focused_; }
  // close_requested: keep the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool focused_;
  bool close_prevented_ = false;
};

class RunEvent {
 public:
  enum class Kind { ready, exit_requested, exit };
  RunEvent(Kind kind, std::optional<int> exit_code = std::nullopt) : kind_(kind), exit_code_(exit_code) {}
  Kind kind() const { return kind_; }
  // exit_requested: the code asked for; none when the shell ends by itself (no window is left).
  std::optional<int> exit_code() const { return exit_code_; }
  // exit_requested: hold the exit; the loop keeps running.
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  Kind kind_;
  std::optional<int> exit_code_;
  bool exit_prevented_ = false;
};

// A value as compact JSON, or the writer's error text when it holds a text that is not UTF-8 (a
// Linux file name may be any bytes): such a value is refused whole, never sent changed.
template <class J>
std::expected<std::string, std::string> compact_json(const J& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Where one page call's answer goes; each shell has its own.
class AnswerChannel {
 public:
  virtual ~AnswerChannel() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string text) = 0;
};

// The one-shot answer of a page call. It may be moved to any thread and answered there. A
// responder dropped without an answer rejects the call, so a page never waits forever.
class Responder {
 public:
  Responder(std::unique_ptr<AnswerChannel> channel, std::string command);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  ~Responder();

  // The answer as compact JSON text; the page receives the parsed value.
  void resolve(std::string json_text);
  // The page's call fails with exactly this text.
  void reject(std::string text);
  // The value as compact JSON, or the rejection with the writer's error text.
  template <class J>
  void resolve_json(const J& value) {
    auto text = compact_json(value);
    if (text) return resolve(std::move(*text));
    reject(std::move(text.error()));
  }
  bool answered() const { return !channel_; }

 private:
  std::unique_ptr<AnswerChannel> channel_;
  std::string command_;
};

class Shell;

// A call of one of the program's commands, admitted by the capabilities.
struct CommandCall {
  std::string name;
  support::Json args;          // always an object
  std::string window_label;    // from the shell's window registry
  Responder responder;
};

// Returns false for a name it does not know (the page then gets "Command {name} not found");
// when it returns true it has answered the call or taken the responder with it.
using CommandHandler = std::function<bool(Shell&, CommandCall&)>;
using SetupHandler = std::function<ShellResult<void>(Shell&)>;
using WindowEventHandler = std::function<void(Shell&, std::string_view label, WindowEvent&)>;
using RunEventHandler = std::function<void(Shell&, RunEvent&)>;

// A page's own use of the system's open or save dialog (`dialog.open(options)` and
// `dialog.save(options)` of the page bridge), admitted by "dialog:allow-open" or "dialog:allow-save".
struct DialogCall {
  bool save = false;
  support::Json options;       // an object
  std::string window_label;    // from the shell's window registry
  Responder responder;
};
// Takes the call and answers it (a path, a list of paths or null), on a thread of its own: a
// dialog is waited for, which the shell's thread must never do.
using DialogHandler = std::function<void(Shell&, DialogCall)>;

struct ShellHandlers {
  CommandHandler commands;
  SetupHandler setup;
  WindowEventHandler window_events;
  // None: every dialog call of a page is refused as not allowed.
  DialogHandler dialogs;
};

// The event name of a window's resize, sent to that window's page only (payload {width, height}).
inline constexpr std::string_view resized_event = "window:resized";

class Shell {
 public:
  virtual ~Shell() = default;

  virtual const AppContext& context() const = 0;

  // Windows. Labels are unique: building a second window of a label fails.
  virtual ShellResult<void> build_window(WindowSpec spec) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual ShellResult<void> show(std::string_view label) = 0;
  virtual ShellResult<void> hide(std::string_view label) = 0;
  // Raises the window and gives it the keyboard focus.
  virtual ShellResult<void> present(std::string_view label) = 0;
  virtual ShellResult<void> minimize(std::string_view label) = 0;
  virtual ShellResult<void> unminimize(std::string_view label) = 0;
  virtual ShellResult<void> maximize(std::string_view label) = 0;
  virtual ShellResult<void> unmaximize(std::string_view label) = 0;
  virtual ShellResult<void> toggle_maximize(std::string_view label) = 0;
  virtual ShellResult<bool> is_minimized(std::string_view label) = 0;
  virtual ShellResult<bool> is_maximized(std::string_view label) = 0;
  virtual ShellResult<bool> is_visible(std::string_view label) = 0;
  // An ordinary close request: the window-event handler may prevent it; otherwise the window is
  // destroyed once the shell's thread gets to it.
  virtual ShellResult<void> close(std::string_view label) = 0;
  virtual ShellResult<void> set_title(std::string_view label, std::string_view title) = 0;
  // The top frame's current address.
  virtual ShellResult<std::string> url(std::string_view label) = 0;
  // Runs a script in the top frame of the window's page; its result is not awaited.
  virtual ShellResult<void> eval_script(std::string_view label, std::string_view script) = 0;

  // Sends one event to the page of every window that some capability admits, in the order of
  // the calls; handlers subscribed through the page bridge receive {event, payload}. A payload
  // that cannot be written as JSON is sent to nobody: the writer's error comes back.
  virtual ShellResult<void> emit(std::string_view event, const support::Json& payload) = 0;

  // Asks the run loop to end with this code; the run-event handler may hold the request.
  virtual void request_exit(int code) = 0;

  // Shows the system's file dialog and waits until the user closes it. Never call it on the
  // shell's thread (it would wait for itself); there it fails at once.
  virtual ShellResult<FileDialogPaths> show_file_dialog(const FileDialogPlan& plan);

  // Hands work to the shell's thread; false when the shell no longer runs.
  virtual bool post(std::function<void()> work) = 0;
  virtual bool on_shell_thread() const = 0;

  // Runs `work` on the shell's thread and waits for its result.
  template <class F>
  auto call_on_shell_thread(F work) -> ShellResult<decltype(work())>;

  // The same for work that answers a ShellResult itself.
  template <class F>
  auto call_flat(F work) -> decltype(work()) {
    auto result = call_on_shell_thread(std::move(work));
    if (!result) return std::unexpected(result.error());
    return std::move(*result);
  }

  // State kept for the whole run, found again by its type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

ShellError stopped_error();
ShellError no_window_error(std::string_view label);

template <class F>
auto Shell::call_on_shell_thread(F work) -> ShellResult<decltype(work())> {
  using R = decltype(work());
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  if (on_shell_thread()) {
    if constexpr (std::is_void_v<R>) {
      work();
      return {};
    } else {
      return work();
    }
  }
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Stored> value;
    bool finished = false;
  };
  // Marks the slot finished when the task is dropped, run or not: a shell that stops with work
  // queued releases its waiters instead of leaving them blocked.
  struct Finisher {
    std::shared_ptr<Slot> slot;
    ~Finisher() {
      if (!slot) return;
      std::lock_guard lock(slot->mutex);
      slot->finished = true;
      slot->done.notify_all();
    }
  };
  auto slot = std::make_shared<Slot>();
  auto finisher = std::make_shared<Finisher>(slot);
  bool posted = post([work = std::move(work), finisher]() mutable {
    if constexpr (std::is_void_v<R>) {
      work();
      std::lock_guard lock(finisher->slot->mutex);
      finisher->slot->value.emplace();
    } else {
      auto result = work();
      std::lock_guard lock(finisher->slot->mutex);
      finisher->slot->value.emplace(std::move(result));
    }
  });
  finisher.reset();
  if (!posted) return std::unexpected(stopped_error());
  std::unique_lock lock(slot->mutex);
  slot->done.wait(lock, [&] { return slot->finished; });
  if (!slot->value) return std::unexpected(stopped_error());
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*slot->value);
  }
}

}  // namespace vandrelix::shell
