/*
 * Runs the program's windows as GTK top-level windows, each holding one WebKit web view.
 * GtkShell::build prepares the web context, and run turns the calling thread into the shell's
 * thread and drives the main loop there; calls from other threads reach it through the task queue.
 * Page messages arrive in on_bridge_message and are answered through GtkAnswer, while events
 * travel the other way as scripts that emit_now evaluates. The state sits in Impl, and signal
 * handlers reach it through raw WindowRecord pointers. Closing the last window or calling
 * request_exit leads to exit_request and then finish, unless a handler prevents it.
 */
#include "shell/gtk_shell.hpp"

#include "shell/bridge.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/permissions.hpp"
#include "shell/task_queue.hpp"
#include "support/diagnostics.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <future>

namespace vandrelix::shell {

namespace {

// The state of one window. Its address is handed to GTK and WebKit as signal data, so a record
// lives on the heap behind a unique_ptr and must not move or be freed while those handlers are
// connected.
struct WindowRecord {
  GtkShell::Impl* impl = nullptr;
  std::string label;
  // Made afresh for this window in build_window; a bridge message is decoded against it.
  std::string secret;
  NavigationFilter navigation_filter;
  // The three toolkit pointers are borrowed: the window holds the view, and the view holds the
  // content manager. None of them may be used after the window is destroyed.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  // These two flags follow GTK's window-state events, so they change when the state is reported,
  // not when it is asked for.
  bool minimized = false;
  bool maximized = false;
  // Set as soon as destruction starts. Lookups by label skip such a record, so its label already
  // counts as free.
  bool destroying = false;
  // The last size reported to the page; on_configure compares against it.
  Size size{};
  // The address of the page the top frame holds now. WebKit's own "uri" already names the target
  // of a navigation that has only started, while the old page still runs and may still post.
  std::string committed_uri;
};

// One open dialog: answered once, by its response or by the end of the shell.
struct OpenDialog {
  // Shared between the waiting thread's future and the shell's thread. If it is destroyed
  // unanswered, the waiter gets a future_error instead of hanging.
  std::promise<ShellResult<FileDialogPaths>> promise;
  bool answered = false;
  bool multiple = false;

  // The first answer wins. A promise throws on a second set_value, and both the dialog's response
  // and finish may come here.
  void answer(ShellResult<FileDialogPaths> result) {
    if (answered) return;
    answered = true;
    promise.set_value(std::move(result));
  }
};

}  // namespace

// The shell's working state. Apart from the task queue, it is meant to be touched on the shell's
// thread, so it has no lock of its own.
struct GtkShell::Impl {
  // Null until build has constructed the GtkShell around this object; handlers are given the shell
  // through it.
  GtkShell* self = nullptr;
  AppContext context;
  ShellHandlers handlers;
  RunEventHandler on_run_event;
  std::shared_ptr<TaskQueue> tasks;
  // An owned reference, released in GtkShell's destructor after the windows are gone.
  WebKitWebContext* web_context = nullptr;
  // Null until run creates it, so finish has to test it: the shell can end during setup or the
  // ready event.
  GMainLoop* loop = nullptr;
  // In order of creation. Growing the vector moves the unique_ptrs but not the records, so the
  // pointers held by signal handlers stay valid.
  std::vector<std::unique_ptr<WindowRecord>> windows;
  // Dialogs still open; the end of the shell answers them, so no waiter is left behind.
  std::vector<std::weak_ptr<OpenDialog>> open_dialogs;
  // Set once and not cleared. It keeps the destruction of the last window from asking for an exit
  // a second time.
  bool ending = false;
  // Set by finish. A value before the loop starts tells run not to start it.
  std::optional<int> exit_code;

  WindowRecord* find(std::string_view label) {
    auto it = std::ranges::find_if(windows, [&](const auto& w) { return w->label == label && !w->destroying; });
    return it == windows.end() ? nullptr : it->get();
  }

  ShellResult<void> build_window(WindowSpec spec);
  void on_bridge_message(WindowRecord& record, JSCValue* value, WebKitScriptMessageReply* reply);
  void request_close(const std::string& label);
  void destroy_window(WindowRecord& record);
  // Works on a copy of the pointers, because destroying a window ends in window_destroyed, which
  // erases its record from the vector being walked.
  void destroy_all() {
    std::vector<WindowRecord*> records;
    for (const auto& record : windows) records.push_back(record.get());
    for (WindowRecord* record : records) destroy_window(*record);
    windows.clear();
  }
  void window_destroyed(WindowRecord* record);
  void exit_request(std::optional<int> code);
  void finish(int code);
  // The event is passed by mutable reference so that a handler can mark it; request_close reads
  // close_prevented afterwards.
  void send_window_event(const std::string& label, WindowEvent& event) {
    if (handlers.window_events) handlers.window_events(*self, label, event);
  }
  void emit_now(const std::string& script, std::string_view only_label);
};

namespace {

std::string view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// Answers one bridge message. It may be answered on any thread; WebKit is touched only on the
// shell's thread. When the shell has stopped the reply is left unanswered with its page.
class GtkAnswer final : public AnswerChannel {
 public:
  // Takes its own references to the reply and the JavaScript context, since the answer may come
  // long after WebKit's signal handler has returned.
  GtkAnswer(std::shared_ptr<TaskQueue> tasks, WebKitScriptMessageReply* reply, JSCContext* js)
      : tasks_(std::move(tasks)), reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

  void resolve(std::string json_text) override { answer(true, std::move(json_text)); }
  void reject(std::string text) override { answer(false, std::move(text)); }

 private:
  // May run at most once per message: deliver gives back the two references the constructor took.
  void answer(bool success, std::string text) {
    auto deliver = [reply = reply_, js = js_, success, text = std::move(text)] {
      if (success) {
        // The JSON goes out as one JavaScript string, not as a parsed value.
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (tasks_->on_owner_thread()) {
      deliver();
    } else {
      // WebKit objects may not be touched from this thread, so the whole delivery, including the
      // release of the references, moves to the shell's thread.
      tasks_->post(std::move(deliver));
    }
  }

  std::shared_ptr<TaskQueue> tasks_;
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

// What a page may do to its own window. It is made on the stack for one call and borrows the
// record, so work that finishes later must not capture it; close and read_clipboard_text copy or
// move what they need instead.
class GtkPageWindow final : public PageWindow {
 public:
  GtkPageWindow(GtkShell::Impl& impl, WindowRecord& record) : impl_(impl), record_(record) {}

  void minimize() override { gtk_window_iconify(GTK_WINDOW(record_.window)); }
  void toggle_maximize() override {
    // Decided by the last state GTK reported. Two calls in a row, before the first has taken
    // effect, therefore ask for the same thing twice.
    if (record_.maximized) {
      gtk_window_unmaximize(GTK_WINDOW(record_.window));
    } else {
      gtk_window_maximize(GTK_WINDOW(record_.window));
    }
  }
  // Later, never inside WebKit's own call into the shell: the page's web view goes with it.
  void close() override {
    // Captures the label rather than the record, which may be gone when the task runs;
    // request_close then finds no window and does nothing.
    impl_.tasks->post([impl = &impl_, label = record_.label] { impl->request_close(label); });
  }
  void start_dragging() override {
    // A window that was not yet realized has no GDK window to drag.
    if (!gtk_widget_get_realized(record_.window)) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(record_.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The page's message carries no GDK event, so the drag is started with the pointer's present
    // root coordinates, button 1 (the primary button) and the current time.
    gtk_window_begin_move_drag(GTK_WINDOW(record_.window), 1, x, y, GDK_CURRENT_TIME);
  }
  bool is_maximized() override { return record_.maximized; }
  void read_clipboard_text(Responder responder) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // GTK fetches the text asynchronously, so the responder moves to the heap and the callback
    // takes it back into a unique_ptr, which frees it on both paths.
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Responder> answer(static_cast<Responder*>(data));
          // No text on the clipboard, an image for example, answers JSON null, which differs from
          // an empty string.
          if (!text) return answer->resolve("null");
          answer->resolve_json(support::Json(text));
        },
        new Responder(std::move(responder)));
  }
  void write_clipboard_text(std::string text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
  }

 private:
  GtkShell::Impl& impl_;
  WindowRecord& record_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->impl->on_bridge_message(*record, value, reply);
  // TRUE tells WebKit that the reply is taken care of, even when the answer comes later.
  return TRUE;
}

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default. A window
// without a filter may go to any address.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages open no windows of their own; the program makes every window.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The fence is about the address the window shows, not about the frames inside its page. A
  // navigation action does not tell which frame it navigates; the answer to the top frame's own
  // document does, so that is what the filter judges (after every redirect). A refused page's
  // request has gone out by then, as any request of the page may; what it answers is dropped.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !record->navigation_filter) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  // Answers for images, scripts and inner frames pass by unjudged.
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  if (!record->navigation_filter(uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A top-frame load that fails before any answer gets WebKit's error page under the failed address;
// for an address the filter refuses that page would take the window outside its fence all the same.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  // TRUE keeps WebKit from loading its error page. An address the filter accepts, or a window with
  // no filter, still gets that page.
  return record->navigation_filter && !record->navigation_filter(uri ? uri : "");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Commit comes after redirects, so this is the final address. Until the first commit the field
  // is empty.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowRecord*>(data)->committed_uri = view_uri(view);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->impl->request_close(record->label);
  // TRUE stops GTK from destroying the window by itself; request_close does that if no handler
  // prevents it.
  return TRUE;
}

// Reached whether destroy_window or something else destroyed the widget, so this is the one place
// where records are cleaned up.
void on_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->impl->window_destroyed(record);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  record->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// Serves both focus signals; the event's own field tells gaining from losing.
gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  WindowEvent window_event(WindowEvent::Kind::focus_changed, event->in != 0);
  record->impl->send_window_event(record->label, window_event);
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  // GTK also sends configure events for moves. A window dragged from one corner to another at 800
  // by 600 sends its page nothing; widening it to 801 sends one event.
  if (width != record->size.width || height != record->size.height) {
    record->size = {width, height};
    if (auto script = event_delivery_script(resized_event, {{"width", width}, {"height", height}})) {
      record->impl->emit_now(*script, record->label);
    }
  }
  return FALSE;
}

// Serves the embedded pages. The data pointer is the Impl itself, which outlives the web context
// because the destructor releases the context before its members go.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  EmbeddedResponse answer = resolve_embedded_request(impl->context, webkit_uri_scheme_request_get_uri(request));
  // The bytes are compiled into the program, so the stream borrows them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  // There are two reason phrases: 200 gives OK, and a status other than 200 is labelled Not Found.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes over the headers, so they are not freed here, unlike the response and the
  // stream below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean drain_tasks(gpointer data) {
  static_cast<std::shared_ptr<TaskQueue>*>(data)->get()->drain();
  // One source serves one wake; the next post that wakes the loop attaches a new one.
  return G_SOURCE_REMOVE;
}

void wake_loop(const std::weak_ptr<TaskQueue>& queue) {
  // Always through an idle source, even on the shell's own thread: posted work never runs
  // inside the call that posted it.
  auto strong = queue.lock();
  // The queue holds this wake function, so a strong pointer in it would keep the queue alive for
  // good; hence the weak one, which may have expired.
  if (!strong) return;
  GSource* source = g_idle_source_new();
  // Idle sources normally run below redrawing and input. The default priority keeps posted work
  // from waiting behind a busy window.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source carries its own strong pointer on the heap, so the queue lives until it is drained.
  // The destroy notify frees that pointer even if the source is removed without running.
  g_source_set_callback(source, drain_tasks, new std::shared_ptr<TaskQueue>(std::move(strong)),
                        [](gpointer data) { delete static_cast<std::shared_ptr<TaskQueue>*>(data); });
  // The null context is the default one, which is also the loop's. Attaching works from other
  // threads and wakes the loop.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

ShellResult<void> set_default_icon(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing matters as much as writing: the loader may find a truncated image only then. A failed
  // write has already closed the loader, so the short circuit is right.
  bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                 gdk_pixbuf_loader_close(loader, &error);
  if (!written) {
    std::string message = fmt::format("the window icon cannot be read: {}", error ? error->message : "unknown");
    g_clear_error(&error);
    g_object_unref(loader);
    return std::unexpected(ShellError{message});
  }
  // The pixbuf belongs to the loader; GTK takes its own reference before the loader is released.
  gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
  return {};
}

}  // namespace

ShellResult<std::unique_ptr<GtkShell>> GtkShell::build(AppContext context, ShellHandlers handlers, Options options) {
  // Reports a missing display as an error, where plain gtk_init would end the process. It must
  // come before the other GTK calls.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(ShellError{"GTK cannot open the display"});
  if (context.default_window_icon) {
    if (auto icon = set_default_icon(*context.default_window_icon); !icon) return std::unexpected(icon.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->context = std::move(context);
  impl->handlers = std::move(handlers);
  // The queue wakes the loop through a weak reference to itself.
  impl->tasks = std::make_shared<TaskQueue>();
  impl->tasks->set_wake([weak = std::weak_ptr<TaskQueue>(impl->tasks)] { wake_loop(weak); });

  WebKitWebsiteDataManager* data_manager = nullptr;
  // With a directory such as /data, site data goes to /data and the cache to /data/cache. Without
  // one, the web data is kept in memory and is lost at exit.
  if (options.web_data_dir) {
    std::string data = options.web_data_dir->string();
    std::string cache = (*options.web_data_dir / "cache").string();
    data_manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
  } else {
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  impl->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  std::string scheme(embedded_scheme);
  webkit_web_context_register_uri_scheme(impl->web_context, scheme.c_str(), on_scheme_request, impl.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(impl->web_context),
                                                        scheme.c_str());

  auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  // The constructor took the Impl, so its way back to the shell can be set only now. No window may
  // be built before this.
  shell->impl_->self = shell.get();
  return shell;
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  // The order matters. Closing the queue first turns late posts away, and ending keeps the last
  // window's destruction from raising an exit request; the web context goes after the views that
  // use it.
  impl_->tasks->close();
  impl_->ending = true;
  impl_->destroy_all();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  g_object_unref(impl_->web_context);
}

// Blocks until the shell ends and returns the exit code, 101 when setup fails. The ready event
// comes after a successful setup, and the exit event after the loop has stopped.
int GtkShell::run(RunEventHandler on_run_event) {
  impl_->on_run_event = std::move(on_run_event);
  // Comes before setup, because setup may already build windows and those operations check which
  // thread they are on.
  impl_->tasks->adopt_current_thread();
  if (impl_->handlers.setup) {
    if (auto setup = impl_->handlers.setup(*this); !setup) {
      support::diagnostic(fmt::format("Failed to setup app: {}", setup.error().message));
      // A failed setup ends without a ready or an exit event; the windows it managed to build are
      // destroyed here.
      impl_->tasks->close();
      impl_->ending = true;
      impl_->destroy_all();
      return 101;
    }
  }
  if (impl_->on_run_event) {
    RunEvent ready(RunEvent::Kind::ready);
    impl_->on_run_event(*this, ready);
  }
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  // Quitting a loop that is not yet running has no lasting effect, so an exit that already
  // happened in setup or ready has to be caught by the code.
  if (!impl_->exit_code) g_main_loop_run(impl_->loop);
  impl_->tasks->close();
  if (impl_->on_run_event) {
    RunEvent exit(RunEvent::Kind::exit);
    impl_->on_run_event(*this, exit);
  }
  return impl_->exit_code.value_or(0);
}

// Builds the record, its content manager with the bridge, the view and the window, then starts the
// load. The signals are connected before the load so that no policy decision or commit is missed.
ShellResult<void> GtkShell::Impl::build_window(WindowSpec spec) {
  if (spec.label.empty()) return std::unexpected(ShellError{"a window needs a label"});
  if (find(spec.label)) {
    return std::unexpected(ShellError{fmt::format("a window labelled {} already exists", spec.label)});
  }
  auto owned = std::make_unique<WindowRecord>();
  WindowRecord& record = *owned;
  record.impl = this;
  record.label = spec.label;
  record.secret = make_bridge_secret();
  record.navigation_filter = std::move(spec.navigation_filter);

  // One content manager per window: its bridge carries this window's secret.
  record.content_manager = webkit_user_content_manager_new();
  std::string handler(bridge_handler_name);
  // Connected before the handler is registered, so that a message cannot arrive with nobody
  // listening.
  g_signal_connect(record.content_manager, fmt::format("script-message-with-reply-received::{}", handler).c_str(),
                   G_CALLBACK(on_script_message), &record);
  webkit_user_content_manager_register_script_message_handler_with_reply(record.content_manager, handler.c_str(),
                                                                         nullptr);
  auto add_script = [&](const std::string& source) {
    // Injected in the top frame alone, before the page's own scripts run. Inner frames do not
    // receive the bridge script and the secret in it.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record.content_manager, script);
    webkit_user_script_unref(script);
  };
  // The bridge comes first, so the start script can already use it.
  if (context.global_script_interface) add_script(bridge_script(record.secret));
  if (!spec.start_script.empty()) add_script(spec.start_script);

  record.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", record.content_manager, nullptr));
  // The view holds its own reference by now. The record's pointer stays usable as long as the view
  // lives.
  g_object_unref(record.content_manager);
  g_signal_connect(record.view, "decide-policy", G_CALLBACK(on_decide_policy), &record);
  g_signal_connect(record.view, "load-changed", G_CALLBACK(on_load_changed), &record);
  g_signal_connect(record.view, "load-failed", G_CALLBACK(on_load_failed), &record);
  if (spec.min_inner_size) {
    // The minimum is set on the view rather than the window, so it bounds the page's area without
    // the window's decorations.
    gtk_widget_set_size_request(GTK_WIDGET(record.view), spec.min_inner_size->width, spec.min_inner_size->height);
  }

  record.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(record.window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(record.window), spec.inner_size.width, spec.inner_size.height);
  gtk_container_add(GTK_CONTAINER(record.window), GTK_WIDGET(record.view));
  g_signal_connect(record.window, "delete-event", G_CALLBACK(on_delete), &record);
  g_signal_connect(record.window, "destroy", G_CALLBACK(on_destroy), &record);
  g_signal_connect(record.window, "window-state-event", G_CALLBACK(on_window_state), &record);
  g_signal_connect(record.window, "focus-in-event", G_CALLBACK(on_focus), &record);
  g_signal_connect(record.window, "focus-out-event", G_CALLBACK(on_focus), &record);
  g_signal_connect(record.window, "configure-event", G_CALLBACK(on_configure), &record);
  // Ownership passes to the list before loading starts; the reference named record stays valid
  // because the object itself does not move.
  windows.push_back(std::move(owned));

  std::string address = std::holds_alternative<EmbeddedPage>(spec.content)
                            ? embedded_page_url(std::get<EmbeddedPage>(spec.content).path)
                            : std::get<ExternalUrl>(spec.content).url;
  webkit_web_view_load_uri(record.view, address.c_str());
  // The view is shown even in a hidden window, so that a later show needs to touch the window
  // alone.
  gtk_widget_show(GTK_WIDGET(record.view));
  if (spec.visible) gtk_widget_show(record.window);
  return {};
}

// Decodes the message against this window's secret and routes it with the shell's own idea of who
// is calling. A message that fails to decode is rejected and goes no further.
void GtkShell::Impl::on_bridge_message(WindowRecord& record, JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string text;
  // A value that is not a string leaves the text empty and takes the same decoding path.
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto message = decode_bridge_message(text, record.secret);
  std::string name = message ? message->name : std::string();
  Responder responder(std::make_unique<GtkAnswer>(tasks, reply, jsc_value_get_context(value)), name);
  if (!message) return responder.reject(message.error());
  // The label is the shell's own; the address is the top frame's, whatever frame posted.
  GtkPageWindow window(*this, record);
  route_bridge_message(*self, handlers, PageCaller{record.label, record.committed_uri}, std::move(*message),
                       window, std::move(responder));
}

// Asks the window event handlers first and destroys the window only if none prevented it. Both the
// title bar's close button and a page's or caller's close end here.
void GtkShell::Impl::request_close(const std::string& label) {
  WindowRecord* record = find(label);
  if (!record) return;
  WindowEvent event(WindowEvent::Kind::close_requested);
  send_window_event(label, event);
  if (event.close_prevented()) return;
  if ((record = find(label))) destroy_window(*record);
}

void GtkShell::Impl::destroy_window(WindowRecord& record) {
  // A second call during destruction does nothing, so a handler may close a window that is already
  // going.
  if (record.destroying) return;
  record.destroying = true;
  gtk_widget_destroy(record.window);  // "destroy" ends in window_destroyed
}

// Cuts the handlers, frees the record, then reports. By the time the destroyed event is sent,
// lookups no longer find the window.
void GtkShell::Impl::window_destroyed(WindowRecord* record) {
  record->destroying = true;
  // These handlers carry the record's address, so they have to go before the erase below frees it.
  g_signal_handlers_disconnect_by_data(record->content_manager, record);
  g_signal_handlers_disconnect_by_data(record->view, record);
  g_signal_handlers_disconnect_by_data(record->window, record);
  // Copied because the event still needs the label after the record is gone.
  std::string label = record->label;
  std::erase_if(windows, [&](const auto& w) { return w.get() == record; });
  WindowEvent event(WindowEvent::Kind::destroyed);
  send_window_event(label, event);
  // The last window closing asks for an exit with no code. A handler that builds a new window
  // during the destroyed event keeps the list non-empty and the shell running.
  if (windows.empty() && !ending) exit_request(std::nullopt);
}

// The handler sees whether a code was given: none means the last window closed. If it prevents the
// exit, the loop goes on, even with no window left; otherwise no code becomes 0.
void GtkShell::Impl::exit_request(std::optional<int> code) {
  if (ending) return;
  RunEvent event(RunEvent::Kind::exit_requested, code);
  if (on_run_event) on_run_event(*self, event);
  if (event.exit_prevented()) return;
  finish(code.value_or(0));
}

void GtkShell::Impl::finish(int code) {
  if (ending) return;
  // Set before the windows are destroyed, because each destruction comes back through
  // window_destroyed.
  ending = true;
  exit_code = code;
  for (const auto& held : open_dialogs) {
    // Wakes threads blocked in show_file_dialog. A dialog whose state has expired was already
    // answered and is skipped.
    if (auto dialog = held.lock()) dialog->answer(std::unexpected(stopped_error()));
  }
  open_dialogs.clear();
  destroy_all();
  if (loop) g_main_loop_quit(loop);
}

// An empty label addresses the windows in general, a given one just its own window. Permission is
// judged per window by the page it holds now, so a window that has moved to an address without the
// listen permission gets nothing.
void GtkShell::Impl::emit_now(const std::string& script, std::string_view only_label) {
  for (const auto& record : windows) {
    if (record->destroying || (!only_label.empty() && record->label != only_label)) continue;
    if (!admits_shell_permission(context, PageCaller{record->label, record->committed_uri},
                                 shell_permission::event_listen)) {
      continue;
    }
    // No callback is given, so a script that fails in the page is not reported back.
    webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// ---- the interface: each operation on the shell's thread ----

const AppContext& GtkShell::context() const { return impl_->context; }

ShellResult<void> GtkShell::build_window(WindowSpec spec) {
  return call_flat([&]() -> ShellResult<void> { return impl_->build_window(std::move(spec)); });
}

bool GtkShell::has_window(std::string_view label) {
  // A shell that has stopped counts as having no windows; the failed call becomes false.
  return call_on_shell_thread([&] { return impl_->find(label) != nullptr; }).value_or(false);
}

std::vector<std::string> GtkShell::window_labels() {
  return call_on_shell_thread([&] {
           std::vector<std::string> labels;
           for (const auto& record : impl_->windows) {
             if (!record->destroying) labels.push_back(record->label);
           }
           return labels;
         })
      .value_or(std::vector<std::string>{});
}

namespace {

// Looks up the window and runs the action in one step on the shell's thread, so the window cannot
// disappear in between. The captures are references, which holds because the caller waits for the
// result.
template <class F>
auto with_window(GtkShell& shell, GtkShell::Impl& impl, std::string_view label, F action) {
  using R = decltype(action(std::declval<WindowRecord&>()));
  return shell.call_flat([&]() -> ShellResult<R> {
    WindowRecord* record = nullptr;
    // The same test as Impl::find: a window being destroyed is reported as missing.
    auto it = std::ranges::find_if(impl.windows, [&](const auto& w) { return w->label == label && !w->destroying; });
    if (it != impl.windows.end()) record = it->get();
    if (!record) return std::unexpected(no_window_error(label));
    // A void action has no value to put into the result, so success is returned separately.
    if constexpr (std::is_void_v<R>) {
      action(*record);
      return {};
    } else {
      return action(*record);
    }
  });
}

}  // namespace

ShellResult<void> GtkShell::show(std::string_view label) {
  return with_window(*this, *impl_, label, [](WindowRecord& r) { gtk_widget_show(r.window); });
}
ShellResult<void> GtkShell::hide(std::string_view label) {
  return with_window(*this, *impl_, label, [](WindowRecord& r) { gtk_widget_hide(r.window); });
}
ShellResult<void> GtkShell::present(std::string_view label) {
  return with_window(*this, *impl_, label, [](WindowRecord& r) { gtk_window_present(GTK_WINDOW(r.window)); });
}
ShellResult<void> GtkShell::minimize(std::string_view label) {
  return with_window(*this, *impl_, label, [](WindowRecord& r) { gtk_window_iconify(GTK_WINDOW(r.window)); });
}
ShellResult<void> GtkShell::unminimize(std::string_view label) {
  return with_window(*this, *impl_, label, [](WindowRecord& r) { gtk_window_deiconify(GTK_WINDOW(r.window)); });
}
ShellResult<void> GtkShell::maximize(std::string_view label) {
  return with_window(*this, *impl_, label, [](WindowRecord& r) { gtk_window_maximize(GTK_WINDOW(r.window)); });
}
ShellResult<void> GtkShell::unmaximize(std::string_view label) {
  return with_window(*this, *impl_, label, [](WindowRecord& r) { gtk_window_unmaximize(GTK_WINDOW(r.window)); });
}
ShellResult<void> GtkShell::toggle_maximize(std::string_view label) {
  return with_window(*this, *impl_, label, [this](WindowRecord& r) { GtkPageWindow(*impl_, r).toggle_maximize(); });
}
ShellResult<bool> GtkShell::is_minimized(std::string_view label) {
  // Reads the state last reported by GTK; right after minimize it may still say false.
  return with_window(*this, *impl_, label, [](WindowRecord& r) { return r.minimized; });
}
ShellResult<bool> GtkShell::is_maximized(std::string_view label) {
  return with_window(*this, *impl_, label, [](WindowRecord& r) { return r.maximized; });
}
ShellResult<bool> GtkShell::is_visible(std::string_view label) {
  return with_window(*this, *impl_, label, [](WindowRecord& r) { return gtk_widget_get_visible(r.window) != 0; });
}
ShellResult<void> GtkShell::close(std::string_view label) {
  // Success means that the request was queued. The window closes later, and a handler may still
  // prevent it.
  return with_window(*this, *impl_, label, [this](WindowRecord& r) { GtkPageWindow(*impl_, r).close(); });
}
ShellResult<void> GtkShell::set_title(std::string_view label, std::string_view title) {
  // Copied to get a terminating zero, which a string_view does not promise and GTK needs.
  std::string text(title);
  return with_window(*this, *impl_, label,
                     [&](WindowRecord& r) { gtk_window_set_title(GTK_WINDOW(r.window), text.c_str()); });
}
ShellResult<std::string> GtkShell::url(std::string_view label) {
  // The committed address, not the target of a load under way; empty before the first page
  // commits.
  return with_window(*this, *impl_, label, [](WindowRecord& r) { return r.committed_uri; });
}
// Success means the script was handed to WebKit; its result and its errors are dropped.
ShellResult<void> GtkShell::eval_script(std::string_view label, std::string_view script) {
  std::string text(script);
  return with_window(*this, *impl_, label, [&](WindowRecord& r) {
    webkit_web_view_evaluate_javascript(r.view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// The script is written on the caller's thread, so a payload that cannot be written fails at once.
// On the shell's thread it is delivered immediately, ahead of work still queued; elsewhere success
// means queued.
ShellResult<void> GtkShell::emit(std::string_view event, const support::Json& payload) {
  auto written = event_delivery_script(event, payload);
  if (!written) return std::unexpected(ShellError{std::move(written.error())});
  std::string script = std::move(*written);
  if (on_shell_thread()) {
    impl_->emit_now(script, {});
    return {};
  }
  // Not waited for; the queue keeps the order of the calls.
  if (!post([impl = impl_.get(), script = std::move(script)] { impl->emit_now(script, {}); })) {
    return std::unexpected(stopped_error());
  }
  return {};
}

void GtkShell::request_exit(int code) {
  // Queued even on the shell's thread, so the caller finishes before windows are destroyed. A
  // handler may prevent this exit too.
  post([impl = impl_.get(), code] { impl->exit_request(code); });
}

bool GtkShell::post(std::function<void()> work) { return impl_->tasks->post(std::move(work)); }

bool GtkShell::on_shell_thread() const { return impl_->tasks->on_owner_thread(); }

// Call this on the shell's thread: unlike the operations above it does not switch threads. The
// pointer is borrowed and ends with its window.
WebKitWebView* GtkShell::web_view(std::string_view label) {
  WindowRecord* record = impl_->find(label);
  return record ? record->view : nullptr;
}

}  // namespace vandrelix::shell

namespace vandrelix::shell {

namespace {

GtkFileChooserAction chooser_action(FileDialogAction action) {
  switch (action) {
    case FileDialogAction::select_folder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogAction::save: return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FileDialogAction::open: break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// Takes ownership of the name and frees it even when it is skipped; g_free accepts null. A null or
// empty name adds no path.
void take_filename(FileDialogPaths& paths, char* name) {
  if (name && *name) paths.emplace_back(name);
  g_free(name);
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the pointer that show_file_dialog gave to the signal, so the dialog's state is
  // released when this function ends.
  std::unique_ptr<std::shared_ptr<OpenDialog>> held(static_cast<std::shared_ptr<OpenDialog>*>(data));
  OpenDialog* open = held->get();
  FileDialogPaths paths;
  // Cancelling or closing leaves the paths empty, which is sent as a success and not as an error.
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (open->multiple) {
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* item = names; item; item = item->next) take_filename(paths, static_cast<char*>(item->data));
      // Frees just the list's nodes; take_filename has already freed the strings.
      g_slist_free(names);
    } else {
      take_filename(paths, gtk_file_chooser_get_filename(chooser));
    }
  }
  // Has no effect if the end of the shell answered first.
  open->answer(std::move(paths));
  g_object_unref(dialog);
}

}  // namespace

// Blocks the calling thread until the user responds or the shell ends. The plan is copied into the
// task that builds the dialog on the shell's thread.
ShellResult<FileDialogPaths> GtkShell::show_file_dialog(const FileDialogPlan& plan) {
  // Waiting here would stop the very loop that has to run the dialog.
  if (on_shell_thread()) return std::unexpected(ShellError{"a file dialog cannot wait on the shell's own thread"});
  auto open = std::make_shared<OpenDialog>();
  // Several paths make sense for opening files only; for a folder or a save the wish is ignored.
  open->multiple = plan.multiple && plan.action == FileDialogAction::open;
  auto answer = open->promise.get_future();
  // The state is moved into the task so that this function keeps no strong pointer. If the queue
  // drops the task, the promise is destroyed and the wait below ends with an exception; a copy
  // kept here would make it wait for good.
  bool posted = post([impl = impl_.get(), plan, open = std::move(open)] {
    GtkWindow* owner = nullptr;
    if (plan.owner) {
      // An owner that has closed in the meantime is no error: the dialog is then shown without one
      // and is not modal.
      if (WindowRecord* record = impl->find(*plan.owner)) owner = GTK_WINDOW(record->window);
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, owner, chooser_action(plan.action), nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), owner != nullptr);
    // Limits the choice to local files, as the result is made of file system paths.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, open->multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, plan.confirm_overwrite);
    if (plan.filter) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, plan.filter->name.c_str());
      for (const auto& pattern : plan.filter->patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // A start place that cannot be set is no reason to show no dialog.
    if (plan.start_folder) gtk_file_chooser_set_current_folder(chooser, plan.start_folder->c_str());
    if (plan.proposed_name) gtk_file_chooser_set_current_name(chooser, plan.proposed_name->c_str());
    // Clears out finished dialogs on each new one, which keeps the list from growing with use.
    std::erase_if(impl->open_dialogs, [](const std::weak_ptr<OpenDialog>& held) { return held.expired(); });
    impl->open_dialogs.push_back(open);
    // The signal owns this heap copy, which keeps the state alive while the dialog is open; the
    // list above holds just a weak pointer.
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new std::shared_ptr<OpenDialog>(open));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // Without this check the failure would have to be found through the broken promise.
  if (!posted) return std::unexpected(stopped_error());
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The shell dropped the work unrun: it has stopped.
    return std::unexpected(stopped_error());
  }
}

}  // namespace vandrelix::shell
