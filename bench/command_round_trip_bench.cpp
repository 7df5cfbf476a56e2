// The round trip of `desktop_platform` from the console's page and back, through the page bridge,
// the shell's judge and the dispatcher, against the same round trip to a bare WebKitGTK script
// message handler that answers at once. Both pages live in one run of the shell's loop. Each page
// makes 100 calls of warm-up, then 1,001 calls in a row, each awaited before the next.
//
// WebKitGTK coarsens the page's performance.now() to whole milliseconds, too coarse for one call,
// so the page times only the whole run; each call's round trip is the time between two
// consecutive arrivals of the page's calls at the handler (steady clock): with one call at a
// time, that is the page's own loop from one post to the next. Counters (milliseconds, means
// over the rounds):
//   ours_p50, ours_p99    the program's command
//   bare_p50, bare_p99    the bare handler
//   ratio_p50, ratio_p99  ours / bare (goal: at most 1.5, with ours_p50 under 1 ms)
//   ours_page_mean, bare_page_mean  the page's own clock: the 1,001 calls' time / 1,001
// Needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/app_context.hpp"
#include "desktop/tasks.hpp"
#include "page_driver.hpp"
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace vandrelix;

constexpr std::string_view bare_handler = "bare";

constexpr int measured_calls = 1001;

// The calls of `call` (an expression giving a promise); answers the measured calls' time.
std::string measure_script(std::string_view call) {
  return fmt::format(R"JS(
    for (let i = 0; i < 100; i++) await {0};
    const started = performance.now();
    for (let i = 0; i < {1}; i++) await {0};
    return performance.now() - started;
  )JS",
                     call, measured_calls);
}

// When each call reached its handler.
struct Arrivals {
  std::mutex mutex;
  std::vector<std::int64_t> ns;

  void record() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::lock_guard lock(mutex);
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  // p50 and p99 of the measured calls' round trips, in milliseconds; false when calls are missing.
  bool percentiles(double& p50, double& p99) {
    std::lock_guard lock(mutex);
    if (ns.size() < static_cast<std::size_t>(measured_calls)) return false;
    std::vector<double> trips;
    for (std::size_t i = ns.size() - measured_calls + 1; i < ns.size(); ++i) trips.push_back((ns[i] - ns[i - 1]) / 1e6);
    std::ranges::sort(trips);
    p50 = trips[trips.size() / 2 - 1];
    p99 = trips[trips.size() * 99 / 100 - 1];
    ns.clear();
    return true;
  }
};

// A window of its own whose page reaches a handler that answers "windows" at once, as a string.
struct BareView {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

BareView open_bare_view(Arrivals& arrivals) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", bare_handler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     static_cast<Arrivals*>(data)->record();
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "\"windows\"");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   &arrivals);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bare_handler.data(), nullptr);
  BareView bare;
  bare.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(bare.window), 400, 300);
  gtk_container_add(GTK_CONTAINER(bare.window), GTK_WIDGET(bare.view));
  gtk_widget_show_all(bare.window);
  webkit_web_view_load_html(bare.view, "<!doctype html><html><body>bare</body></html>", "http://127.0.0.1/");
  return bare;
}

void BM_DesktopPlatformRoundTrip(benchmark::State& state) {
  Arrivals arrivals;
  // The program's table, its desktop_platform row timed where the call arrives.
  std::vector<commands::CommandRow> rows = commands::program_commands();
  std::erase_if(rows, [](const commands::CommandRow& row) { return row.name == "desktop_platform"; });
  rows.push_back(commands::command("desktop_platform", commands::Runs::sync, [&] {
    arrivals.record();
    return commands::desktop_platform();
  }));
  commands::CommandDispatcher dispatcher(std::move(rows));
  auto built = shell::GtkShell::build(desktop::generate_app_context(), {.commands = dispatcher.handler()}, {});
  if (!built) {
    state.SkipWithError("the shell cannot start; run under xvfb-run");
    return;
  }
  std::unique_ptr<shell::GtkShell> gtk = std::move(*built);
  gtk->manage(std::make_shared<desktop::TaskRunner>());
  BareView bare;
  const page_driver::ViewFinder ours_view = [&] { return gtk->web_view("main"); };
  const page_driver::ViewFinder bare_view = [&] { return bare.view; };
  std::vector<double> ours_p50, ours_p99, bare_p50, bare_p99, ours_page, bare_page;
  std::string failure;

  std::jthread driver([&] {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.content = shell::EmbeddedPage{"index.html"};
    if (!gtk->build_window(std::move(spec)) || !gtk->call_on_shell_thread([&] { bare = open_bare_view(arrivals); }) ||
        !page_driver::wait_for_page(ours_view, "window.__VANDRELIX__ && document.readyState === 'complete'") ||
        !page_driver::wait_for_page(bare_view, "document.readyState === 'complete'")) {
      failure = "the pages did not load";
      gtk->request_exit(0);
      return;
    }
    const std::string ours_script = measure_script("window.__VANDRELIX__.invoke('desktop_platform', {})");
    const std::string bare_script =
        measure_script(fmt::format("window.webkit.messageHandlers.{}.postMessage('desktop_platform')", bare_handler));
    for (auto _ : state) {
      for (auto [script, view, p50, p99, page] :
           {std::tuple{&ours_script, &ours_view, &ours_p50, &ours_p99, &ours_page},
            std::tuple{&bare_script, &bare_view, &bare_p50, &bare_p99, &bare_page}}) {
        auto total = nlohmann::json::parse(page_driver::call_page_function(*view, *script), nullptr, false);
        double q50 = 0, q99 = 0;
        if (!total.is_number() || !arrivals.percentiles(q50, q99)) {
          failure = "a page did not measure";
          break;
        }
        p50->push_back(q50);
        p99->push_back(q99);
        page->push_back(total.get<double>() / measured_calls);
      }
    }
    gtk->request_exit(0);
  });
  gtk->run({});
  driver.join();
  if (bare.window) gtk_widget_destroy(bare.window);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  auto mean = [](const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
  };
  state.counters["ours_p50"] = mean(ours_p50);
  state.counters["ours_p99"] = mean(ours_p99);
  state.counters["bare_p50"] = mean(bare_p50);
  state.counters["bare_p99"] = mean(bare_p99);
  state.counters["ours_page_mean"] = mean(ours_page);
  state.counters["bare_page_mean"] = mean(bare_page);
  state.counters["ratio_p50"] = mean(bare_p50) > 0 ? mean(ours_p50) / mean(bare_p50) : 0;
  state.counters["ratio_p99"] = mean(bare_p99) > 0 ? mean(ours_p99) / mean(bare_p99) : 0;
}
BENCHMARK(BM_DesktopPlatformRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
