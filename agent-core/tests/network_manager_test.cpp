/*
 * Drives the network manager through start-up, saving, applying and testing a setting, with real
 * files in temporary folders and scripted runtimes in place of running ones. Start-up reads
 * network/config.json, or takes the default when there is no file. A save normalizes the setting,
 * stamps it, writes it with protected secrets and then makes it the current one. Applying first
 * pushes the setting to the running runtimes in turn and saves it only after they have accepted
 * it, while testing saves nothing. The failure cases check that file and current setting stay as
 * they were.
 */
#include "network/network_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "paths/data_dir.hpp"
#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/fifo_in_place.hpp"
#include "support/scripted_runtime.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::network {
namespace {

using instances::RuntimeInstanceRegistration;
using support::Json;
using testing::ScriptedRuntime;

// 48 bytes is long enough to be accepted; ConstructionFailures shows that 31 bytes is refused.
const std::string token(48, 'k');

class NetworkManagerTest : public ::testing::Test {
 protected:
  // The key file gets a temporary folder of its own, so these tests neither read nor create the
  // one of the user who runs them.
  NetworkManager::Options options() const { return {.protection_key_file = keys_ / "secret-protection.key"}; }

  // Returns the error instead of asserting, for tests that expect the start to fail. Each call
  // builds a new manager over the same folders, which is how a later start is played.
  std::expected<std::unique_ptr<NetworkManager>, support::NetworkError> create(const std::string& access_token = token) {
    return create_network_manager(data_.path(), data_.path() / "runtime", access_token, options());
  }

  std::unique_ptr<NetworkManager> manager() {
    auto m = create();
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }

  // Writes the bytes as given, past the manager's own writer, so a test can store damaged text,
  // clear secrets or extreme revisions.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(data_ / "network");
    std::ofstream(data_ / "network/config.json") << text;
  }

  // Sets just the id and the port of the scripted server; the other registration fields keep their
  // defaults.
  static RuntimeInstanceRegistration running_on(const ScriptedRuntime& runtime, const std::string& id) {
    RuntimeInstanceRegistration r;
    r.instance_id = id;
    r.port = runtime.port();
    return r;
  }

  testing::TempDir data_;
  testing::TempDir keys_;
};

TEST_F(NetworkManagerTest, MissingFileIsTheDefaultAndIsNotCreated) {
  auto m = manager();
  EXPECT_EQ(m->current_network_config(), NetworkConfig{});
  EXPECT_EQ(network_config_to_json(m->current_network_config()),
            R"({"mode":"direct","host":"","port":0,"username":"","password":"","secret":"","source":"manual",)"
            R"("revision":0,"updated_at_ms":0})");
  // Reading a missing setting must leave no trace, not even the folder.
  EXPECT_FALSE(std::filesystem::exists(data_ / "network"));
}

// A file that cannot be parsed is reported under one key and logged. A file that parses but holds
// a refused setting gives the key of that refusal and logs nothing, and neither does a short
// token.
TEST_F(NetworkManagerTest, ConstructionFailures) {
  const struct {
    const char* name;
    std::string file;  // empty: no file
    std::string token;
    const char* key;
    bool logged;
  } cases[] = {
      {"31-byte token", "", std::string(31, 'k'), "agent.operation.failed", false},
      {"not JSON", "nope", token, "agent.network.configFileFailed", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", token, "agent.network.configFileFailed", true},
      {"trailing text", "{} {}", token, "agent.network.configFileFailed", true},
      {"duplicate member", R"({"mode":"direct","mode":"direct"})", token, "agent.network.configFileFailed", true},
      {"stored socks5 without host", R"({"mode":"socks5","port":1080})", token, "agent.network.hostRequired", false},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case, so that a case without one really starts without it.
    std::filesystem::remove_all(data_ / "network");
    if (!c.file.empty()) write_file(c.file);
    // Created anew for each case, so the text checked below belongs to this start alone.
    support::DiagnosticCapture capture;
    auto m = create(c.token);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().message.key(), c.key) << c.name;
    EXPECT_EQ(!capture.text().empty(), c.logged) << c.name;
    if (c.logged) {
      EXPECT_TRUE(capture.text().starts_with("[Vandrelix] network operation failed (agent.network.configFileFailed): "));
    }
  }
}

TEST_F(NetworkManagerTest, ParseErrorsNeverLogTheFileContent) {
  // The value has no quotes, so parsing fails right at the password. A parser message that quotes
  // the text near the error would carry it into the log.
  write_file(R"({"mode":"socks5","host":"h","port":1080,"password":hunter2})");
  support::DiagnosticCapture capture;
  EXPECT_FALSE(create().has_value());
  EXPECT_EQ(capture.text().find("hunter2"), std::string::npos) << capture.text();
}

TEST_F(NetworkManagerTest, AFileThatCannotBeLookedAtStopsInsteadOfReadingAsDefault) {
  std::filesystem::create_directories(data_ / "network");
  // The link names itself, so looking at it fails with an error other than "not found". Treating
  // every such error as a missing file would start with the default in place of a stored setting.
  std::filesystem::create_symlink("config.json", data_ / "network/config.json");  // a loop
  support::DiagnosticCapture capture;
  auto m = create();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message.key(), "agent.network.configFileFailed");
}

// A FIFO is there but cannot be read as the settings file: the start-up stops at once with the
// settings file's failure, as for any file that cannot be read.
TEST_F(NetworkManagerTest, AFifoInTheFilesPlaceStopsAtOnce) {
  testing::FifoInPlace fifo(data_ / "network/config.json");
  support::DiagnosticCapture capture;

  // Opening a FIFO for reading normally blocks until a writer comes. The start runs inside the
  // helper, which can free it if it hangs, so a regression shows as a failed check below and not
  // as a stuck test run.
  auto m = fifo.run([&] { return create(); });

  EXPECT_FALSE(fifo.had_to_free()) << "the start waited for a writer of the FIFO";
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message.key(), "agent.network.configFileFailed");
  EXPECT_EQ(capture.text(),
            "[Vandrelix] network operation failed (agent.network.configFileFailed): not a regular file\n");
}

TEST_F(NetworkManagerTest, SaveStampsProtectsAndReadsBack) {
  auto m = manager();
  // The submitted setting has blanks around the values, a secret that socks5 does not use and a
  // revision of 7, so one save shows trimming, emptying and stamping together.
  NetworkConfig submitted{NetworkMode::socks5, " 127.0.0.1 ", 1080, " user ", " pass ", "s", ProxySource::environment, 7};
  auto saved = m->save_network_config(submitted);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->revision, 1u) << "the caller's revision is ignored";
  EXPECT_GT(saved->updated_at_ms, 0u);
  EXPECT_EQ(saved->host, "127.0.0.1");
  EXPECT_EQ(saved->password, " pass ");
  EXPECT_EQ(saved->secret, "");
  // The returned setting and the current one must be the same, stamp included.
  EXPECT_EQ(m->current_network_config(), *saved);

  auto text = paths::read_whole_file(data_ / "network/config.json").value();
  EXPECT_EQ(text.find(" pass "), std::string::npos) << "the password is stored protected";
  EXPECT_TRUE(text.starts_with("{\n  \"mode\": \"socks5\",\n  \"host\": \"127.0.0.1\",\n  \"port\": 1080,\n"));
  EXPECT_EQ(manager()->current_network_config(), *saved) << "a later start reads the same setting";

  // The next revision counts from the stored one: the same submission, still carrying 7, goes from
  // 1 to 2.
  EXPECT_EQ(m->save_network_config(submitted)->revision, 2u);
  // Host and port are both wrong; the host is reported because it is checked first.
  EXPECT_EQ(m->save_network_config({NetworkMode::socks5, " ", 0}).error().key(), "agent.network.hostRequired");
  EXPECT_EQ(m->current_network_config().revision, 2u) << "a refused setting changes nothing";
}

TEST_F(NetworkManagerTest, ClearValuesInTheFileAreWrittenProtectedAtTheNextSave) {
  // The secret is stored in clear, and the revision is already UINT64_MAX, where adding one would
  // wrap to 0.
  write_file(R"({"mode":"mtproto","host":"m","port":443,"secret":"clear-secret","revision":18446744073709551615})");
  auto m = manager();
  EXPECT_EQ(m->current_network_config().secret, "clear-secret");
  // Saving the unchanged current setting is enough to turn the clear secret into a protected one.
  auto saved = m->save_network_config(m->current_network_config());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->revision, UINT64_MAX) << "the revision saturates";
  EXPECT_EQ(paths::read_whole_file(data_ / "network/config.json")->find("clear-secret"), std::string::npos);
}

TEST_F(NetworkManagerTest, AFailedWriteKeepsFileAndSetting) {
  auto m = manager();
  ASSERT_TRUE(m->save_network_config({NetworkMode::socks5, "h", 1}).has_value());
  auto before = paths::read_whole_file(data_ / "network/config.json").value();
  // The temporary name taken by a folder: the write fails.
  std::filesystem::create_directories(paths::atomic_temp_path(data_ / "network/config.json") / "x");
  // The folder has an entry of its own, so it can neither be opened as a file nor taken away by a
  // plain remove.
  support::DiagnosticCapture capture;
  auto failed = m->save_network_config({NetworkMode::socks5, "other", 2});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().key(), "agent.network.configFileFailed");
  // The old file must be byte for byte the same, and the current setting below still names the old
  // host: the new one takes effect only after the write has succeeded.
  EXPECT_EQ(paths::read_whole_file(data_ / "network/config.json").value(), before);
  EXPECT_EQ(m->current_network_config().host, "h");
}

TEST_F(NetworkManagerTest, WithoutAUsableKeyFileAPasswordIsNotSaved) {
  // A link to itself, so any path that leads through it fails to resolve.
  std::filesystem::create_symlink("loop", keys_ / "loop");
  const struct {
    const char* name;
    std::optional<std::filesystem::path> key_file;
  } cases[] = {
      {"no config folder known", std::nullopt},
      {"a key folder that cannot be looked through", keys_ / "loop/secret-protection.key"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data_ / "network");
    // The start succeeds without a usable key because there is no stored value to open; the key
    // matters first at the save below.
    auto m = create_network_manager(data_.path(), data_ / "runtime", token, {.protection_key_file = c.key_file});
    ASSERT_TRUE(m.has_value()) << c.name;
    support::DiagnosticCapture capture;
    // The password is what needs the key. The save must fail instead of falling back to writing it
    // in clear.
    auto saved = (*m)->save_network_config({NetworkMode::socks5, "h", 1080, "u", "pw"});
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().key(), "agent.network.configFileFailed") << c.name;
    EXPECT_TRUE(capture.text().starts_with("[Vandrelix] network operation failed (agent.network.configFileFailed): "))
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(data_ / "network/config.json")) << c.name;
    EXPECT_EQ((*m)->current_network_config(), NetworkConfig{}) << c.name;
  }
}

TEST_F(NetworkManagerTest, DefaultOptionsNameTheUsersKeyFile) {
  auto file = NetworkManager::Options{}.protection_key_file;
  ASSERT_TRUE(file.has_value());
  // Computed from the same process environment, so the comparison holds on any machine where a
  // default can be derived.
  EXPECT_EQ(file, platform::SecretProtector::default_key_file(support::Environment::from_process()));
  EXPECT_TRUE(file->is_absolute());
}

TEST_F(NetworkManagerTest, ApplyPushesInOrderAndSavesOnlyWhenAllSucceeded) {
  auto m = manager();
  ScriptedRuntime first, second, third;
  first.answer(200, R"({"ok":true})");
  second.answer(200, R"({"ok":false,"error":"proxy refused"})");
  third.answer(200, R"({"ok":true})");
  // The order of this vector is the order in which the runtimes are asked.
  std::vector running = {running_on(first, "VX-1"), running_on(second, "VX-2"), running_on(third, "VX-3")};
  NetworkConfig submitted{NetworkMode::socks5, " h ", 1080, "", "", "", ProxySource::manual, 41, 42};

  auto refused = apply_network_settings(*m, running, submitted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "proxy refused");
  // The first runtime has already taken the setting when the second refuses; the refusal stops the
  // loop, and neither file nor current setting changes.
  ASSERT_EQ(first.bodies().size(), 1u);
  EXPECT_EQ(second.bodies().size(), 1u);
  EXPECT_TRUE(third.bodies().empty()) << "the runtime after the refusal is not asked";
  EXPECT_FALSE(std::filesystem::exists(data_ / "network/config.json"));
  EXPECT_EQ(m->current_network_config(), NetworkConfig{});
  // The runtimes get the normal form with the caller's revision and stamp.
  auto body = Json::parse(first.bodies()[0]);
  // The setting travels under "data" beside the action name. The trimmed host shows that it is
  // normalized before the push, and 41 and 42 show that stamping happens later, at the save.
  EXPECT_EQ(body["action"], "applyNetworkConfig");
  EXPECT_EQ(body["data"].dump(),
            R"({"host":"h","mode":"socks5","password":"","port":1080,"revision":41,"secret":"","source":"manual",)"
            R"("updated_at_ms":42,"username":""})");

  second.answer(200, R"({"ok":true})");
  // The second round asks all three again. The third now has one request in total, its first, and
  // the saved revision is 1 because the refused round used none up.
  auto applied = apply_network_settings(*m, running, submitted);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->revision, 1u);
  EXPECT_EQ(third.bodies().size(), 1u);
  EXPECT_EQ(m->current_network_config(), *applied);

  auto alone = apply_network_settings(*m, {}, {NetworkMode::direct});
  ASSERT_TRUE(alone.has_value()) << "with no runtime running the setting is saved at once";
  EXPECT_EQ(alone->revision, 2u);
}

TEST_F(NetworkManagerTest, TestAsksOnlyTheFirstRunningRuntime) {
  auto m = manager();
  // The submitted setting has no host and port 0, either of which would be refused. The answer
  // still names the missing runtime, so that check comes first.
  EXPECT_EQ(test_network_settings(*m, {}, {NetworkMode::socks5, "", 0}).error(),
            support::make_agent_error("agent.network.startAccountFirst").text())
      << "no runtime comes before any check of the setting";
  ScriptedRuntime first, second;
  first.answer(200, R"({"ok":true,"data":{"latency_ms":12}})");
  std::vector running = {running_on(first, "VX-1"), running_on(second, "VX-2")};
  // With a runtime there, the setting is normalized before anything is sent, so port 0 gives the
  // same message as a save would.
  EXPECT_EQ(test_network_settings(*m, running, {NetworkMode::socks5, "h", 0}).error(),
            support::make_agent_error("agent.network.portInvalid").text());
  auto answer = test_network_settings(*m, running, {NetworkMode::socks5, "h", 1080});
  ASSERT_TRUE(answer.has_value());
  // The answer keeps the runtime's data and adds the action; the runtime's own "ok" member is not
  // passed on.
  EXPECT_EQ(network_action_answer_to_json(*answer), R"({"action":"testNetworkConfig","data":{"latency_ms":12}})");
  EXPECT_TRUE(second.bodies().empty());
  EXPECT_FALSE(std::filesystem::exists(data_ / "network/config.json"));
}

}  // namespace
}  // namespace vandrelix::network
