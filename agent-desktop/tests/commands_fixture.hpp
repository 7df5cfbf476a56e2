// The program's command table behind the in-memory shell, over a real desktop state whose
// instances run the fake runtime: the console's window "main", a session window per instance, and
// calls made the way the pages make them.
#pragma once

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/app_context.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/exit_road.hpp"
#include "desktop/tasks.hpp"
#include "fake_runtime_fixture.hpp"
#include "manager/startup_sequence.hpp"
#include "manager/supervision.hpp"
#include "shell/fake_shell.hpp"
#include "support/fake_runtime_instances.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace vandrelix::commands_tests {

namespace fs = std::filesystem;
using support::Json;

inline const std::string access_token(48, 'q');

// A call's answer as the page gets it.
struct Answer {
  bool ok = false;
  std::string text;
  friend bool operator==(const Answer&, const Answer&) = default;
  friend void PrintTo(const Answer& answer, std::ostream* out) {
    *out << (answer.ok ? "resolved " : "rejected ") << answer.text;
  }
};

inline Answer resolved(std::string text) { return {true, std::move(text)}; }
inline Answer rejected(std::string text) { return {false, std::move(text)}; }
inline Answer agent_rejection(std::string_view key) { return {false, support::make_agent_error(key).text()}; }

// Answers of calls started without waiting, as they arrive.
class PendingAnswers {
 public:
  class Channel final : public shell::AnswerChannel {
   public:
    explicit Channel(std::shared_ptr<PendingAnswers> log) : log_(std::move(log)) {}
    void resolve(std::string text) override { log_->add({true, std::move(text)}); }
    void reject(std::string text) override { log_->add({false, std::move(text)}); }

   private:
    std::shared_ptr<PendingAnswers> log_;
  };

  std::vector<Answer> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return answers_.size() >= count; });
    return answers_;
  }
  // Runs the shell's posted work on this thread while waiting: the shell's own thread.
  std::vector<Answer> wait_running(shell::FakeShell& fake, std::size_t count) {
    for (;;) {
      fake.run_pending();
      std::unique_lock lock(mutex_);
      if (arrived_.wait_for(lock, std::chrono::milliseconds(5), [&] { return answers_.size() >= count; })) {
        return answers_;
      }
    }
  }

 private:
  void add(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    arrived_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Answer> answers_;
};

class CommandsOverRuntimes : public ::testing::Test {
 protected:
  void SetUp() override { fake_runtime::install_native_runtime(runtime_dir()); }
  void TearDown() override {
    // The command tasks end before the state they borrow.
    fake_.manage(std::shared_ptr<desktop::TaskRunner>());
    tasks_.reset();
    if (state_) manager::stop_all_instances(*state_->instance_manager);
  }

  fs::path data_dir() const { return temp_ / data_folder_; }
  fs::path runtime_dir() const { return data_dir() / "runtime"; }
  fs::path instance_dir(const std::string& id) const { return data_dir() / id; }

  // `count` instances VX-1.. (each with a session window), with the table built from `setup`;
  // `scripts` are written before anything starts.
  void build(std::size_t count, commands::CommandSetup setup = {}, std::vector<Json> scripts = {}) {
    auto registry = fake_runtime::instance_registry(data_dir(), temp_ / "files", count);
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      fs::create_directories(registry.instances[i].data_dir);
      fake_runtime::write_script(registry.instances[i].data_dir, scripts[i]);
    }
    support::Environment env({{"PATH", "/usr/bin:/bin"}, {"HOME", (temp_ / "home").native()}});
    auto instances = std::make_shared<manager::RuntimeInstanceManager>(
        data_dir(), runtime_dir(), access_token, registry, env, instances::PortRange{1, 65535},
        testing::fast_runtime_timings());
    std::shared_ptr<network::NetworkManager> network =
        network::create_network_manager(data_dir(), runtime_dir(), access_token,
                                        {.protection_key_file = temp_ / "protection.key"})
            .value();
    auto preferences = std::make_shared<instances::PreferencesStore>(data_dir());
    state_ = std::make_shared<desktop::DesktopState>(network, preferences, instances);
    fake_.manage(state_);
    fake_.manage(exit_road_);
    window("main", shell::EmbeddedPage{"index.html"});
    for (const auto& r : registry.instances) {
      window("runtime-vx-" + r.instance_id.substr(3),
             shell::ExternalUrl{"http://127.0.0.1:" + std::to_string(r.port) + "/"});
    }
    fake_.manage(tasks_);
    dispatcher_ = std::make_unique<commands::CommandDispatcher>(commands::program_commands(std::move(setup)));
  }

  void start(const std::string& id) {
    auto started = manager::start_instance(*state_->instance_manager, id, *state_->network_manager);
    ASSERT_TRUE(started.has_value()) << started.error().text();
  }

  Answer call(std::string_view label, std::string_view name, Json args = Json::object()) {
    auto answer = fake_.page_invoke(label, name, std::move(args));
    return {answer.ok, answer.text};
  }

  // For commands that touch windows: the test's thread is the shell's, so it runs the shell's
  // work until the answer is there, and the work the command left behind.
  Answer call_on_shell(std::string_view name, Json args = Json::object()) {
    auto log = std::make_shared<PendingAnswers>();
    call_later(name, std::move(args), log);
    Answer answer = log->wait_running(fake_, 1).front();
    fake_.run_pending();
    return answer;
  }

  // Starts a call and returns at once; its answer arrives in `log`.
  void call_later(std::string_view name, Json args, const std::shared_ptr<PendingAnswers>& log) {
    std::string command(name);
    shell::CommandCall c{command, std::move(args), "main",
                         shell::Responder(std::make_unique<PendingAnswers::Channel>(log), command)};
    ASSERT_TRUE(dispatcher_->dispatch_command(fake_, c));
  }

  void window(std::string label, shell::WindowContent content) {
    shell::WindowSpec spec;
    spec.label = std::move(label);
    spec.content = std::move(content);
    ASSERT_TRUE(fake_.build_window(std::move(spec)));
  }

  testing::TempDir temp_;
  std::string data_folder_ = "data";
  std::shared_ptr<desktop::DesktopState> state_;
  std::shared_ptr<desktop::ExitRoad> exit_road_ = std::make_shared<desktop::ExitRoad>();
  shell::FakeShell fake_{desktop::generate_app_context(),
                         {.commands = [this](shell::Shell& s, shell::CommandCall& c) {
                           return dispatcher_->dispatch_command(s, c);
                         }}};
  std::shared_ptr<desktop::TaskRunner> tasks_ = std::make_shared<desktop::TaskRunner>();
  std::unique_ptr<commands::CommandDispatcher> dispatcher_;
};

}  // namespace vandrelix::commands_tests
