// Runs a GtkShell under the virtual display for tests: the loop on the test's (main) thread, the
// test's steps on another thread, and scripts evaluated in a window's top frame with their
// (awaited) answers.
#pragma once

#include "shell/gtk_shell.hpp"

#include "support/required_cases.hpp"
#include "page_driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vandrelix::shell_tests {

class GuiHarness {
 public:
  GuiHarness(shell::AppContext context, shell::ShellHandlers handlers) {
    auto built = shell::GtkShell::build(std::move(context), std::move(handlers), {});
    if (built) {
      shell_ = std::move(*built);
    } else {
      build_error_ = built.error().message;
    }
  }

  bool started() const { return shell_ != nullptr; }
  const std::string& build_error() const { return build_error_; }
  shell::GtkShell& shell() { return *shell_; }

  // Runs the loop here and `drive` on another thread; the loop ends when `drive` returns.
  int run(std::function<void()> drive) {
    std::jthread driver([this, drive = std::move(drive)] {
      drive();
      shell_->request_exit(0);
    });
    return shell_->run({});
  }

  // Evaluates an async function body in the window's top frame; answers the result as JSON.
  std::string js(std::string_view label, std::string body) {
    return page_driver::call_page_function(view_of(label), std::move(body));
  }

  // The same, parsed; a failure to evaluate gives the error text as a JSON string.
  support::Json js_json(std::string_view label, std::string body) {
    std::string text = js(label, std::move(body));
    if (text.starts_with("error:")) return support::Json(text);
    return support::Json::parse(text, nullptr, false);
  }

  // Waits until `condition` (a JS expression) holds in the window's page.
  bool wait_for(std::string_view label, std::string_view condition) {
    if (page_driver::wait_for_page(view_of(label), condition)) return true;
    ADD_FAILURE() << "page of " << label << " never reached " << condition;
    return false;
  }

 private:
  page_driver::ViewFinder view_of(std::string_view label) {
    return [this, label = std::string(label)] { return shell_->web_view(label); };
  }

  std::unique_ptr<shell::GtkShell> shell_;
  std::string build_error_;
};

// The main window as the program builds it, on the embedded "index.html".
inline shell::WindowSpec main_window_spec() {
  shell::WindowSpec spec;
  spec.label = "main";
  spec.title = "Vandrelix";
  spec.inner_size = {680, 500};
  spec.min_inner_size = shell::Size{620, 460};
  spec.content = shell::EmbeddedPage{"index.html"};
  return spec;
}

// As above without a display; with one that GTK cannot open (a broken virtual display) it fails.
#define START_OR_SKIP(gui)                                         \
  do {                                                             \
    if (!(gui).started()) {                                        \
      SKIP_OR_FAIL_WITHOUT_DISPLAY();                              \
      FAIL() << "the shell cannot start: " << (gui).build_error(); \
    }                                                              \
  } while (false)

// Serves a bound server on a thread of its own until the scope ends, also when the test ends
// early (skipped, or stopped by a failed assertion): a server stopped before it began to listen
// would listen for ever, and the test with it.
template <class Server>
class ServingThread {
 public:
  explicit ServingThread(Server& server)
      : server_(server), thread_([this] {
          server_.listen_after_bind();
          ended_ = true;
        }) {}
  ~ServingThread() {
    while (!ended_ && !server_.is_running()) std::this_thread::yield();
    server_.stop();
  }

 private:
  Server& server_;
  std::atomic<bool> ended_{false};
  std::jthread thread_;  // last: it starts once the members it uses exist
};

}  // namespace vandrelix::shell_tests
