// Drives a web view's page from a thread other than GTK's, while GTK's default main context runs:
// an async function body evaluated in the top frame, its result handed back as JSON text.
#pragma once

#include <fmt/format.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vandrelix::page_driver {

// Called on GTK's thread; none when the window is gone.
using ViewFinder = std::function<WebKitWebView*()>;

// The body's result as JSON, or "error:..." when it cannot be run, threw, or gave no answer in time.
inline std::string call_page_function(ViewFinder find_view, std::string body,
                                      std::chrono::milliseconds patience = std::chrono::seconds(120)) {
  struct Job {
    ViewFinder find_view;
    std::string body;
    std::promise<std::string> answer;
  };
  auto* job = new Job{std::move(find_view), std::move(body), {}};
  auto future = job->answer.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        WebKitWebView* view = job->find_view();
        if (!view) {
          job->answer.set_value("error:no window");
          delete job;
          return G_SOURCE_REMOVE;
        }
        webkit_web_view_call_async_javascript_function(
            view, job->body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Job> job(static_cast<Job*>(data));
              GError* error = nullptr;
              JSCValue* value =
                  webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
              if (!value) {
                job->answer.set_value(std::string("error:") + (error ? error->message : "?"));
                g_clear_error(&error);
                return;
              }
              char* json = jsc_value_to_json(value, 0);
              job->answer.set_value(json ? json : "undefined");
              g_free(json);
              g_object_unref(value);
            },
            job);
        return G_SOURCE_REMOVE;
      },
      job);
  // By default only a guard against a loop that no longer runs; a page answers long before.
  if (future.wait_for(patience) != std::future_status::ready) return "error:no answer";
  return future.get();
}

// Polls a JS expression until it holds; false when it never does.
inline bool wait_for_page(const ViewFinder& find_view, std::string_view condition) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 600; ++i) {
    // A call made while the page is replaced may never be answered: ask again rather than wait for it.
    if (call_page_function(find_view, fmt::format("return !!({});", condition), 5s) == "true") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace vandrelix::page_driver
