// The dispatcher under the in-memory shell: page calls pass the shell's judge, then the rows'
// readers, handlers and answer writing. Rows made here stand in for commands of later work under
// names the permission set admits, with the arguments the command table gives them.
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"

#include "desktop/app_context.hpp"
#include "desktop/tasks.hpp"
#include "shell/fake_shell.hpp"
#include "support/diagnostics.hpp"
#include "support/strict_json.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

namespace vandrelix::commands {
namespace {

using nlohmann::ordered_json;
using shell::FakeShell;
using support::Json;

constexpr std::string_view runtime_url = "http://127.0.0.1:63181/";

shell::WindowSpec window(std::string label, shell::WindowContent content) {
  shell::WindowSpec spec;
  spec.label = std::move(label);
  spec.content = std::move(content);
  return spec;
}

// Answers as they arrive, for calls handed to the dispatcher directly.
struct AnswerLog {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<CommandAnswer> answers;

  // Blocks without a time limit, so ask only for as many answers as are sure to come. The result
  // is a copy made under the lock, which later answers cannot change.
  std::vector<CommandAnswer> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return answers.size() >= count; });
    return answers;
  }
  // Does not wait, which makes it the way to check that an answer has not come yet or that no
  // second one followed.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
};

class LoggedAnswer final : public shell::AnswerChannel {
 public:
  // The log is shared because the channel belongs to the call's Responder, and a task may answer
  // from its own thread while the test reads the log.
  explicit LoggedAnswer(std::shared_ptr<AnswerLog> log) : log_(std::move(log)) {}
  void resolve(std::string json_text) override { add({true, std::move(json_text)}); }
  void reject(std::string text) override { add({false, std::move(text)}); }

 private:
  void add(CommandAnswer answer) {
    std::lock_guard lock(log_->mutex);
    log_->answers.push_back(std::move(answer));
    log_->arrived.notify_all();
  }
  std::shared_ptr<AnswerLog> log_;
};

// Builds a call that goes straight to the dispatcher and past the shell's judge, so a test can
// send names the judge would refuse, or look at the log while a command is still running. The name
// is copied for the call and once more for the Responder.
shell::CommandCall direct_call(std::string name, Json args, const std::shared_ptr<AnswerLog>& log) {
  return {name, std::move(args), "main", shell::Responder(std::make_unique<LoggedAnswer>(log), name)};
}

// A fake shell with "main" and one session window whose commands go to `rows`.
class Dispatching {
 public:
  // Without a task runner, no task can start.
  explicit Dispatching(std::vector<CommandRow> rows, bool with_tasks = true) : dispatcher(std::move(rows)) {
    // The runner exists either way, but the shell knows it only once it is managed. With
    // `with_tasks` false, a Runs::task row therefore finds nothing to start on.
    if (with_tasks) fake.manage(tasks);
    EXPECT_TRUE(fake.build_window(window("main", shell::EmbeddedPage{"index.html"})));
    EXPECT_TRUE(fake.build_window(window("runtime-vx-1", shell::ExternalUrl{std::string(runtime_url)})));
  }
  // Takes the full path through the judge and the dispatcher, and returns when the answer is
  // there, also for a row that runs as a task. A test that needs to act while its own call is
  // pending uses direct_call instead.
  CommandAnswer invoke(std::string_view label, std::string_view name, Json args) {
    auto answer = fake.page_invoke(label, name, std::move(args));
    return {answer.ok, answer.text};
  }

  // Waits until every task has ended.
  void wait_for_tasks() const {
    while (!tasks->idle()) std::this_thread::yield();
  }

  // The handler captures `this` and reads `dispatcher`, which is declared later and so initialised
  // later. That works because the handler runs only when a page calls, after construction; it also
  // means the object must stay where it was built.
  FakeShell fake{desktop::generate_app_context(),
                 shell::ShellHandlers{.commands = [this](shell::Shell& s, shell::CommandCall& c) {
                   return dispatcher.dispatch_command(s, c);
                 }}};
  std::shared_ptr<desktop::TaskRunner> tasks = std::make_shared<desktop::TaskRunner>();
  CommandDispatcher dispatcher;
};

// The text of a resolved answer is JSON, so a string result carries its quotes, as in "VX-2" with
// them. The text of a rejection is taken as it is.
CommandAnswer resolved(std::string text) { return {true, std::move(text)}; }
CommandAnswer rejected(std::string text) { return {false, std::move(text)}; }

// ---- the program's table ----

TEST(CommandTable, EveryPermittedCommandHasExactlyOneRow) {
  std::vector<std::string> rows;
  for (const CommandRow& row : program_commands()) rows.emplace_back(row.name);
  std::vector<std::string> permitted(desktop::command_names.begin(), desktop::command_names.end());
  std::ranges::sort(rows);
  std::ranges::sort(permitted);
  // Sorted lists are compared whole, so a missing row, an extra row and a name listed twice all
  // fail.
  EXPECT_EQ(rows, permitted);
  Dispatching d(program_commands());
  struct Case {
    std::string_view label;
    std::string_view name;
    Json args;
    CommandAnswer expected;
  };
  // The command reads no arguments: sending a platform of "linux" and a null under x leaves the
  // answer unchanged. The judge's refusal repeats the name as it was sent, which is why the one
  // with a trailing space has two spaces before "not".
  const std::vector<Case> cases{
      {"main", "desktop_platform", Json::object(), resolved(R"("windows")")},
      {"main", "desktop_platform", Json{{"platform", "linux"}, {"x", nullptr}}, resolved(R"("windows")")},
      // The shell's judge knows only the exact names.
      {"main", "Desktop_platform", Json::object(), rejected("Command Desktop_platform not allowed by ACL")},
      {"main", "get_locale ", Json::object(), rejected("Command get_locale  not allowed by ACL")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.invoke(c.label, c.name, c.args), c.expected) << c.name << " " << c.args.dump();
  }
}

TEST(CommandTable, TheDispatcherMatchesNamesByteForByte) {
  Dispatching d(program_commands());
  // A trailing space, capitals, a missing last letter and a dash for the underscore: each is one
  // step from a real name, so trimming, case folding or prefix matching in the dispatcher would
  // show up here.
  for (std::string name : {"desktop_platform ", "DESKTOP_PLATFORM", "desktop_platfor", "desktop-platform"}) {
    auto log = std::make_shared<AnswerLog>();
    auto call = direct_call(name, Json::object(), log);
    // False means the dispatcher did not take the call. It must then leave the responder alone, so
    // that the caller can still give the answer.
    EXPECT_FALSE(d.dispatcher.dispatch_command(d.fake, call)) << name;
    EXPECT_FALSE(call.responder.answered()) << name;
  }
}

// ---- arguments ----

// Rows that answer what their readers read, and count the runs of their code.
struct EchoRows {
  // Shared and atomic because copies of the handlers live in the rows and may run on task threads
  // while the test reads the count.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

  std::vector<CommandRow> rows() const {
    // Wraps a handler so that a run is counted before its answer is made. The dispatcher calls the
    // wrapper with values that were already read, so a call refused by a reader leaves the count
    // alone.
    auto counted = [runs = runs](auto answer) {
      // The stated return type turns the JSON of each handler into the CommandResult that a row
      // has to give.
      return [runs, answer](auto&&... values) -> CommandResult {
        ++*runs;
        return answer(values...);
      };
    };
    // An empty optional becomes JSON null, so the answer shows whether the reader found a value.
    auto opt = [](const auto& value) { return value ? ordered_json(*value) : ordered_json(nullptr); };
    // Keep the order of these rows: TheRowNamesItsArgumentsAsData looks at the first and third by
    // index.
    return {
        command("rename_runtime_instance", Runs::task,
                counted([](const std::string& id, const std::string& name) { return ordered_json::array({id, name}); }),
                arg::Text{"instanceId"}, arg::Text{"displayName"}),
        command("create_runtime_instance", Runs::task,
                counted([opt](const std::optional<std::string>& name) { return opt(name); }),
                arg::OptionalText{"displayName"}),
        command("pick_runtime_path", Runs::task,
                counted([opt](const std::string& window, const std::string& mode,
                              const std::optional<std::vector<std::string>>& extensions,
                              const std::optional<std::string>& filter, const std::optional<bool>& multiple,
                              const std::optional<std::string>& path) {
                  return ordered_json::array({window, mode, opt(extensions), opt(filter), opt(multiple), opt(path)});
                }),
                arg::Window{}, arg::Text{"mode"}, arg::OptionalTexts{"extensions"}, arg::OptionalText{"filterName"},
                arg::OptionalBool{"multiple"}, arg::OptionalText{"defaultPath"}),
    };
  }
};

TEST(CommandArguments, ReadInTheRowsOrderUnderTheirCamelCaseKeys) {
  EchoRows echo;
  Dispatching d(echo.rows());
  // A refusal has two parts, first the argument and the command, then the reader's reason. A
  // missing key and a value of the wrong type differ only in the second part.
  const std::string rename_refusal = "invalid args `instanceId` for command `rename_runtime_instance`: ";
  const std::string missing_id = rename_refusal + "command rename_runtime_instance missing required key instanceId";
  struct Case {
    std::string_view label;
    std::string_view name;
    std::string args;
    CommandAnswer expected;
  };
  // Keys must match exactly: instance_id leaves the required instanceId missing and is refused,
  // while display_name leaves the optional displayName empty and gives null without complaint. For
  // a list, the refusal names the part that is wrong: ["xlsx",7] reports the number inside it, and
  // a bare "xlsx" reports the string that stands in the list's place.
  const std::vector<Case> cases{
      {"main", "rename_runtime_instance", R"({"instanceId":"VX-1","displayName":"Shop"})",
       resolved(R"(["VX-1","Shop"])")},
      {"main", "rename_runtime_instance", R"({"instanceId":"VX-1","displayName":"Shop","extra":[1],"x":null})",
       resolved(R"(["VX-1","Shop"])")},
      // Both missing: the first in the row's order is reported.
      {"main", "rename_runtime_instance", R"({})", rejected(missing_id)},
      {"main", "rename_runtime_instance", R"({"displayName":"Shop"})", rejected(missing_id)},
      {"main", "rename_runtime_instance", R"({"instance_id":"VX-1","display_name":"Shop"})", rejected(missing_id)},
      {"main", "rename_runtime_instance", R"({"instanceId":"VX-1"})",
       rejected("invalid args `displayName` for command `rename_runtime_instance`: "
                "command rename_runtime_instance missing required key displayName")},
      {"main", "rename_runtime_instance", R"({"instanceId":1,"displayName":"Shop"})",
       rejected(rename_refusal + "invalid type: number, expected a string")},
      {"main", "rename_runtime_instance", R"({"instanceId":null,"displayName":"Shop"})",
       rejected(rename_refusal + "invalid type: null, expected a string")},
      {"main", "rename_runtime_instance", R"({"instanceId":"VX-1","displayName":false})",
       rejected("invalid args `displayName` for command `rename_runtime_instance`: "
                "invalid type: boolean, expected a string")},
      // Optional: missing and null are none; a value of another type is refused.
      {"main", "create_runtime_instance", R"({})", resolved("null")},
      {"main", "create_runtime_instance", R"({"displayName":null})", resolved("null")},
      {"main", "create_runtime_instance", R"({"displayName":"  Shop "})", resolved(R"("  Shop ")")},
      {"main", "create_runtime_instance", R"({"display_name":"Shop"})", resolved("null")},
      {"main", "create_runtime_instance", R"({"displayName":{}})",
       rejected("invalid args `displayName` for command `create_runtime_instance`: "
                "invalid type: object, expected a string")},
      // The calling window comes from the shell, the named values after it.
      {"runtime-vx-1", "pick_runtime_path", R"({"mode":"open"})",
       resolved(R"(["runtime-vx-1","open",null,null,null,null])")},
      {"runtime-vx-1", "pick_runtime_path",
       R"({"mode":"save","extensions":["xlsx","csv"],"filterName":"Sheets","multiple":true,"defaultPath":"/tmp/a"})",
       resolved(R"(["runtime-vx-1","save",["xlsx","csv"],"Sheets",true,"/tmp/a"])")},
      {"runtime-vx-1", "pick_runtime_path", R"({"mode":"open","extensions":["xlsx",7]})",
       rejected("invalid args `extensions` for command `pick_runtime_path`: invalid type: number, expected a string")},
      {"runtime-vx-1", "pick_runtime_path", R"({"mode":"open","extensions":"xlsx"})",
       rejected("invalid args `extensions` for command `pick_runtime_path`: "
                "invalid type: string, expected a sequence of strings")},
      {"runtime-vx-1", "pick_runtime_path", R"({"mode":"open","multiple":"yes"})",
       rejected("invalid args `multiple` for command `pick_runtime_path`: invalid type: string, expected a boolean")},
  };
  for (const Case& c : cases) {
    // One counter serves all the cases, so each looks at the difference. The count goes up before
    // the answer is made and is therefore settled once invoke returns.
    const int before = *echo.runs;
    CommandAnswer answer = d.invoke(c.label, c.name, Json::parse(c.args));
    EXPECT_EQ(answer, c.expected) << c.name << " " << c.args;
    // A refused call never reaches the command's own code.
    EXPECT_EQ(*echo.runs - before, c.expected.ok ? 1 : 0) << c.name << " " << c.args;
  }
}

TEST(CommandArguments, AStateTheShellDoesNotManageRefusesTheCallFirst) {
  // A type local to this test, so the shell cannot hold an object of it until the test hands one
  // over.
  struct Unmanaged {};
  bool ran = false;
  Dispatching d({command(
      "start_runtime_instance", Runs::sync,
      [&](const std::shared_ptr<Unmanaged>&, const std::string&) -> CommandResult {
        ran = true;
        return nullptr;
      },
      arg::State<Unmanaged>{}, arg::Text{"instanceId"})});
  // instanceId is missing as well, yet only the state is reported: the readers run in the row's
  // order and the first failure ends the reading.
  EXPECT_EQ(d.invoke("main", "start_runtime_instance", Json::object()),
            rejected("invalid args `state` for command `start_runtime_instance`: the application state is not managed"));
  // The row already exists at this point, so the next call succeeds only because the state is
  // looked up at each call and not when the row is made.
  d.fake.manage(std::make_shared<Unmanaged>());
  EXPECT_EQ(d.invoke("main", "start_runtime_instance", Json{{"instanceId", "VX-1"}}), resolved("null"));
  EXPECT_TRUE(ran);
}

TEST(CommandArguments, TheRowNamesItsArgumentsAsData) {
  auto rows = EchoRows{}.rows();
  EXPECT_EQ(rows[0].arguments,
            (std::vector<ArgumentInfo>{{"instanceId", "text"}, {"displayName", "text"}}));
  // arg::Window is given no key, since its value does not come from the arguments, but the row
  // still lists it in its place in the order.
  EXPECT_EQ(rows[2].arguments[0], (ArgumentInfo{"window", "calling window"}));
}

// ---- answers ----

TEST(CommandAnswers, ResultsAreCompactJsonInTheirOrderAndErrorsTheirText) {
  struct Case {
    std::string name;
    CommandResult result;
    CommandAnswer expected;
  };
  // ordered_json keeps the order of insertion. A plain nlohmann::json object sorts its keys and
  // would put display_name before instance_id.
  ordered_json view;
  view["instance_id"] = "VX-1";
  view["display_name"] = "Shop \xE2\x82\xAC";
  view["phase"] = "stopped";
  ordered_json unwritable = view;
  // The byte 0xff cannot occur in UTF-8. The index in the expected error counts within this one
  // string: the four letters and the space take 0 to 4, so the bad byte is at 5.
  unwritable["display_name"] = "Shop \xff";
  std::vector<Case> cases;
  cases.push_back({"fields keep their order", view,
                   resolved("{\"instance_id\":\"VX-1\",\"display_name\":\"Shop \xE2\x82\xAC\",\"phase\":\"stopped\"}")});
  // A text that is not UTF-8 is refused with the writer's error, never answered changed.
  cases.push_back({"not UTF-8", unwritable,
                   rejected("[json.exception.type_error.316] invalid UTF-8 byte at index 5: 0xFF")});
  cases.push_back({"no result", ordered_json(nullptr), resolved("null")});
  cases.push_back({"agent error", std::unexpected(support::make_agent_error("agent.update.busy")),
                   rejected(R"(zarn-msg:{"key":"agent.update.busy"})")});
  for (const Case& c : cases) {
    // The handler refers to `c` of this round, which outlives both `d` and the call, since invoke
    // returns only with the answer.
    Dispatching d({command("delete_runtime_instance", Runs::task, [&] { return c.result; })});
    EXPECT_EQ(d.invoke("main", "delete_runtime_instance", Json::object()), c.expected) << c.name;
  }
}

TEST(CommandAnswers, AFailingCommandsRejectionIsAnAgentErrorThatParsesAfterItsPrefix) {
  Dispatching d({command(
      "stop_runtime_instance", Runs::task,
      [](const std::string& id) -> CommandResult { return std::unexpected(support::instance_not_found(id)); },
      arg::Text{"instanceId"})});
  // The id ends in a double quote. Put into the message unescaped, it would end the JSON string
  // too early and the strict parser would refuse the payload.
  CommandAnswer answer = d.invoke("main", "stop_runtime_instance", Json{{"instanceId", "VX-9\""}});
  ASSERT_FALSE(answer.ok);
  ASSERT_TRUE(answer.text.starts_with("zarn-msg:")) << answer.text;
  // Nine is the length of "zarn-msg:", so what remains is the JSON alone.
  auto payload = support::parse_strict_json(std::string_view(answer.text).substr(9));
  ASSERT_TRUE(payload) << answer.text;
  EXPECT_EQ((*payload)["key"], "agent.instance.notFound");
  EXPECT_EQ((*payload)["params"].size(), 1u);
}

// ---- running ----

TEST(CommandRunning, SyncCommandsAnswerOnTheShellThreadBeforeTheHandlerReturnsTasksElsewhere) {
  // The start value -1 means that the command has not run, so a later 1 or 0 proves both that it
  // ran and on which kind of thread.
  std::atomic<int> sync_on_shell{-1};
  std::atomic<int> task_on_shell{-1};
  // The rows are made before the object whose shell they ask, so they go through this pointer,
  // which has to be set before the first call.
  Dispatching* self = nullptr;
  Dispatching d({
      command("get_locale", Runs::sync,
              [&]() -> CommandResult {
                sync_on_shell = self->fake.on_shell_thread();
                return "sync";
              }),
      command("runtime_instances", Runs::task,
              [&]() -> CommandResult {
                task_on_shell = self->fake.on_shell_thread();
                return "task";
              }),
  });
  self = &d;
  auto log = std::make_shared<AnswerLog>();
  auto call = direct_call("get_locale", Json::object(), log);
  ASSERT_TRUE(d.dispatcher.dispatch_command(d.fake, call));
  EXPECT_EQ(log->count(), 1u);  // already answered when the handler returned
  // The command ran on the thread that called the dispatcher, which the fake shell counts as its
  // own.
  EXPECT_EQ(sync_on_shell, 1);

  EXPECT_EQ(d.invoke("main", "runtime_instances", Json::object()), resolved(R"("task")"));
  // invoke has waited for the answer, and the task stored its thread before answering, so the
  // value is final here.
  EXPECT_EQ(task_on_shell, 0);
}

TEST(CommandRunning, TwoTasksRunSideBySide) {
  std::promise<void> release;
  // A shared_future can be copied along with the handler that captures it, which a plain future
  // cannot.
  std::shared_future<void> released = release.get_future().share();
  Dispatching d({command(
      "start_runtime_instance", Runs::task,
      [released](const std::string& id) -> CommandResult {
        // Only VX-1 waits. If tasks ran one after the other, the call for VX-2 would stay behind
        // it and the invoke below would not return.
        if (id == "VX-1") released.wait();
        return id;
      },
      arg::Text{"instanceId"})});
  auto log = std::make_shared<AnswerLog>();
  auto first = direct_call("start_runtime_instance", Json{{"instanceId", "VX-1"}}, log);
  ASSERT_TRUE(d.dispatcher.dispatch_command(d.fake, first));
  // The second call is answered while the first still waits.
  EXPECT_EQ(d.invoke("main", "start_runtime_instance", Json{{"instanceId", "VX-2"}}), resolved(R"("VX-2")"));
  // Has to be checked before the release; afterwards the first answer could arrive at any moment.
  EXPECT_EQ(log->count(), 0u);
  release.set_value();
  EXPECT_EQ(log->wait_for(1), std::vector<CommandAnswer>{resolved(R"("VX-1")")});
}

TEST(CommandRunning, EveryCallIsAnsweredExactlyOnceWhateverGoesWrong) {
  // The page gets only this general error. The text of the exception, "broken", goes to the
  // diagnostics instead.
  const std::string failed = R"(zarn-msg:{"key":"agent.operation.failed"})";
  struct Case {
    std::string name;
    Runs run;
    bool starts;
    std::string expected;
    std::string diagnostic;
  };
  // In the last case the throwing handler never runs, because there is no runner to start it. The
  // rejection is then a plain sentence without the zarn-msg prefix, and no diagnostic is expected.
  const std::vector<Case> cases{
      {"sync command throws", Runs::sync, true, failed, "Command get_locale failed unexpectedly: broken"},
      {"task command throws", Runs::task, true, failed, "Command get_locale failed unexpectedly: broken"},
      {"task cannot start", Runs::task, false, "Command get_locale could not be started", ""},
  };
  for (const Case& c : cases) {
    // Set up before the call so that lines written from a task's thread are caught, and made anew
    // in each round so that one case's lines do not count in the next.
    support::DiagnosticCapture capture;
    auto log = std::make_shared<AnswerLog>();
    Dispatching d({command("get_locale", c.run, []() -> CommandResult { throw std::runtime_error("broken"); })},
                  c.starts);
    auto call = direct_call("get_locale", Json::object(), log);
    ASSERT_TRUE(d.dispatcher.dispatch_command(d.fake, call)) << c.name;
    // Returns at the first answer, so by itself it shows only that the call was answered; the
    // count after the tasks have ended shows that it was answered once.
    EXPECT_EQ(log->wait_for(1), std::vector<CommandAnswer>{rejected(c.expected)}) << c.name;
    // Every task has ended here, so a second answer would have been seen.
    d.wait_for_tasks();
    EXPECT_EQ(log->count(), 1u) << c.name;
    // An empty `diagnostic` in a case stands for no line at all, not for one empty line.
    EXPECT_EQ(capture.lines(), c.diagnostic.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.diagnostic})
        << c.name;
  }
}

}  // namespace
}  // namespace vandrelix::commands
