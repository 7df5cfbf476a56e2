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
