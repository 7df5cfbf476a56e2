// The console's instance commands through the program's dispatcher, on the in-memory shell and a
// real desktop state whose instances run the fake runtime. The shell runs on the test's thread;
// the page's calls come from a driver thread, as they would from a page.
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/app_context.hpp"
#include "desktop/session_windows.hpp"
#include "desktop/tasks.hpp"
#include "desktop/window_helpers.hpp"
#include "manager/startup_sequence.hpp"
#include "manager/supervision.hpp"
#include "shell/fake_shell.hpp"
#include "support/agent_error.hpp"
#include "support/diagnostics.hpp"

#include "fake_runtime_desktop.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <latch>
#include <regex>
#include <thread>

namespace vandrelix::commands {

// Failures show the answer as the page would get it.
void PrintTo(const CommandAnswer& answer, std::ostream* out) {
  *out << (answer.ok ? "resolved " : "rejected ") << answer.text;
}

namespace {

namespace fs = std::filesystem;
namespace fake = vandrelix::fake_runtime;
using support::Json;

// Expected texts come from the program's own error makers, so the tests pin which error is
// answered and not its wording.
std::string agent_text(std::string_view key) { return support::make_agent_error(key).text(); }
std::string not_found(std::string_view id) { return support::instance_not_found(id).text(); }

// A manager whose runtimes cannot be stopped for a delete; they keep running.
class DeleteStopFails : public manager::RuntimeInstanceManager {
 public:
  using RuntimeInstanceManager::RuntimeInstanceManager;

 protected:
  // Fails just the stop made for a delete. The ordinary stop is inherited unchanged, which lets a
  // test show that the runtime can still be stopped afterwards.
  manager::AgentResult<void> stop_runtime_for_delete(manager::RuntimeProcess&) override {
    return support::agent_failure("agent.operation.failed");
  }
};

class LifecycleCommands : public ::testing::Test {
 protected:
  template <class Manager = manager::RuntimeInstanceManager>
  void build(std::size_t count, std::type_identity<Manager> kind = {},
             support::Timings timings = vandrelix::testing::fast_runtime_timings()) {
    desktop_.emplace(count, kind, timings);
    fake_.manage(desktop_->state);
    fake_.manage(std::make_shared<desktop::TaskRunner>());
    shell::WindowSpec main;
    main.label = "main";
    main.content = shell::EmbeddedPage{"index.html"};
    ASSERT_TRUE(fake_.build_window(std::move(main)));
  }

  // Runs the shell on this thread while `steps` call commands from another one.
  void drive(const std::function<void()>& steps) {
    // The exit is requested once the steps return, also when a failed ASSERT cut them short;
    // without it run() below would not come back. The jthread joins at the end of the function.
    std::jthread driver([&] {
      steps();
      fake_.request_exit(0);
    });
    fake_.run({});
  }

  CommandAnswer call(std::string_view name, Json args = Json::object()) {
    auto answer = fake_.page_invoke("main", name, std::move(args));
    return {answer.ok, answer.text};
  }
  // For commands expected to succeed. A failure is recorded, and text that is no JSON gives a
  // discarded value instead of an exception.
  Json view(std::string_view name, std::string_view id) {
    auto answer = call(name, {{"instanceId", id}});
    EXPECT_TRUE(answer.ok) << name << " " << id << ": " << answer.text;
    return Json::parse(answer.text, nullptr, false);
  }

  // A session window as open_runtime_instance would leave it, for the commands that close or
  // retitle it.
  void open_session_window(const std::string& id) {
    shell::WindowSpec spec;
    spec.label = desktop::runtime_window_label(id);
    spec.title = desktop::session_window_title(id);
    spec.content = shell::ExternalUrl{"http://127.0.0.1:1/"};
    ASSERT_TRUE(fake_.build_window(std::move(spec)));
  }
  std::vector<std::string> closed() {
    return fake_.call_on_shell_thread([&] { return closed_; }).value();
  }
  std::vector<std::string> windows() { return fake_.window_labels(); }
  // Once the shell has acted on every end told so far, and the closes those asked for have run.
  bool has_window_once_ends_are_handled(const std::string& label) {
    EXPECT_TRUE(fake_.call_on_shell_thread([] {}));
    return fake_.has_window(label);
  }

  manager::RuntimeInstanceManager& manager() { return *desktop_->state->instance_manager; }
  // Loads the registry file again instead of asking the manager, so a change that was made in
  // memory but not saved would show up.
  instances::RuntimeInstanceRegistry stored_registry() {
    return instances::load_registry(desktop_->data_dir(), {1, 65535}).value();
  }
  std::size_t children_started(const std::string& id) {
    // Counts the start records in the instance's own folder, so the count is lost once a delete
    // removes that folder.
    return fake::records_of(desktop_->instance_dir(id), "start").size();
  }
  std::size_t network_pushes(const std::string& id) {
    std::size_t n = 0;
    for (const auto& r : fake::records_of(desktop_->instance_dir(id), "request")) {
      // The path is tested first, so bodies of other requests are not parsed; parse() would throw
      // on one that is empty or no JSON.
      if (r["path"] == "/api/actions/execute" &&
          Json::parse(r["body"].get<std::string>())["action"] == "applyNetworkConfig") {
        ++n;
      }
    }
    return n;
  }

  std::optional<desktop_tests::FakeRuntimeDesktop> desktop_;
  std::vector<std::string> closed_;  // shell thread only
  // Declared before fake_, whose initialiser already calls dispatcher_.handler().
  CommandDispatcher dispatcher_{program_commands()};
  shell::FakeShell fake_{desktop::generate_app_context(),
                         {.commands = dispatcher_.handler(),
                          .window_events = [this](shell::Shell& s, std::string_view label, shell::WindowEvent& e) {
                            // The program's own handler sees the event first, then the label is
                            // noted. Labels pile up for the whole test, in the order the windows
                            // were destroyed.
                            desktop::on_window_event(s, label, e);
                            if (e.kind() == shell::WindowEvent::Kind::destroyed) closed_.emplace_back(label);
                          }}};
};

TEST_F(LifecycleCommands, CreateNamesTheInstanceAfterItsIdUnlessGivenAName) {
  build(1);
  drive([&] {
    struct Case {
      Json args;
      CommandAnswer expected;
    };
    // The cases depend on their order: build(1) made VX-1, so the first three creates get VX-2,
    // VX-3 and VX-4. A missing, null or blank name falls back to the id, and other names are
    // trimmed.
    const std::vector<Case> cases{
        {Json::object(), {true, "VX-2"}},
        {{{"displayName", nullptr}}, {true, "VX-3"}},
        {{{"displayName", " \t "}}, {true, "VX-4"}},
        {{{"displayName", "  Sales  "}}, {true, "Sales"}},
        {{{"displayName", std::string(49, 'n')}}, {false, agent_text("agent.instance.nameInvalid")}},
        {{{"displayName", 7}}, {false, "invalid args `displayName` for command `create_runtime_instance`: "}},
    };
    for (const Case& c : cases) {
      auto answer = call("create_runtime_instance", c.args);
      ASSERT_EQ(answer.ok, c.expected.ok) << c.args.dump() << ": " << answer.text;
      if (answer.ok) {
        EXPECT_EQ(Json::parse(answer.text)["display_name"], c.expected.text) << c.args.dump();
      } else {
        // Compares the beginning only, because the answer for the number 7 goes on with the
        // parser's own reason.
        EXPECT_TRUE(answer.text.starts_with(c.expected.text)) << answer.text;
      }
    }
    // One instance from build() and four accepted creates; the two refused calls registered
    // nothing.
    EXPECT_EQ(stored_registry().instances.size(), 5u);
  });
}

TEST_F(LifecycleCommands, RenameChecksTheNameThenTheIdAndRetitlesTheOpenWindow) {
  build(1);
  drive([&] {
    open_session_window("VX-1");
    // The window label holds the id in lower case, but commands match ids exactly: "vx-1" is not
    // found below.
    const std::string label = "runtime-vx-1";
    struct Case {
      std::string id;
      std::string name;
      std::optional<std::string> stored;  // none: refused with `error`
      std::string error;
    };
    // A name of 48 characters is the longest accepted here and 49 is refused. A tab inside a name
    // is invalid, while a name of spaces counts as missing.
    const std::vector<Case> cases{
        {"VX-1", std::string(48, 'a'), std::string(48, 'a'), ""},
        {"VX-1", std::string(49, 'b'), std::nullopt, agent_text("agent.instance.nameInvalid")},
        {"VX-1", "a\tb", std::nullopt, agent_text("agent.instance.nameInvalid")},
        {"VX-1", "   ", std::nullopt, agent_text("agent.instance.nameRequired")},
        // The name is checked before the id is looked for.
        {"VX-9", "", std::nullopt, agent_text("agent.instance.nameRequired")},
        {"vx-1", "Other", std::nullopt, not_found("vx-1")},
        {"VX-1", "  Sales  ", "Sales", ""},
    };
    // Holds the title expected at present. It moves on with an accepted rename only, so after each
    // refusal the loop checks that the window kept its earlier title.
    std::string title = "VX-1 | Vandrelix";
    for (const Case& c : cases) {
      auto answer = call("rename_runtime_instance", {{"instanceId", c.id}, {"displayName", c.name}});
      if (c.stored) {
        ASSERT_TRUE(answer.ok) << c.name << ": " << answer.text;
        EXPECT_EQ(Json::parse(answer.text)["display_name"], *c.stored);
        title = *c.stored + " | Vandrelix";
      } else {
        EXPECT_EQ(answer, (CommandAnswer{false, c.error})) << c.id << " " << c.name;
      }
      EXPECT_EQ(fake_.title(label), title) << c.name;
    }
    EXPECT_EQ(stored_registry().instances.at(0).display_name, "Sales");
    // Without both keys the first one read is the one missing.
    EXPECT_EQ(call("rename_runtime_instance", Json::object()).text,
              "invalid args `instanceId` for command `rename_runtime_instance`: command rename_runtime_instance "
              "missing required key instanceId");
  });
}

TEST_F(LifecycleCommands, StartAnswersOnceReadyAndStartsNoSecondChildForARunningInstance) {
  build(1);
  drive([&] {
    Json started = view("start_runtime_instance", "VX-1");
    EXPECT_EQ(started["phase"], "running");
    EXPECT_EQ(started["desired_running"], true);
    EXPECT_TRUE(stored_registry().instances.at(0).desired_running);
    // The first start makes one push; the second start below adds another although it launches no
    // child.
    EXPECT_EQ(network_pushes("VX-1"), 1u);

    Json again = view("start_runtime_instance", "VX-1");
    EXPECT_EQ(again["phase"], "running");
    EXPECT_EQ(children_started("VX-1"), 1u);
    // The readiness check and the network push ran again all the same.
    EXPECT_EQ(network_pushes("VX-1"), 2u);

    EXPECT_EQ(call("start_runtime_instance", {{"instanceId", "vx-1"}}), (CommandAnswer{false, not_found("vx-1")}));
    // The key is spelled instance_id here, not instanceId, so the call is refused and no child is
    // started.
    EXPECT_FALSE(call("start_runtime_instance", {{"instance_id", "VX-1"}}).ok);
    EXPECT_EQ(children_started("VX-1"), 1u);
  });
}

TEST_F(LifecycleCommands, StopAndRestartCloseTheSessionWindowFirst) {
  build(1);
  drive([&] {
    view("start_runtime_instance", "VX-1");
    open_session_window("VX-1");
    Json restarted = view("restart_runtime_instance", "VX-1");
    EXPECT_EQ(restarted["phase"], "running");
    // A restart launches a new child, so the records show two starts although one instance is
    // running.
    EXPECT_EQ(children_started("VX-1"), 2u);
    EXPECT_EQ(closed(), (std::vector<std::string>{"runtime-vx-1"}));

    // The restart closed the first window, so the stop needs a new one to close.
    open_session_window("VX-1");
    Json stopped = view("stop_runtime_instance", "VX-1");
    EXPECT_EQ(stopped["phase"], "stopped");
    EXPECT_EQ(stopped["desired_running"], false);
    EXPECT_FALSE(stored_registry().instances.at(0).desired_running);
    EXPECT_EQ(closed(), (std::vector<std::string>{"runtime-vx-1", "runtime-vx-1"}));

    // An unknown id: its window, should one be open, is closed all the same.
    open_session_window("VX-9");
    // The stop closes the window before the look-up fails. The restart after it finds none left,
    // so runtime-vx-9 stays the last label closed.
    EXPECT_EQ(call("stop_runtime_instance", {{"instanceId", "VX-9"}}), (CommandAnswer{false, not_found("VX-9")}));
    EXPECT_EQ(call("restart_runtime_instance", {{"instanceId", "VX-9"}}), (CommandAnswer{false, not_found("VX-9")}));
    EXPECT_EQ(closed().back(), "runtime-vx-9");
    EXPECT_EQ(windows(), (std::vector<std::string>{"main"}));
  });
}

TEST_F(LifecycleCommands, DeleteRefusesTheLastInstanceEvenForAnUnknownId) {
  build(1);
  drive([&] {
    // VX-7 is not registered, yet the answer is lastOne and not "not found": the count is checked
    // before the id. The window has been closed by then, although the delete is refused.
    open_session_window("VX-7");
    EXPECT_EQ(call("delete_runtime_instance", {{"instanceId", "VX-7"}}),
              (CommandAnswer{false, agent_text("agent.instance.lastOne")}));
    EXPECT_EQ(closed(), (std::vector<std::string>{"runtime-vx-7"}));
    EXPECT_EQ(manager().list_instances().instances.size(), 1u);
  });
}

TEST_F(LifecycleCommands, DeleteStopsTheRuntimeRemovesTheFolderAndMovesTheActiveId) {
  build(4);
  // Sets the active id by hand, so that deleting VX-2 must leave it alone and deleting VX-1 must
  // move it.
  manager().registry().registry_write([](instances::RuntimeInstanceRegistry& r) { r.active_instance_id = "VX-1"; });
  drive([&] {
    view("start_runtime_instance", "VX-2");
    open_session_window("VX-2");
    // Read before the delete, since afterwards there is no registration left to take the path
    // from.
    const fs::path files_dir = manager().registry().find_registration("VX-2")->files_dir;
    fs::create_directories(files_dir);

    EXPECT_EQ(call("delete_runtime_instance", {{"instanceId", "VX-2"}}), (CommandAnswer{true, "null"}));
    EXPECT_EQ(closed(), (std::vector<std::string>{"runtime-vx-2"}));
    EXPECT_FALSE(fs::exists(desktop_->instance_dir("VX-2")));
    // The instance's data folder goes, but its files folder stays on disk.
    EXPECT_TRUE(fs::exists(files_dir));
    EXPECT_EQ(manager().find_runtime("VX-2"), nullptr);
    auto stored = stored_registry();
    EXPECT_EQ(stored.instances.size(), 3u);
    EXPECT_EQ(stored.active_instance_id, "VX-1");

    // The active one: the first remaining instance takes its place.
    EXPECT_EQ(call("delete_runtime_instance", {{"instanceId", "VX-1"}}), (CommandAnswer{true, "null"}));
    // VX-3 and VX-4 remain at this point, and VX-3 is the first of them in the registry.
    EXPECT_EQ(stored_registry().active_instance_id, "VX-3");

    // A data folder already gone from the disk is no obstacle.
    fs::remove_all(desktop_->instance_dir("VX-4"));
    EXPECT_EQ(call("delete_runtime_instance", {{"instanceId", "VX-4"}}), (CommandAnswer{true, "null"}));
    EXPECT_EQ(stored_registry().instances.size(), 1u);

    // VX-2 is long deleted, but with only VX-3 left the last-instance rule answers before the id
    // is looked for.
    EXPECT_EQ(call("delete_runtime_instance", {{"instanceId", "VX-2"}}),
              (CommandAnswer{false, agent_text("agent.instance.lastOne")}));
  });
}

TEST_F(LifecycleCommands, ADeleteWhoseStopFailsAnswersTheStopsErrorAndRemovesNothing) {
  // Two instances, so that the last-instance rule does not refuse the delete before its stop is
  // tried.
  build(2, std::type_identity<DeleteStopFails>{});
  drive([&] {
    view("start_runtime_instance", "VX-1");
    EXPECT_EQ(call("delete_runtime_instance", {{"instanceId", "VX-1"}}),
              (CommandAnswer{false, agent_text("agent.operation.failed")}));
    // The failed stop has to end the delete before the folder or the registration is touched.
    EXPECT_TRUE(fs::exists(desktop_->instance_dir("VX-1")));
    EXPECT_TRUE(manager().registry().find_registration("VX-1").has_value());
    // The runtime still runs and is still known, so a later stop reaches it.
    ASSERT_NE(manager().find_runtime("VX-1"), nullptr);
    EXPECT_EQ(view("stop_runtime_instance", "VX-1")["phase"], "stopped");
    // Exactly one end of input was recorded, the one from the later stop; the failed delete had
    // not closed the runtime's stdin.
    EXPECT_EQ(fake::records_of(desktop_->instance_dir("VX-1"), "stdin_eof").size(), 1u);
  });
}

TEST_F(LifecycleCommands, DeleteRefusesALinkedDataFolderAndLeavesItsTargetAlone) {
  build(3);
  drive([&] {
    const fs::path target = desktop_->root() / "elsewhere";
    fs::create_directories(target);
    std::ofstream(target / "keep.txt") << "keep";
    // The real folder has to go first, as a symlink cannot be created over an existing path.
    fs::remove_all(desktop_->instance_dir("VX-2"));
    fs::create_directory_symlink(target, desktop_->instance_dir("VX-2"));

    EXPECT_EQ(call("delete_runtime_instance", {{"instanceId", "VX-2"}}),
              (CommandAnswer{false, agent_text("agent.instance.deleteRefused")}));
    // A delete that followed the link would have removed this file.
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
    EXPECT_TRUE(fs::is_symlink(desktop_->instance_dir("VX-2")));
    EXPECT_TRUE(manager().registry().find_registration("VX-2").has_value());

    // All three instances are still registered, so the count allows a delete and the look-up
    // decides: the lower-case id matches none.
    EXPECT_EQ(call("delete_runtime_instance", {{"instanceId", "vx-3"}}), (CommandAnswer{false, not_found("vx-3")}));
  });
}

TEST_F(LifecycleCommands, RetryingTheInitialisationMakesTheFirstInstanceOrAnswersWhyNot) {
  build(0);
  drive([&] {
    // A file where the first instance's data folder goes.
    std::ofstream(desktop_->data_dir() / "VX-1") << "";
    EXPECT_EQ(call("retry_runtime_initialization"), (CommandAnswer{false, agent_text("agent.operation.failed")}));
    // The error is kept in the shared status as well as answered, and the successful retry has to
    // clear it.
    EXPECT_EQ(desktop_->state->init_status.read().error, agent_text("agent.operation.failed"));

    fs::remove(desktop_->data_dir() / "VX-1");
    EXPECT_EQ(call("retry_runtime_initialization"), (CommandAnswer{true, "null"}));
    EXPECT_EQ(manager().list_instances().instances.size(), 1u);
    EXPECT_EQ(desktop_->state->init_status.read().error, std::nullopt);
  });
}

// ---- open_runtime_instance on the in-memory shell; the runtime itself judges the links ----

// The runtime's answer to a link, as a window would fetch it.
int fetch_status(const std::string& link) {
  static const std::regex form(R"(http://127\.0\.0\.1:(\d+)(/.*))");
  std::smatch m;
  if (!std::regex_match(link, m, form)) return -1;
  httplib::Client client("127.0.0.1", std::stoi(m[1]));
  auto got = client.Get(m[2].str());
  return got ? got->status : -1;
}

// Takes the first quoted http link up to its closing quote. With none it returns an empty string,
// which then fails the caller's match against the link's form.
std::string link_in_script(const std::string& script) {
  static const std::regex quoted("\"(http://[^\"]+)\"");
  std::smatch m;
  return std::regex_search(script, m, quoted) ? m[1].str() : std::string();
}

TEST_F(LifecycleCommands, OpenStartsTheInstanceAndOpensOneWindowOnALinkTheRuntimeAccepts) {
  build(2);
  // Built from the port of VX-1, so a link to the other instance's runtime would not match. The
  // nonce must have 24 letters or digits and the signature 64 lower-case hex digits.
  const std::string session_link = R"(http://127\.0\.0\.1:)" + std::to_string(desktop_->port("VX-1")) +
                                   R"(/__zarn/desktop-session\?expires=\d+&nonce=[A-Za-z0-9]{24}&signature=[0-9a-f]{64})";
  drive([&] {
    // Installed before the first open, so that the log lines of both opens are caught for the
    // search further down.
    support::DiagnosticCapture log;
    EXPECT_EQ(call("open_runtime_instance", {{"instanceId", "VX-1"}}), (CommandAnswer{true, "null"}));
    EXPECT_EQ(manager().instance_phase("VX-1"), manager::InstancePhase::running);
    auto spec = fake_.spec("runtime-vx-1");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->title, "VX-1 | Vandrelix");
    EXPECT_EQ(spec->inner_size.width, 1280);
    EXPECT_EQ(spec->inner_size.height, 920);
    ASSERT_TRUE(spec->min_inner_size);
    EXPECT_EQ(spec->min_inner_size->width, 900);
    EXPECT_EQ(spec->min_inner_size->height, 620);
    const std::string first = std::get<shell::ExternalUrl>(spec->content).url;
    EXPECT_TRUE(std::regex_match(first, std::regex(session_link))) << first;
    // Fetching uses the link up, just as a window loading it would; the same link fetched again
    // gets 403.
    EXPECT_EQ(fetch_status(first), 200);
    // A link is let in once only.
    EXPECT_EQ(fetch_status(first), 403);

    // Open again: the same window, on a fresh link, brought forward.
    ASSERT_TRUE(fake_.minimize("runtime-vx-1"));
    // Minimised and hidden first, since otherwise the checks that the second open brings the
    // window forward would pass without it doing anything.
    ASSERT_TRUE(fake_.hide("runtime-vx-1"));
    EXPECT_EQ(call("open_runtime_instance", {{"instanceId", "VX-1"}}), (CommandAnswer{true, "null"}));
    EXPECT_EQ(windows(), (std::vector<std::string>{"main", "runtime-vx-1"}));
    EXPECT_EQ(fake_.is_minimized("runtime-vx-1").value(), false);
    EXPECT_EQ(fake_.is_visible("runtime-vx-1").value(), true);
    auto scripts = fake_.evaluated_scripts("runtime-vx-1");
    // The open window is sent to its new link by one script; the first open passed its link in the
    // window's spec and ran none.
    ASSERT_EQ(scripts.size(), 1u);
    const std::string second = link_in_script(scripts[0]);
    EXPECT_TRUE(std::regex_match(second, std::regex(session_link))) << scripts[0];
    EXPECT_NE(second, first);
    EXPECT_EQ(fetch_status(second), 200);
    EXPECT_EQ(children_started("VX-1"), 1u);

    // Neither the links nor the token reach the diagnostic line.
    for (const std::string& secret : {first.substr(first.find('?')), second.substr(second.find('?')),
                                      std::string(desktop_tests::FakeRuntimeDesktop::token)}) {
      EXPECT_EQ(log.text().find(secret), std::string::npos);
    }

    EXPECT_EQ(call("open_runtime_instance", {{"instanceId", "VX-9"}}), (CommandAnswer{false, not_found("VX-9")}));
    EXPECT_FALSE(fake_.spec("runtime-vx-9"));
  });
}

TEST_F(LifecycleCommands, TwoOverlappingOpensGiveOneWindowAndBothAnswerNull) {
  build(1);
  // Both calls draw their nonce before either goes on, so both are past any look-up that comes
  // before the link, and neither has built its window yet.
  auto both_drawing = std::make_shared<std::latch>(2);
  auto draws = std::make_shared<std::atomic<int>>(0);
  fake_.manage(std::make_shared<desktop::SessionLinkSources>(desktop::SessionLinkSources{
      .random = [both_drawing, draws](std::span<std::uint8_t> out) {
        // The first two draws wait for each other and later ones pass, because the latch opens
        // once. Both commands therefore have to run at the same time: if one waited for the other
        // to finish, the first draw would not return.
        if (draws->fetch_add(1) < 2) both_drawing->arrive_and_wait();
        // Real random bytes still fill the buffer, so the links are signed over nonces as in a
        // normal open.
        return support::fill_random_bytes(out);
      }}));
  drive([&] {
    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed.
    std::vector<CommandAnswer> answers(2);
    {
      // The inner scope joins both threads at its closing brace, before the answers are read.
      std::jthread a([&] { answers[0] = call("open_runtime_instance", {{"instanceId", "VX-1"}}); });
      std::jthread b([&] { answers[1] = call("open_runtime_instance", {{"instanceId", "VX-1"}}); });
    }
    EXPECT_EQ(answers[0], (CommandAnswer{true, "null"}));
    EXPECT_EQ(answers[1], (CommandAnswer{true, "null"}));
    EXPECT_EQ(windows(), (std::vector<std::string>{"main", "runtime-vx-1"}));
    // The second found the first one's window and sent it to a fresh link.
    EXPECT_EQ(fake_.evaluated_scripts("runtime-vx-1").size(), 1u);
    EXPECT_EQ(children_started("VX-1"), 1u);
  });
}

// Waits until the child has ended, without reaping it: whoever looks next finds it ended.
void wait_until_ended(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    siginfo_t info{};
    int waited = ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
    if ((waited == 0 && info.si_pid == pid) || (waited != 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "child " << pid << " did not end";
}

TEST_F(LifecycleCommands, AWindowOnARuntimeThatDiedGoesWhenTheNextStartFindsItDead) {
  // No exit watch comes during this test: the next start is the first to find the end, as a
  // start within the product's one second watch does.
  auto timings = vandrelix::testing::fast_runtime_timings();
  timings.runtime.exit_watch = std::chrono::hours(1);
  build(2, {}, timings);
  desktop::EndedRuntimeWindows ended_runtimes(fake_, manager());
  struct Case {
    std::string id;
    bool next_comes_up;  // else its network push fails, and its start stops it again
  };
  const Case cases[] = {{"VX-1", true}, {"VX-2", false}};
  drive([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      ASSERT_EQ(call("open_runtime_instance", {{"instanceId", c.id}}), (CommandAnswer{true, "null"}));
      const std::string label = desktop::runtime_window_label(c.id);
      if (!c.next_comes_up) {
        fake::write_script(desktop_->instance_dir(c.id), {{"actions", {{"applyNetworkConfig", {{"status", 500}}}}}});
      }
      pid_t first = fake::records_of(desktop_->instance_dir(c.id), "start").back()["pid"].get<pid_t>();
      ASSERT_EQ(::kill(first, SIGKILL), 0);
      wait_until_ended(first);

      auto answer = call("start_runtime_instance", {{"instanceId", c.id}});
      EXPECT_EQ(answer.ok, c.next_comes_up) << answer.text;
      EXPECT_EQ(children_started(c.id), 2u);
      // The end was handed to the shell before the start answered.
      EXPECT_FALSE(has_window_once_ends_are_handled(label)) << "the window stays on the dead runtime's page";
    }
  });
}

TEST_F(LifecycleCommands, AWindowOpenedOrReloadedForTheNextChildOutlastsTheEndOfAnEarlierOne) {
  build(1);
  desktop::EndedRuntimeWindows ended_runtimes(fake_, manager());
  const std::string label = "runtime-vx-1";
  drive([&] {
    ASSERT_EQ(call("open_runtime_instance", {{"instanceId", "VX-1"}}), (CommandAnswer{true, "null"}));
    // The runtime is stopped and started again by another road, which leaves the window open.
    ASSERT_TRUE(manager::stop_instance(manager(), "VX-1"));
    ASSERT_TRUE(manager::start_instance(manager(), "VX-1", *desktop_->state->network_manager));
    auto process = manager().find_runtime("VX-1");
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(manager().latest_child("VX-1"), 2u);

    struct Step {
      const char* what;
      std::function<void()> window;  // what is done to the window before the end is told
      std::uint64_t ended_child;
      bool stays;
    };
    auto open = [&] {
      EXPECT_EQ(call("open_runtime_instance", {{"instanceId", "VX-1"}}), (CommandAnswer{true, "null"}));
    };
    const Step steps[] = {
        {"reloaded for the second child", open, 1, true},
        {"opened anew for the second child",
         [&] {
           fake_.user_close(label);
           EXPECT_FALSE(has_window_once_ends_are_handled(label));
           open();
         },
         1, true},
        {"the second child's own end", [] {}, 2, false},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.window();
      ASSERT_TRUE(fake_.has_window(label));
      // The first child's end told late, as one that waited for the last of its error output is.
      manager::report_runtime_end(*process, step.ended_child);
      EXPECT_EQ(has_window_once_ends_are_handled(label), step.stays);
    }
  });
}

TEST_F(LifecycleCommands, AnInstanceThatNeverGetsReadyOpensNoWindowAndIsStoppedAgain) {
  build(1);
  // Written before the open, which starts the child: the runtime then exits at once with code 3
  // and does not become ready.
  fake::write_script(desktop_->instance_dir("VX-1"), {{"exit", {{"after_ms", 0}, {"code", 3}}}});
  drive([&] {
    auto answer = call("open_runtime_instance", {{"instanceId", "VX-1"}});
    EXPECT_FALSE(answer.ok);
    // Checks only that an agent error comes back, whichever one the failed start gives.
    EXPECT_TRUE(answer.text.starts_with(support::agent_error_prefix)) << answer.text;
    EXPECT_EQ(windows(), (std::vector<std::string>{"main"}));
    // A failed open must not leave the stored wish to run behind.
    EXPECT_FALSE(stored_registry().instances.at(0).desired_running);
  });
}

}  // namespace
}  // namespace vandrelix::commands
