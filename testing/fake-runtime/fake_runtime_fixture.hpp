// What a test needs to use the fake runtime: its built program, installing it under the runtime
// layout's names, writing its per-instance script and reading back what it recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace vandrelix::fake_runtime {

namespace fs = std::filesystem;

// The built fake runtime program.
fs::path program();

// Places the program at "current/bin/vandrelix-core.exe" of a runtime folder; gives its path.
fs::path install_native_runtime(const fs::path& runtime_dir);
// Places it at "current/jre/bin/java.exe" and an empty "current/app/vandrelix-runtime.jar".
fs::path install_java_runtime(const fs::path& runtime_dir);
// Places it at "runtime/vandrelix-core/vandrelix-core.exe" of a program folder.
fs::path install_beside_program(const fs::path& program_dir);

// The script the fake of this instance data folder follows (see fake_runtime.cpp for its members).
void write_script(const fs::path& instance_data_dir, const nlohmann::json& script);

// Every record so far, oldest first, and those of one event.
std::vector<nlohmann::json> read_records(const fs::path& instance_data_dir);
std::vector<nlohmann::json> records_of(const fs::path& instance_data_dir, std::string_view event);
// Waits until at least `count` records of the event exist, at most `timeout`; gives those there are.
std::vector<nlohmann::json> wait_for_records(const fs::path& instance_data_dir, std::string_view event,
                                             std::size_t count = 1,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A loopback port that was free a moment ago (bound at port 0 and released), never the same one
// twice in one process.
std::uint16_t free_loopback_port();

}  // namespace vandrelix::fake_runtime
