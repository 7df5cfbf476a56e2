// Starts the built `vandrelix` program as a child with an environment of the test's own (a data
// folder, known folders and a runtime folder under one temporary folder) and collects its
// standard error and its exit status.
#pragma once

#include "platform/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vandrelix::desktop_tests {

namespace fs = std::filesystem;

struct ProgramEnd {
  int status = -1;
  std::string error_output;

  // The last line written to standard error.
  std::string last_line() const {
    std::string text = error_output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    auto start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
  }
};

// Every variable the program reads points below `root`; nothing of the test's own user leaks in.
inline std::map<std::string, std::string> program_environment(const fs::path& root) {
  std::map<std::string, std::string> env;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = (root / "home").string();
  env["XDG_DATA_HOME"] = (root / "local").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  env["XDG_RUNTIME_DIR"] = (root / "run").string();
  env["ZA_RN_AGENT_DATA_DIR"] = (root / "data").string();
  // Without a home folder WebKit's helper processes fail to start and the program's end waits for them.
  fs::create_directories(root / "home");
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  return env;
}

// The same, able to start the shell: the display of the test, and no leak report of GTK's own
// start-up allocations.
inline std::map<std::string, std::string> gui_program_environment(const fs::path& root) {
  auto env = program_environment(root);
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  // The sanitizers' false report on WebKit's objects (see the file) would end a program that runs
  // long enough for JavaScriptCore to release a context.
  env["UBSAN_OPTIONS"] = "print_stacktrace=1:suppressions=" VANDRELIX_SOURCE_DIR "/cmake/webkit-ubsan.supp";
  // GTK would start the accessibility bus, whose helpers outlive the program.
  env["NO_AT_BRIDGE"] = "1";
  return env;
}

class RunningProgram {
 public:
  explicit RunningProgram(const std::map<std::string, std::string>& env, std::vector<std::string> arguments = {}) {
    platform::SpawnRequest request;
    request.program = VANDRELIX_PROGRAM;
    request.arguments = std::move(arguments);
    for (const auto& [name, value] : env) request.environment.push_back(name + "=" + value);
    auto child = platform::spawn_process(request);
    if (!child) {
      ADD_FAILURE() << "the program does not start: " << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    reader_ = std::thread([this, fd = child_->take_stderr()] {
      // Helpers the program started (WebKit's processes) may keep the pipe open after it ended:
      // once it has ended, what is left in the pipe is read and the reader stops.
      char buffer[4096];
      while (true) {
        pollfd wait{fd.get(), POLLIN, 0};
        int ready = ::poll(&wait, 1, 20);
        if (ready == 0) {
          if (ended_) return;
          continue;
        }
        auto n = platform::read_some(fd, buffer);
        if (!n || *n == 0) return;
        error_output_.append(buffer, *n);
      }
    });
  }
  ~RunningProgram() {
    if (child_) (void)child_->kill();
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  bool running() {
    if (!child_) return false;
    auto ended = child_->try_wait();
    return ended && !*ended;
  }
  void send(int signal) { ::kill(pid(), signal); }

  // Bounded only so that a program that never ends fails the test, saying so, and is killed,
  // instead of hanging the run until CTest's time-out.
  ProgramEnd wait() {
    ProgramEnd end;
    if (!child_) return end;
    if (auto ended = child_->wait_for(std::chrono::seconds(120)); ended && !*ended) {
      ADD_FAILURE() << "the program (pid " << child_->pid() << ") did not end; it is killed";
      (void)child_->kill();
    }
    auto status = child_->wait();
    ended_ = true;
    if (reader_.joinable()) reader_.join();
    end.status = status ? *status : -1;
    end.error_output = error_output_;
    return end;
  }

 private:
  std::optional<platform::ChildProcess> child_;
  std::thread reader_;
  std::string error_output_;
  std::atomic<bool> ended_{false};
};

inline ProgramEnd run_program(const std::map<std::string, std::string>& env, std::vector<std::string> arguments = {}) {
  return RunningProgram(env, std::move(arguments)).wait();
}

}  // namespace vandrelix::desktop_tests
