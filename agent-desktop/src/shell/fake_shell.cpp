/*
 * Imitates a windowing shell with plain records, so that window, page, event and exit behaviour
 * can be driven and inspected from a test. The window list has no lock of its own; work on it is
 * passed through the task queue, whose owner thread drains it in run() or run_pending(). Page
 * calls are routed there and leave their answer in a shared slot on which the caller waits.
 * Closing and exiting are posted, then offered to the handlers, which may prevent them before any
 * record is removed.
 */
#include "shell/fake_shell.hpp"

#include "shell/bridge.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/permissions.hpp"
#include "support/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vandrelix::shell {

// The flags are independent: minimizing a maximized window leaves both set. The last two lists
// only grow, in the order of delivery and evaluation.
struct FakeShell::Window {
  WindowSpec spec;
  std::string title;
  std::string url;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  std::vector<Delivered> delivered;
  std::vector<std::string> scripts;
};

namespace {

// Shared by the waiting caller and the responder, so it lasts until both have let go of it.
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<FakeShell::PageAnswer> answer;
};

class FakeAnswer final : public AnswerChannel {
 public:
  explicit FakeAnswer(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
  void resolve(std::string json_text) override { set({true, std::move(json_text)}); }
  void reject(std::string text) override { set({false, std::move(text)}); }

 private:
  void set(FakeShell::PageAnswer answer) {
    // The answer is stored under the mutex the waiter's predicate is checked with, so the
    // notification cannot slip in between that check and the wait.
    std::lock_guard lock(slot_->mutex);
    slot_->answer = std::move(answer);
    slot_->done.notify_all();
  }
  std::shared_ptr<AnswerSlot> slot_;
};

// Holds the label rather than a record pointer, so each operation looks the window up again. An
// operation on a window that has gone does nothing, and its error is dropped because the page gets
// no result from it. The clipboard is the shell's single one, shared by its windows.
class FakePageWindow final : public PageWindow {
 public:
  FakePageWindow(FakeShell& shell, std::string label, std::optional<std::string>& clipboard)
      : shell_(shell), label_(std::move(label)), clipboard_(clipboard) {}
  void minimize() override { (void)shell_.minimize(label_); }
  void toggle_maximize() override { (void)shell_.toggle_maximize(label_); }
  void close() override { (void)shell_.close(label_); }
  void start_dragging() override {}
  bool is_maximized() override { return shell_.is_maximized(label_).value_or(false); }
  void read_clipboard_text(Responder responder) override {
    // An unset clipboard is answered as null, while one holding an empty text is answered as an
    // empty JSON string.
    if (!clipboard_) return responder.resolve("null");
    responder.resolve_json(support::Json(*clipboard_));
  }
  void write_clipboard_text(std::string text) override { clipboard_ = std::move(text); }

 private:
  FakeShell& shell_;
  std::string label_;
  std::optional<std::string>& clipboard_;
};

}  // namespace

// Looks up the window and applies the action to it within one call, so the record cannot be kept
// by the caller. The action's return type decides the result: a void action gives an empty
// success, one returning bool gives ShellResult<bool>. An unknown label gives an error without
// running the action.
template <class F>
auto FakeShell::with_window(std::string_view label, F action) {
  using R = decltype(action(std::declval<Window&>()));
  return call_flat([&]() -> ShellResult<R> {
    Window* window = find(label);
    if (!window) return std::unexpected(no_window_error(label));
    if constexpr (std::is_void_v<R>) {
      action(*window);
      return {};
    } else {
      return action(*window);
    }
  });
}

FakeShell::FakeShell(AppContext context, ShellHandlers handlers)
    : context_(std::move(context)), handlers_(std::move(handlers)), tasks_(std::make_shared<TaskQueue>()) {
  tasks_->set_wake([this] {
    // Taking the mutex before notifying keeps a wake-up from being lost between run()'s check for
    // work and its wait.
    std::lock_guard lock(wake_mutex_);
    wake_.notify_all();
  });
}

FakeShell::~FakeShell() { tasks_->close(); }

int FakeShell::run(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  // Comes before setup, which receives the shell and may already call it from this thread.
  tasks_->adopt_current_thread();
  if (handlers_.setup) {
    // A failed setup ends the run before the ready event; no exit event follows, and exit_code_
    // stays unset although 101 is returned.
    if (auto setup = handlers_.setup(*this); !setup) {
      support::diagnostic(fmt::format("Failed to setup app: {}", setup.error().message));
      ending_ = true;
      tasks_->close();
      return 101;
    }
  }
  if (on_run_event_) {
    RunEvent ready(RunEvent::Kind::ready);
    on_run_event_(*this, ready);
  }
  while (!ending_) {
    {
      // The lock is confined to this block because the wake callback takes the same mutex: held
      // during the drain, it would block work that posts more work.
      std::unique_lock lock(wake_mutex_);
      wake_.wait(lock, [&] { return tasks_->has_work(); });
    }
    tasks_->drain();
  }
  tasks_->close();
  if (on_run_event_) {
    RunEvent exit(RunEvent::Kind::exit);
    on_run_event_(*this, exit);
  }
  return exit_code_.value_or(0);
}

void FakeShell::run_pending() { tasks_->drain(); }

void FakeShell::set_file_dialog_answerer(FileDialogAnswerer answerer) {
  std::lock_guard lock(dialog_mutex_);
  file_dialogs_ = std::move(answerer);
}

ShellResult<FileDialogPaths> FakeShell::show_file_dialog(const FileDialogPlan& plan) {
  // The answerer may block its caller, which on this thread would hold up the posted work.
  if (on_shell_thread()) return std::unexpected(ShellError{"a file dialog cannot wait on the shell's own thread"});
  FileDialogAnswerer answerer;
  {
    // The answerer is copied under the lock but called outside it, so a slow one does not block
    // set_file_dialog_answerer(), and one that replaces itself does not deadlock.
    std::lock_guard lock(dialog_mutex_);
    answerer = file_dialogs_;
  }
  if (!answerer) return std::unexpected(ShellError{"no file dialog answerer is set"});
  return answerer(plan);
}

FakeShell::PageAnswer FakeShell::page_invoke(std::string_view label, std::string_view command, support::Json args) {
  return page_call(label, static_cast<int>(BridgeKind::command), command, std::move(args));
}

FakeShell::PageAnswer FakeShell::page_shell_call(std::string_view label, std::string_view operation,
                                                 support::Json args) {
  return page_call(label, static_cast<int>(BridgeKind::shell), operation, std::move(args));
}

// Routes the call, then blocks the calling thread until the responder is answered. When that is
// the shell's own thread, an answer that depends on work still in the queue cannot arrive. The
// kind travels as an int because the header does not include bridge.hpp, where BridgeKind is
// declared.
FakeShell::PageAnswer FakeShell::page_call(std::string_view label, int kind, std::string_view name,
                                           support::Json args) {
  auto slot = std::make_shared<AnswerSlot>();
  auto routed = call_on_shell_thread([&] {
    Responder responder(std::make_unique<FakeAnswer>(slot), std::string(name));
    Window* window = find(label);
    if (!window) return responder.reject(std::string(bridge_refusal));
    FakePageWindow page(*this, std::string(label), clipboard_);
    // Copied so that the call is judged by the address the page had when calling, whatever a
    // handler then does to the window.
    std::string page_url = window->url;
    // The message is built directly instead of being decoded from text, so page calls made here
    // carry no bridge secret and do not exercise that check.
    route_bridge_message(*this, handlers_, PageCaller{label, page_url},
                         BridgeMessage{static_cast<BridgeKind>(kind), std::string(name), std::move(args)}, page,
                         std::move(responder));
  });
  // If the routing did not run, nothing would ever fill the slot, so the wait must be skipped.
  if (!routed) return {false, routed.error().message};
  std::unique_lock lock(slot->mutex);
  slot->done.wait(lock, [&] { return slot->answer.has_value(); });
  return *slot->answer;
}

// A refused navigation leaves the old address in place. An unknown label also answers false.
bool FakeShell::navigate(std::string_view label, std::string_view url) {
  return with_window(label, [&](Window& w) {
           if (w.spec.navigation_filter && !w.spec.navigation_filter(url)) return false;
           w.url = url;
           return true;
         })
      .value_or(false);
}

void FakeShell::user_close(std::string_view label) {
  // The label is copied into the task, since the caller's view may be gone when it runs.
  post([this, label = std::string(label)] { request_close(label); });
}

// Changes the named window only; moving the focus between two windows takes two calls. The flag is
// set before the handler runs, and the record is not touched afterwards, as the handler may have
// changed the window list.
void FakeShell::send_focus(std::string_view label, bool focused) {
  post([this, label = std::string(label), focused] {
    Window* window = find(label);
    if (!window) return;
    window->focused = focused;
    WindowEvent event(WindowEvent::Kind::focus_changed, focused);
    if (handlers_.window_events) handlers_.window_events(*this, label, event);
  });
}

// Offers the close to the handlers, then removes the record and reports it destroyed. The label is
// still used after the erase, so it must not refer to the record's own spec. With windows "a" and
// "b", closing "a" only reports it destroyed; closing "b" as well empties the list and raises an
// exit request without a code.
void FakeShell::request_close(const std::string& label) {
  if (!find(label)) return;
  WindowEvent event(WindowEvent::Kind::close_requested);
  if (handlers_.window_events) handlers_.window_events(*this, label, event);
  // Looked up again because the handler ran in between and may have led to the window's removal.
  if (event.close_prevented() || !find(label)) return;
  std::erase_if(windows_, [&](const auto& w) { return w->spec.label == label; });
  WindowEvent destroyed(WindowEvent::Kind::destroyed);
  if (handlers_.window_events) handlers_.window_events(*this, label, destroyed);
  if (windows_.empty() && !ending_) exit_request(std::nullopt);
}

// Without a code the request comes from the last window closing, and the exit code becomes 0;
// request_exit(3) makes it 3. A prevented request changes nothing, so the shell can run on with no
// windows. Once one has passed, later requests are ignored.
void FakeShell::exit_request(std::optional<int> code) {
  if (ending_) return;
  RunEvent event(RunEvent::Kind::exit_requested, code);
  if (on_run_event_) on_run_event_(*this, event);
  if (event.exit_prevented()) return;
  ending_ = true;
  exit_code_ = code.value_or(0);
  // The labels are saved and the list emptied first, so handlers of the destroyed events already
  // find no windows.
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w->spec.label);
  windows_.clear();
  for (const std::string& label : labels) {
    WindowEvent destroyed(WindowEvent::Kind::destroyed);
    if (handlers_.window_events) handlers_.window_events(*this, label, destroyed);
  }
}

// The records are held by unique_ptr, so the pointer survives growth of the list, but not the
// window's removal.
FakeShell::Window* FakeShell::find(std::string_view label) {
  auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w->spec.label == label; });
  return it == windows_.end() ? nullptr : it->get();
}

const AppContext& FakeShell::context() const { return context_; }

ShellResult<void> FakeShell::build_window(WindowSpec spec) {
  return call_flat([&]() -> ShellResult<void> {
    if (spec.label.empty()) return std::unexpected(ShellError{"a window needs a label"});
    if (find(spec.label)) {
      return std::unexpected(ShellError{fmt::format("a window labelled {} already exists", spec.label)});
    }
    auto window = std::make_unique<Window>();
    std::string address = std::holds_alternative<EmbeddedPage>(spec.content)
                              ? embedded_page_url(std::get<EmbeddedPage>(spec.content).path)
                              : std::get<ExternalUrl>(spec.content).url;
    // A filter that refuses the first address does not stop the window from being built; its
    // address just stays empty.
    if (!spec.navigation_filter || spec.navigation_filter(address)) window->url = address;
    window->title = spec.title;
    window->visible = spec.visible;
    // Moved last, because the address, filter, title and visibility are read from it above.
    window->spec = std::move(spec);
    windows_.push_back(std::move(window));
    return {};
  });
}

bool FakeShell::has_window(std::string_view label) {
  return call_on_shell_thread([&] { return find(label) != nullptr; }).value_or(false);
}

std::vector<std::string> FakeShell::window_labels() {
  return call_on_shell_thread([&] {
           std::vector<std::string> labels;
           for (const auto& w : windows_) labels.push_back(w->spec.label);
           return labels;
         })
      .value_or(std::vector<std::string>{});
}

ShellResult<void> FakeShell::show(std::string_view label) {
  return with_window(label, [](Window& w) { w.visible = true; });
}
ShellResult<void> FakeShell::hide(std::string_view label) {
  return with_window(label, [](Window& w) { w.visible = false; });
}
// Sets the focus flag without raising a focus event, unlike send_focus(), and leaves the maximized
// flag alone.
ShellResult<void> FakeShell::present(std::string_view label) {
  return with_window(label, [](Window& w) {
    w.visible = true;
    w.minimized = false;
    w.focused = true;
  });
}
ShellResult<void> FakeShell::minimize(std::string_view label) {
  return with_window(label, [](Window& w) { w.minimized = true; });
}
ShellResult<void> FakeShell::unminimize(std::string_view label) {
  return with_window(label, [](Window& w) { w.minimized = false; });
}
ShellResult<void> FakeShell::maximize(std::string_view label) {
  return with_window(label, [](Window& w) { w.maximized = true; });
}
ShellResult<void> FakeShell::unmaximize(std::string_view label) {
  return with_window(label, [](Window& w) { w.maximized = false; });
}
ShellResult<void> FakeShell::toggle_maximize(std::string_view label) {
  return with_window(label, [](Window& w) { w.maximized = !w.maximized; });
}
ShellResult<bool> FakeShell::is_minimized(std::string_view label) {
  return with_window(label, [](Window& w) { return w.minimized; });
}
ShellResult<bool> FakeShell::is_maximized(std::string_view label) {
  return with_window(label, [](Window& w) { return w.maximized; });
}
ShellResult<bool> FakeShell::is_visible(std::string_view label) {
  return with_window(label, [](Window& w) { return w.visible; });
}
// Success means only that the window existed when asked: the close itself is posted, and a handler
// may still prevent it.
ShellResult<void> FakeShell::close(std::string_view label) {
  return with_window(label, [this, &label](Window&) {
    post([this, label = std::string(label)] { request_close(label); });
  });
}
ShellResult<void> FakeShell::set_title(std::string_view label, std::string_view title) {
  return with_window(label, [&](Window& w) { w.title = title; });
}
ShellResult<std::string> FakeShell::url(std::string_view label) {
  return with_window(label, [](Window& w) { return w.url; });
}
// The script is recorded, not run.
ShellResult<void> FakeShell::eval_script(std::string_view label, std::string_view script) {
  return with_window(label, [&](Window& w) { w.scripts.emplace_back(script); });
}

ShellResult<void> FakeShell::emit(std::string_view event, const support::Json& payload) {
  // Built only to report a payload that cannot be written; the script text itself is discarded.
  if (auto written = event_delivery_script(event, payload); !written) {
    return std::unexpected(ShellError{std::move(written.error())});
  }
  // Owns copies of the event and payload, as it may run after emit() has returned. Permission is
  // judged at delivery, by the address each window has then.
  auto deliver = [this, event = std::string(event), payload] {
    for (const auto& w : windows_) {
      if (admits_shell_permission(context_, PageCaller{w->spec.label, w->url}, shell_permission::event_listen)) {
        w->delivered.push_back({event, payload});
      }
    }
  };
  // On the shell's thread the events are recorded before emit() returns; from another thread
  // success means only that delivery was queued.
  if (on_shell_thread()) {
    deliver();
    return {};
  }
  if (!post(std::move(deliver))) return std::unexpected(stopped_error());
  return {};
}

void FakeShell::request_exit(int code) {
  post([this, code] { exit_request(code); });
}

bool FakeShell::post(std::function<void()> work) { return tasks_->post(std::move(work)); }

bool FakeShell::on_shell_thread() const { return tasks_->on_owner_thread(); }

std::vector<FakeShell::Delivered> FakeShell::delivered_events(std::string_view label) {
  return with_window(label, [](Window& w) { return w.delivered; }).value_or(std::vector<Delivered>{});
}
std::vector<std::string> FakeShell::evaluated_scripts(std::string_view label) {
  return with_window(label, [](Window& w) { return w.scripts; }).value_or(std::vector<std::string>{});
}
std::optional<std::string> FakeShell::title(std::string_view label) {
  auto title = with_window(label, [](Window& w) { return w.title; });
  return title ? std::optional(*title) : std::nullopt;
}
std::optional<WindowSpec> FakeShell::spec(std::string_view label) {
  auto spec = with_window(label, [](Window& w) { return w.spec; });
  return spec ? std::optional(*spec) : std::nullopt;
}
std::optional<std::string> FakeShell::clipboard_text() {
  // No text and a failed call both come out as an empty optional.
  return call_on_shell_thread([&] { return clipboard_; }).value_or(std::nullopt);
}
// Reads the field directly rather than through the shell's thread; it stays empty until an exit
// request passes.
std::optional<int> FakeShell::exit_code() const { return exit_code_; }

}  // namespace vandrelix::shell
