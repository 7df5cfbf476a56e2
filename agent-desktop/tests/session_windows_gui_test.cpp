// Session windows in real WebKitGTK windows under a virtual display: the console's page opens
// them through the program's dispatcher, the fake runtime judges each desktop-session link, and
// the pages it lets in are looked at from inside.
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/app_context.hpp"
#include "desktop/session_windows.hpp"
#include "desktop/tasks.hpp"
#include "desktop/window_helpers.hpp"
#include "shell/gtk_shell.hpp"

#include "fake_runtime_desktop.hpp"
#include "gui_harness.hpp"
#include "page_driver.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace vandrelix::shell_tests {
std::span<const vandrelix::shell::EmbeddedAsset> test_pages();
}

namespace vandrelix::commands {
namespace {

namespace fake = vandrelix::fake_runtime;
using support::Json;

// The desktop-session requests the runtime of this instance let in.
std::size_t accepted_links(const desktop_tests::FakeRuntimeDesktop& desktop, const std::string& id) {
  std::size_t n = 0;
  for (const auto& r : fake::records_of(desktop.instance_dir(id), "request")) {
    if (r["path"] == "/__zarn/desktop-session" && r["status"] == 200) ++n;
  }
  return n;
}

// What a page sees of the window global, tried in every way a page might change it.
constexpr std::string_view inspect_global = R"js(
  const name = '__ZA_RN_DESKTOP_CHROME__';
  if (!(name in window)) return null;
  const d = Object.getOwnPropertyDescriptor(window, name);
  const v = window[name];
  try { window[name] = {platform: 'linux'}; } catch (e) {}
  let deleted = false;
  try { deleted = delete window[name]; } catch (e) {}
  try { v.platform = 'linux'; v.extra = 1; delete v.titlebarStyle; } catch (e) {}
  return {
    value: JSON.stringify(window[name]),
    same: window[name] === v,
    frozen: Object.isFrozen(v),
    enumerable: d.enumerable, writable: d.writable, configurable: d.configurable,
    listed: Object.keys(window).includes(name),
    deleted: deleted,
  };
)js";

TEST(SessionWindowsGui, TheRuntimeLetsTheWindowInAndItsPagesSeeTheDesktopFrame) {
  shell::AppContext context = desktop::generate_app_context();
  context.assets = shell_tests::test_pages();
  CommandDispatcher dispatcher(program_commands());
  std::unique_ptr<shell::GtkShell> gtk;
  auto built = shell::GtkShell::build(std::move(context),
                                      {.commands = dispatcher.handler(), .window_events = desktop::on_window_event}, {});
  if (!built) {
    SKIP_OR_FAIL_WITHOUT_DISPLAY();
    FAIL() << "the shell cannot start: " << built.error().message;
  }
  gtk = std::move(*built);
  desktop_tests::FakeRuntimeDesktop desktop(2);
  gtk->manage(desktop.state);
  gtk->manage(std::make_shared<desktop::TaskRunner>());

  // A page on another loopback port, where the global must not appear.
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><html><body>other</body></html>", "text/html");
  });
  const int other_port = other.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { other.listen_after_bind(); });

  auto view_of = [&](std::string label) -> page_driver::ViewFinder {
    return [&gtk, label] { return gtk->web_view(label); };
  };
  auto main_view = view_of("main");
  auto session = view_of("runtime-vx-1");
  auto main_js = [&](std::string body) { return page_driver::call_page_function(main_view, std::move(body)); };
  auto open = [&](std::string_view id) {
    return main_js(fmt::format("return await window.__VANDRELIX__.invoke('open_runtime_instance', {{instanceId: '{}'}});",
                               id));
  };
  constexpr std::string_view shows_runtime_page = "document.body && document.body.textContent === 'VX-1'";

  std::jthread driver([&] {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.content = shell::EmbeddedPage{"index.html"};
    EXPECT_TRUE(gtk->build_window(std::move(spec)));
    EXPECT_TRUE(page_driver::wait_for_page(main_view, "window.listening"));

    // The link is let in and the runtime's page shown, with the frozen, fixed global.
    EXPECT_EQ(open("VX-1"), "null");
    EXPECT_TRUE(page_driver::wait_for_page(session, shows_runtime_page));
    EXPECT_EQ(accepted_links(desktop, "VX-1"), 1u);
    EXPECT_EQ(gtk->url("runtime-vx-1").value().rfind(
                  fmt::format("http://127.0.0.1:{}/__zarn/desktop-session?", desktop.port("VX-1")), 0),
              0u);
    Json seen = Json::parse(page_driver::call_page_function(session, std::string(inspect_global)), nullptr, false);
    EXPECT_EQ(seen, (Json{{"value", R"({"platform":"windows","titlebarStyle":"custom"})"},
                          {"same", true},
                          {"frozen", true},
                          {"enumerable", false},
                          {"writable", false},
                          {"configurable", false},
                          {"listed", false},
                          {"deleted", false}}))
        << seen.dump();

    // The page opens no window of its own, not even on its own origin.
    EXPECT_EQ(page_driver::call_page_function(
                  session, fmt::format("return window.open('http://127.0.0.1:{}/x') === null;", desktop.port("VX-1"))),
              "true");

    // Open again: the same window goes to a fresh link and comes forward.
    EXPECT_EQ(page_driver::call_page_function(session, "window.marker = 1; return true;"), "true");
    EXPECT_TRUE(gtk->minimize("runtime-vx-1"));
    EXPECT_EQ(open("VX-1"), "null");
    EXPECT_TRUE(page_driver::wait_for_page(session, fmt::format("!window.marker && {}", shows_runtime_page)));
    EXPECT_EQ(accepted_links(desktop, "VX-1"), 2u);
    EXPECT_EQ(gtk->is_minimized("runtime-vx-1").value_or(true), false);

    // Two opens at once for an instance without a window: one window, both answered null.
    EXPECT_EQ(main_js("return await Promise.all(['VX-2', 'VX-2'].map(function (id) {"
                      "  return window.__VANDRELIX__.invoke('open_runtime_instance', {instanceId: id}); }));"),
              "[null,null]");
    EXPECT_TRUE(page_driver::wait_for_page(view_of("runtime-vx-2"), "document.body && document.body.textContent === 'VX-2'"));
    auto labels = gtk->window_labels();
    std::ranges::sort(labels);
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "runtime-vx-1", "runtime-vx-2"}));

    // The script does nothing on about:blank, nor on a page of another port.
    EXPECT_EQ(page_driver::call_page_function(session, "window.location.href = 'about:blank'; return true;"), "true");
    EXPECT_TRUE(page_driver::wait_for_page(session, "window.location.href === 'about:blank'"));
    EXPECT_EQ(page_driver::call_page_function(session, std::string(inspect_global)), "null");

    shell::WindowSpec probe;
    probe.label = "probe";
    probe.content = shell::ExternalUrl{fmt::format("http://127.0.0.1:{}/", other_port)};
    probe.start_script = desktop::session_start_script(desktop.port("VX-1"));
    EXPECT_TRUE(gtk->build_window(std::move(probe)));
    EXPECT_TRUE(page_driver::wait_for_page(view_of("probe"), "document.body && document.body.textContent === 'other'"));
    EXPECT_EQ(page_driver::call_page_function(view_of("probe"), std::string(inspect_global)), "null");

    gtk->request_exit(0);
  });
  EXPECT_EQ(gtk->run({}), 0);
  other.stop();
}

}  // namespace
}  // namespace vandrelix::commands
