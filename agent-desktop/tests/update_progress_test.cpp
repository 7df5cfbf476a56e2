// Update progress from the update flows' reporters through the desktop's side of them to the pages
// of the in-memory shell: the download rule over one command run's last-percent byte, and the
// payload as a page receives it.
#include "desktop/update_shell.hpp"

#include "desktop/app_context.hpp"
#include "patch/package_download.hpp"
#include "shell/fake_shell.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vandrelix::desktop {
namespace {

using support::Json;

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

class UpdateProgressTest : public ::testing::Test {
 protected:
  UpdateProgressTest() {
    for (auto [label, content] : {std::pair<std::string, shell::WindowContent>{"main", shell::EmbeddedPage{"index.html"}},
                                  {"runtime-vx-1", shell::ExternalUrl{"http://127.0.0.1:63181/"}},
                                  {"elsewhere", shell::ExternalUrl{"http://localhost:63181/"}}}) {
      shell::WindowSpec spec;
      spec.label = label;
      spec.content = content;
      EXPECT_TRUE(fake.build_window(std::move(spec)));
    }
  }

  // The payloads "main" received, as the compact JSON the page is handed.
  std::vector<std::string> received(std::string_view label = "main") {
    std::vector<std::string> texts;
    for (const auto& event : fake.delivered_events(label)) {
      EXPECT_EQ(event.event, "runtime-update-progress");
      texts.push_back(event.payload.dump());
    }
    return texts;
  }

  // Declared before the desktop side, which is built from it; members are initialised in this
  // order.
  shell::FakeShell fake{generate_app_context(), {}};
  DesktopUpdateShell desktop{fake};
};

// The message is JSON text inside a JSON string, so its quotes arrive escaped, and the doubled
// braces are fmt's way of writing a single one.
std::string downloading(int percent, std::uint64_t received, std::uint64_t total) {
  return fmt::format(R"({{"message":"zarn-msg:{{\"key\":\"agent.update.progress.downloading\"}}","percent":{},)"
                     R"("received":{},"total":{}}})",
                     percent, received, total);
}

TEST(UpdateProgress, DownloadProgressIsSentOnlyWhenTheWholePercentChanges) {
  struct Report {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
  };
  struct Case {
    std::string name;
    std::uint8_t start;
    std::vector<Report> reports;
    std::vector<std::string> events;
    std::uint8_t byte_after;
  };
  // A report is sent when its percent differs from the stored one, not just when it is higher, so
  // 39 after 40 goes out. 400, 405 and 409 of 1000 all divide down to 40 and give one event. A
  // missing or zero total sends nothing and leaves the stored percent alone, which is why 7 stays
  // 7. In the saturating case the second report also works out at 1 % and is dropped.
  const std::vector<Case> cases{
      {"total missing", 0, {{500, std::nullopt}, {max64, std::nullopt}}, {}, 0},
      {"total 0", 7, {{0, 0}, {500, 0}}, {}, 7},
      {"0 and 5 of 1000 stay at the 0 % already reported", 0, {{0, 1000}, {5, 1000}}, {}, 0},
      {"10 of 1000 is 1 %", 0, {{0, 1000}, {5, 1000}, {10, 1000}}, {downloading(1, 10, 1000)}, 1},
      {"more than the total is 100 %", 0, {{1500, 1000}}, {downloading(100, 1500, 1000)}, 100},
      // Saturated before the division: 2^63 of 2^64 - 1 is 1 %, not 50 %.
      {"received x 100 saturates", 0, {{max64 / 2 + 1, max64}, {max64, max64}},
       {downloading(1, max64 / 2 + 1, max64)}, 1},
      {"the same percent twice", 0, {{400, 1000}, {405, 1000}, {409, 1000}}, {downloading(40, 400, 1000)}, 40},
      {"40 then 39 (an attempt starting over)", 0, {{400, 1000}, {390, 1000}},
       {downloading(40, 400, 1000), downloading(39, 390, 1000)}, 39},
      {"a resumed download's first report", 0, {{400, 1000}}, {downloading(40, 400, 1000)}, 40},
  };
  for (const Case& c : cases) {
    // A new shell for each case, so the delivered events start out empty.
    shell::FakeShell pages{generate_app_context(), {}};
    shell::WindowSpec spec;
    spec.label = "main";
    spec.content = shell::EmbeddedPage{"index.html"};
    ASSERT_TRUE(pages.build_window(std::move(spec)));
    DesktopUpdateShell to_pages{pages};
    // Lives outside the callback, which updates it in place: it carries the last percent from one
    // report to the next and must outlive the callback.
    std::atomic<std::uint8_t> last_percent{c.start};
    const patch::DownloadProgress progress = patch::download_progress_callback(to_pages, last_percent);
    for (const Report& r : c.reports) progress(r.received, r.total);
    std::vector<std::string> events;
    for (const auto& event : pages.delivered_events("main")) events.push_back(event.payload.dump());
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_EQ(last_percent.load(), c.byte_after) << c.name;
  }
}

// Steps go out without the percent rule and without touching the stored byte, so the 100 sent for
// "stopping" does not affect the download report that follows. An absent percent becomes null in
// the payload, as do the byte counts of a step.
TEST_F(UpdateProgressTest, StepsCarryNullsAndEveryAdmittedWindowGetsEachEvent) {
  patch::emit_update_progress(desktop, "agent.update.progress.installing", std::nullopt);
  patch::emit_update_progress(desktop, "agent.update.progress.stopping", 100);
  std::atomic<std::uint8_t> last_percent{0};
  patch::download_progress_callback(desktop, last_percent)(10, 1000);
  const std::vector<std::string> expected{
      R"({"message":"zarn-msg:{\"key\":\"agent.update.progress.installing\"}","percent":null,"received":null,"total":null})",
      R"({"message":"zarn-msg:{\"key\":\"agent.update.progress.stopping\"}","percent":100,"received":null,"total":null})",
      downloading(1, 10, 1000),
  };
  EXPECT_EQ(received("main"), expected);
  // The runtime page gets the same payloads in the same order as the main page.
  EXPECT_EQ(received("runtime-vx-1"), expected);
  // A page no capability admits hears nothing.
  EXPECT_TRUE(fake.delivered_events("elsewhere").empty());
}

}  // namespace
}  // namespace vandrelix::desktop
