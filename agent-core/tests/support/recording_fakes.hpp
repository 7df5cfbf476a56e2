// Recording stand-ins for the programs the openers start: each fake writes its arguments, one NUL
// after each, to "{name}.args" beside itself (in one rename, so a reader never sees half a record)
// and exits with the code it was made with.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vandrelix::testing {

inline void write_recording_fake(const std::filesystem::path& dir, const std::string& name, int exit_code) {
  std::filesystem::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\n"
                        << "printf '%s\\0' \"$@\" > \"$0.args.tmp\" && /bin/mv \"$0.args.tmp\" \"$0.args\"\n"
                        << "exit " << exit_code << "\n";
  ::chmod(script.c_str(), 0755);
}

inline std::optional<std::vector<std::string>> recorded_args(const std::filesystem::path& dir, const std::string& name) {
  std::ifstream in(dir / (name + ".args"), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Waits until no program started from a fake in `dir` still runs. A fake started before the call
// has written its record when this returns, so a check that a program was not started is sound
// only after it: a start returns once the program runs, and the program records when it gets to.
inline void wait_until_no_fake_runs(const std::filesystem::path& dir) {
  auto runs_a_fake = [&](const std::filesystem::path& process) {
    // Run through its interpreter, a fake shows its own path among the arguments.
    std::ifstream in(process / "cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) {
      if (std::filesystem::path(arg).parent_path() == dir) return true;
    }
    return false;
  };
  for (int i = 0; i < 2000; ++i) {
    bool running = false;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end && !running;
         it.increment(error)) {
      std::string name = it->path().filename().string();
      running = name.find_first_not_of("0123456789") == std::string::npos && runs_a_fake(it->path());
    }
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "a fake in " << dir << " still runs";
}

// For programs that are started and not waited for.
inline std::vector<std::string> wait_for_recorded_args(const std::filesystem::path& dir, const std::string& name) {
  for (int i = 0; i < 2000; ++i) {
    if (auto args = recorded_args(dir, name)) return *args;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << name << " was not started";
  return {};
}

}  // namespace vandrelix::testing
