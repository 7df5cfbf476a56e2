// Test values for the built-in texts, scrambled by the build's own script (cmake/BuiltinTexts.cmake)
// so that the tests exercise the same path as the program's generated source. Also a way to run a
// shell command (openssl, for independently computed expectations) and read its output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "patch/update_server.hpp"

namespace test_support {

inline std::string run_command(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

// The texts used here hold no single quote, so single quotes are enough for the shell.
inline std::string shell_quote(const std::string& text) { return "'" + text + "'"; }

// Owns the bytes the ScrambledText views.
struct ScrambledFixture {
  std::vector<std::uint8_t> bytes;
  std::uint8_t seed = 0;
  vandrelix::patch::ScrambledText text() const { return {bytes, seed}; }
};

inline ScrambledFixture scramble_with_build_script(const std::string& text, std::uint8_t seed) {
  namespace fs = std::filesystem;
  fs::path script = fs::path(VANDRELIX_SOURCE_DIR) / "cmake" / "BuiltinTexts.cmake";
  std::string output = run_command("cmake " + shell_quote("-DSCRAMBLE_TEXT=" + text) +
                                   " -DSCRAMBLE_SEED=" + std::to_string(seed) + " -P " + script.string());
  ScrambledFixture fixture;
  fixture.seed = seed;
  std::istringstream in(output);
  std::string token;
  while (in >> token) fixture.bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
  return fixture;
}

// First 16 hex digits of HMAC-SHA256, computed by the openssl command.
inline std::string openssl_hmac_prefix(const std::string& key, const std::string& message) {
  std::string out = run_command("printf '%s' " + shell_quote(message) + " | openssl dgst -sha256 -hmac " +
                                shell_quote(key) + " -r");
  return out.substr(0, 16);
}

}  // namespace test_support
