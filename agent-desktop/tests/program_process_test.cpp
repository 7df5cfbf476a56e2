// The program as a child process: every fatal start-up ends with its fixed message, the error
// where there is one, and exit status 101, before any window exists.
#include "program_runner.hpp"

#include "support/agent_error.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace vandrelix::desktop_tests {
namespace {

using support::make_agent_error;

const std::string instances_failed = "failed to initialize the local Vandrelix Runtime instances: ";
const std::string network_failed = "failed to initialize the machine-wide network manager: ";

std::string instances_error(std::string_view key) {
  return instances_failed + support::RuntimeInstancesError{make_agent_error(key)}.diagnostic_form();
}

std::string network_error(std::string_view key) {
  return network_failed + support::NetworkError{make_agent_error(key)}.diagnostic_form();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Start {
  std::string name;
  // Prepares the data folder; may change the environment.
  std::function<void(const fs::path& data, std::map<std::string, std::string>& env)> prepare;
  std::string expected_line;
};

// One registration whose folders match the data folder; `changes` replaces members by name.
std::string registration(const fs::path& data, const std::string& id, int port,
                         std::map<std::string, std::string> changes = {}) {
  std::map<std::string, std::string> members = {
      {"instance_id", "\"" + id + "\""},
      {"display_name", "\"a\""},
      {"port", std::to_string(port)},
      {"data_dir", "\"" + (data / id).string() + "\""},
      {"cache_dir", "\"" + (data / id / "cache").string() + "\""},
      {"files_dir", "\"/home/u/Files/" + id + "\""},
  };
  for (auto& [name, value] : changes) {
    if (value.empty()) {
      members.erase(name);
    } else {
      members[name] = value;
    }
  }
  std::string text = "{";
  for (const auto& [name, value] : members) text += (text.size() > 1 ? "," : "") + ("\"" + name + "\":" + value);
  return text + "}";
}

std::function<void(const fs::path&, std::map<std::string, std::string>&)> registry_of(
    std::function<std::string(const fs::path&)> instances, std::string trailing = "") {
  return [=](const fs::path& data, std::map<std::string, std::string>&) {
    write_file(data / "runtime-instances.json", "{\"instances\":[" + instances(data) + "]}" + trailing);
  };
}

TEST(ProgramStart, FatalStartUpsEndWithTheirMessageAndStatus101) {
  const std::string broken = instances_error("agent.instance.registryBroken");
  const std::vector<Start> starts = {
      {"relative data folder", [](const fs::path&, auto& env) { env["ZA_RN_AGENT_DATA_DIR"] = "data"; },
       "ZA_RN_AGENT_DATA_DIR must be an absolute path"},
      {"empty data folder variable", [](const fs::path&, auto& env) { env["ZA_RN_AGENT_DATA_DIR"] = ""; },
       "ZA_RN_AGENT_DATA_DIR must be an absolute path"},
      {"id without digits", registry_of([](auto& d) { return registration(d, "VX-", 63181); }), broken},
      {"id in lower case", registry_of([](auto& d) { return registration(d, "vx-1", 63181); }), broken},
      {"id with a letter after the digits", registry_of([](auto& d) { return registration(d, "VX-1a", 63181); }),
       broken},
      {"port below the range", registry_of([](auto& d) { return registration(d, "VX-1", 63180); }), broken},
      {"port above the range", registry_of([](auto& d) { return registration(d, "VX-1", 64000); }), broken},
      {"the same port twice",
       registry_of([](auto& d) { return registration(d, "VX-1", 63181) + "," + registration(d, "VX-2", 63181); }),
       broken},
      {"the same id twice",
       registry_of([](auto& d) { return registration(d, "VX-1", 63181) + "," + registration(d, "VX-1", 63182); }),
       broken},
      {"a foreign data folder",
       registry_of([](auto& d) { return registration(d, "VX-1", 63181, {{"data_dir", "\"/elsewhere/VX-1\""}}); }),
       broken},
      {"a relative files folder",
       registry_of([](auto& d) { return registration(d, "VX-1", 63181, {{"files_dir", "\"Files/VX-1\""}}); }), broken},
      {"trailing text", registry_of([](auto& d) { return registration(d, "VX-1", 63181); }, " x"), broken},
      {"a registration without a port",
       registry_of([](auto& d) { return registration(d, "VX-1", 63181, {{"port", ""}}); }), broken},
      {"a registry that cannot be read",
       [](const fs::path& data, auto&) {
         fs::create_directories(data);
         fs::create_symlink("runtime-instances.json", data / "runtime-instances.json");
       },
       instances_error("agent.operation.failed")},
      {"a token that cannot be written",
       [](const fs::path& data, auto&) { fs::create_directories(data / "runtime-access-token"); },
       instances_error("agent.operation.failed")},
      {"a proxy without a host",
       [](const fs::path& data, auto&) { write_file(data / "network" / "config.json", R"({"mode":"socks5"})"); },
       network_error("agent.network.hostRequired")},
      // Everything before the build passes; without a display the shell cannot be built.
      {"no display", [](const fs::path&, auto&) {}, "failed to build Vandrelix desktop application: GTK cannot open the display"},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    testing::TempDir root;
    auto env = program_environment(root.path());
    start.prepare(root / "data", env);
    auto end = run_program(env);
    EXPECT_EQ(end.status, 101) << end.error_output;
    EXPECT_EQ(end.last_line(), start.expected_line) << end.error_output;
  }
}

}  // namespace
}  // namespace vandrelix::desktop_tests
