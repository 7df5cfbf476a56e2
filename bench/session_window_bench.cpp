// `open_runtime_instance` on a running instance that has no session window yet, from the call to
// the end of the session page's load, against a bare WebKitGTK window (same web context, no start
// script, no fence) loading the same page, the runtime's desktop-session page on a link signed
// beforehand, from the same fake runtime. The instance runs with the product's timings, so the
// readiness check, the network push and the files folder step of every open count in full. Each
// round opens one of each and closes it again; the ends of the loads are taken by an emission hook
// on every web view's "load-changed" (steady clock). Counters (milliseconds, medians over rounds):
//   ours_p50  the command
//   bare_p50  the bare window
//   ensure_p50  the command's first step alone: making sure the running instance runs and is ready
//   ratio     ours / bare (goal: at most 1.2)
// Needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/lifecycle_commands.hpp"
#include "desktop/app_context.hpp"
#include "desktop/session_windows.hpp"
#include "desktop/tasks.hpp"
#include "desktop/window_helpers.hpp"
#include "manager/startup_sequence.hpp"
#include "shell/gtk_shell.hpp"

#include "fake_runtime_desktop.hpp"
#include "page_driver.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace vandrelix;
using Clock = std::chrono::steady_clock;

// When a web view last finished a load.
struct LoadEnds {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<WebKitWebView*, Clock::time_point> finished;

  // Waits for a finish of the view `find` names, later than `after`.
  Clock::time_point wait(const std::function<WebKitWebView*()>& find, Clock::time_point after,
                         shell::GtkShell& gtk) {
    for (;;) {
      WebKitWebView* view = gtk.call_on_shell_thread(find).value_or(nullptr);
      std::unique_lock lock(mutex);
      if (view) {
        auto it = finished.find(view);
        if (it != finished.end() && it->second > after) return it->second;
      }
      changed.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
};

gboolean on_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
  auto* ends = static_cast<LoadEnds*>(data);
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  std::lock_guard lock(ends->mutex);
  ends->finished[view] = Clock::now();
  ends->changed.notify_all();
  return TRUE;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

void BM_OpenRuntimeInstance(benchmark::State& state) {
  commands::CommandDispatcher dispatcher(commands::program_commands());
  std::unique_ptr<shell::GtkShell> gtk;
  auto built = shell::GtkShell::build(desktop::generate_app_context(),
                                      {.commands = dispatcher.handler(), .window_events = desktop::on_window_event}, {});
  if (!built) {
    state.SkipWithError("the shell cannot start; run under xvfb-run");
    return;
  }
  gtk = std::move(*built);
  desktop_tests::FakeRuntimeDesktop desktop(1, {}, support::Timings{});
  gtk->manage(desktop.state);
  gtk->manage(std::make_shared<desktop::TaskRunner>());
  LoadEnds ends;
  // The signal exists once the class does.
  gpointer view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  gulong hook = g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed,
                                           &ends, nullptr);
  const std::uint16_t port = desktop.port("VX-1");
  std::vector<double> ours, bare, ensure;
  std::string failure;

  std::jthread driver([&] {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.content = shell::EmbeddedPage{"index.html"};
    auto started = manager::start_instance(*desktop.state->instance_manager, "VX-1", *desktop.state->network_manager);
    if (!gtk->build_window(std::move(spec)) || !started ||
        !page_driver::wait_for_page([&] { return gtk->web_view("main"); }, "document.readyState === 'complete'")) {
      failure = "the console or the instance did not start";
      gtk->request_exit(0);
      return;
    }
    GtkWidget* bare_window = nullptr;
    WebKitWebView* bare_view = nullptr;
    auto gone = [&](std::string_view label) {
      while (gtk->has_window(label)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (auto _ : state) {
      auto t0 = Clock::now();
      (void)manager::start_instance(*desktop.state->instance_manager, "VX-1", *desktop.state->network_manager);
      ensure.push_back(ms(Clock::now() - t0));

      t0 = Clock::now();
      if (auto opened = commands::open_runtime_instance(*gtk, desktop.state, "VX-1"); !opened) {
        failure = "open_runtime_instance failed: " + opened.error().text();
        break;
      }
      auto loaded = ends.wait([&] { return gtk->web_view("runtime-vx-1"); }, t0, *gtk);
      ours.push_back(ms(loaded - t0));
      (void)gtk->close("runtime-vx-1");
      gone("runtime-vx-1");

      auto link = desktop::desktop_session_link(port, desktop_tests::FakeRuntimeDesktop::token, {});
      if (!link) {
        failure = link.error();
        break;
      }
      t0 = Clock::now();
      (void)gtk->call_on_shell_thread([&] {
        WebKitWebContext* context = webkit_web_view_get_context(gtk->web_view("main"));
        bare_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        bare_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(bare_window), 1280, 920);
        gtk_container_add(GTK_CONTAINER(bare_window), GTK_WIDGET(bare_view));
        webkit_web_view_load_uri(bare_view, link->c_str());
        gtk_widget_show_all(bare_window);
      });
      loaded = ends.wait([&] { return bare_view; }, t0, *gtk);
      bare.push_back(ms(loaded - t0));
      (void)gtk->call_on_shell_thread([&] {
        gtk_widget_destroy(bare_window);
        bare_window = nullptr;
      });
    }
    gtk->request_exit(0);
  });
  gtk->run({});
  driver.join();
  g_signal_remove_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), hook);
  g_type_class_unref(view_class);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["ours_p50"] = median(ours);
  state.counters["bare_p50"] = median(bare);
  state.counters["ensure_p50"] = median(ensure);
  state.counters["ratio"] = median(bare) > 0 ? median(ours) / median(bare) : 0;
}
BENCHMARK(BM_OpenRuntimeInstance)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
