// The fake runtime as a real child, started through the process layer the way the agent starts a
// runtime: what it accepts, refuses, answers and records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime_fixture.hpp"
#include "manager/launch_contract.hpp"
#include "manager/runtime_contract.hpp"
#include "platform/process.hpp"

namespace vandrelix::fake_runtime {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Upper bound for readiness and for a child's end. Both waits return as soon as their condition
// holds, so a passing run doesn't use it up.
constexpr auto generous = 30s;
// The same text goes into the agent binding, the child's environment, the request header and the
// HMAC key of session links, so changing it in one place only would break their agreement.
const std::string token = "tok0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHI";

// HMAC-SHA256 of the message in lower-case hex: 32 bytes of digest become 64 characters.
std::string hmac_hex(const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &size);
  std::string text;
  // Two hex digits and the terminating null that snprintf writes.
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", mac[i]);
    text += pair;
  }
  return text;
}

// Each test gets its own folder tree and port. A test writes its script first if it needs one,
// then calls start(), talks to the child through get() and act(), ends it with finish(), and reads
// the records under data_, which stay there until TearDown.
class FakeRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The process id and a random number keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("vandrelix-fake-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    data_ = root_ / "VX-3";
    fs::create_directories(data_ / "cache");
    fs::create_directories(root_ / "files");
    port_ = free_loopback_port();
  }
  void TearDown() override {
    // The child handle goes before the folders that its process was given.
    child_.reset();
    fs::remove_all(root_);
  }

  // Writes the binding file for the current token as a side effect, then lists the variables that
  // name it. The order is part of the contract with the tests: one changes entries 3 and 6 by
  // index, another compares the entire list with the recorded environment. New variables therefore
  // belong at the end.
  std::vector<std::string> contract_environment() {
    auto binding = manager::write_agent_binding(data_, "VX-3", token);
    EXPECT_TRUE(binding.has_value());
    return {
        "PATH=/usr/bin:/bin",
        "ZARN_INSTANCE_ID=VX-3",
        "ZARN_AGENT_BINDING_FILE=" + binding.value_or(fs::path()).string(),
        "ZARN_AGENT_LIFETIME_MODE=stdin-v1",
        "ZA_RN_RUNTIME_ACCESS_TOKEN=" + token,
        "ZA_RN_HTTP_HOST=127.0.0.1",
        "ZA_RN_HTTP_PORT=" + std::to_string(port_),
        "ZA_RN_DATA_DIR=" + data_.string(),
        "ZA_RN_CACHE_DIR=" + (data_ / "cache").string(),
        "ZA_RN_FILES_DIR=" + (root_ / "files").string(),
        "ZA_RN_HOST_FILES_DIR=" + (root_ / "files").string(),
        "ZA_RN_RUNTIME_ASSETS_DIR=" + (root_ / "assets").string(),
        "ZA_RN_RUNTIME_BASE_VERSION=1.0.0",
        "ZA_RN_RUNTIME_DISPLAY_VERSION=1.0.0",
    };
  }

  // Installs the fake and starts it with the given arguments; an empty environment stands for the
  // contract's own. The returned reference is to child_, so the next start() in the same test
  // replaces what it refers to.
  platform::ChildProcess& start(std::vector<std::string> arguments = {}, bool send_key = true,
                                std::vector<std::string> environment = {}) {
    platform::SpawnRequest request;
    request.program = install_native_runtime(root_ / "runtime").string();
    request.arguments = std::move(arguments);
    request.working_dir = root_ / "runtime" / "current";
    request.environment = environment.empty() ? contract_environment() : std::move(environment);
    auto child = platform::spawn_process(request);
    // The message after the check is evaluated only when the check fails, so error() isn't asked
    // of a successful result.
    EXPECT_TRUE(child.has_value()) << child.error().message();
    child_.emplace(std::move(child.value()));
    if (send_key) {
      std::array<std::uint8_t, 32> key{};
      // A fixed key lets a test predict the recorded line: 32 bytes of 0xab are written as "ab" 32
      // times.
      key.fill(0xab);
      (void)child_->write_stdin(manager::key_hand_off_line(key));
    }
    return *child_;
  }

  // Gives the exit code, or -1 after killing a child that didn't end in time. No test here expects
  // -1, so a timeout also fails the caller's comparison.
  int finish() {
    // Two layers: the outer one says whether waiting worked, the inner one is empty while the
    // child still runs. Both must hold a value before the code is read.
    auto ended = child_->wait_for(generous);
    EXPECT_TRUE(ended && ended->has_value()) << "the fake did not end";
    if (ended && *ended) return **ended;
    (void)child_->kill();
    return -1;
  }

  // Collects stderr until a read of 0 bytes or a failed read. It blocks while the child keeps the
  // stream open, so the tests call it after finish().
  std::string error_output() {
    std::string text;
    auto fd = child_->take_stderr();
    char buffer[4096];
    while (auto got = platform::read_some(fd, buffer)) {
      if (*got == 0) break;
      text.append(buffer, *got);
    }
    return text;
  }

  // Sends the right token by default, another one if given, and no token header at all for
  // nullopt. The result is false when no answer came, so callers check it before reading the
  // status.
  httplib::Result get(const std::string& path, std::optional<std::string> with_token = token) {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers;
    if (with_token) headers.emplace(std::string(manager::agent_token_header), *with_token);
    return client.Get(path.c_str(), headers);
  }

  // Posts the agent's envelope of action, data and request_id; for "applyNetworkConfig" the id is
  // "agent-applyNetworkConfig-1". The id is the same on each repeat of an action.
  httplib::Result act(const std::string& action, const json& data = json::object()) {
    httplib::Client client("127.0.0.1", port_);
    json body = {{"action", action}, {"data", data}, {"request_id", "agent-" + action + "-1"}};
    return client.Post("/api/actions/execute", {{std::string(manager::agent_token_header), token}}, body.dump(),
                       "application/json");
  }

  // A refused connection and a status other than 200 both mean "not yet", and are tried again
  // after 20 ms. The number of probes varies from run to run, so tests can't rely on an exact
  // count of requests.
  void wait_until_ready() {
    auto deadline = std::chrono::steady_clock::now() + generous;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto probe = get("/health"); probe && probe->status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the fake never became ready";
  }

  // Signs the label, the expiry and the nonce, joined by newlines, with the token as key. A
  // signature that is passed in goes into the link unchanged, which is how a wrong one is made.
  std::string session_link(std::uint64_t expires, const std::string& nonce, std::string signature = "") {
    if (signature.empty()) {
      signature = hmac_hex(token, std::string(manager::desktop_session_label) + "\n" + std::to_string(expires) + "\n" + nonce);
    }
    return "/__zarn/desktop-session?expires=" + std::to_string(expires) + "&nonce=" + nonce + "&signature=" + signature;
  }

  fs::path root_;
  fs::path data_;
  std::uint16_t port_ = 0;
  std::optional<platform::ChildProcess> child_;
};

// Follows one normal life of the child: ready, two refusals, one action, end of input, exit. The
// records are read after the exit, when nothing more can be added.
TEST_F(FakeRuntimeTest, ServesWithTheTokenRecordsWhatItGotAndEndsWithItsInput) {
  start({"--flag", "two words"});
  wait_until_ready();

  auto refused = get("/health", "wrong-token");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto missing = get("/health", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401);

  auto answered = act("getRuntimeDirectoryInfo", {{"x", 1}});
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  // An action without a script gets an empty success. Comparing parsed JSON leaves the order of
  // members out of it.
  EXPECT_EQ(json::parse(answered->body), (json{{"ok", true}, {"data", json::object()}}));

  // The end of input is what tells the child to stop; without it finish() would wait its full time
  // and then kill.
  child_->close_stdin();
  EXPECT_EQ(finish(), 0);

  auto starts = records_of(data_, "start");
  ASSERT_EQ(starts.size(), 1u);
  // The program itself is argv[0], so two arguments make three entries, and "two words" must
  // arrive as one of them.
  EXPECT_EQ(starts[0]["argv"].size(), 3u);
  EXPECT_EQ(starts[0]["argv"][1], "--flag");
  EXPECT_EQ(starts[0]["argv"][2], "two words");
  // An exact match in content and order: a variable inherited from the test's own environment
  // would fail here.
  EXPECT_EQ(starts[0]["env"], json(contract_environment()));
  // The expected path has its symbolic links resolved, so a temp folder reached through a link
  // doesn't cause a mismatch.
  EXPECT_EQ(starts[0]["cwd"], fs::canonical(root_ / "runtime" / "current").string());

  auto binding = records_of(data_, "binding");
  ASSERT_EQ(binding.size(), 1u);
  EXPECT_TRUE(binding[0]["ok"].get<bool>());
  // An octal literal, so the record holds the number 384: read and write for the owner alone.
  EXPECT_EQ(binding[0]["mode"], 0600);

  auto key = records_of(data_, "key_line");
  ASSERT_EQ(key.size(), 1u);
  std::string key_hex;
  for (int i = 0; i < 32; ++i) key_hex += "ab";
  EXPECT_EQ(key[0]["line"], "ZARNKEY 1 " + key_hex + "\n");
  EXPECT_TRUE(key[0]["valid"].get<bool>());

  auto requests = records_of(data_, "request");
  // Only a lower bound, because of the varying number of health probes. The action was the last
  // request sent, so it is the last record.
  ASSERT_GE(requests.size(), 3u);
  const auto& action = requests.back();
  EXPECT_EQ(action["path"], "/api/actions/execute");
  EXPECT_EQ(action["headers"]["x-vandrelix-agent-token"], token);
  EXPECT_EQ(action["headers"]["content-type"], "application/json");
  EXPECT_EQ(json::parse(action["body"].get<std::string>())["data"], (json{{"x", 1}}));
  EXPECT_EQ(action["status"], 200);
  EXPECT_EQ(records_of(data_, "stdin_eof").size(), 1u);
  auto exits = records_of(data_, "exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["code"], 0);
}

// A single answer is repeated for each call of its action, while an array is used up in order and
// its last entry then repeats.
TEST_F(FakeRuntimeTest, AnswersActionsAsScripted) {
  write_script(data_, {{"actions",
                        {{"applyNetworkConfig", {{"body", {{"ok", true}, {"data", {{"applied", 7}}}}}}},
                         {"testNetworkConfig", {{"status", 400}, {"body", {{"ok", false}, {"error", "proxy refused"}}}}},
                         {"setDefaultDownloadDirectory", {{"status", 200}, {"raw_body", "<html>oops</html>"}}},
                         {"getRuntimeDirectoryInfo",
                          json::array({{{"status", 500}, {"body", {{"ok", true}}}}, {{"body", {{"ok", true}, {"data", nullptr}}}}})}}}});
  start();
  wait_until_ready();

  struct Case {
    std::string action;
    int status;
    std::string body;
  };
  // Bodies are compared as text. nlohmann::json writes members in sorted order without spaces, so
  // "data" and "error" come before "ok". The three getRuntimeDirectoryInfo rows depend on their
  // order.
  const std::vector<Case> cases = {
      {"applyNetworkConfig", 200, R"({"data":{"applied":7},"ok":true})"},
      {"testNetworkConfig", 400, R"({"error":"proxy refused","ok":false})"},
      {"setDefaultDownloadDirectory", 200, "<html>oops</html>"},
      {"getRuntimeDirectoryInfo", 500, R"({"ok":true})"},
      {"getRuntimeDirectoryInfo", 200, R"({"data":null,"ok":true})"},  // the last answer repeats
      {"getRuntimeDirectoryInfo", 200, R"({"data":null,"ok":true})"},
      {"unknownAction", 200, R"({"data":{},"ok":true})"},
  };
  for (const auto& c : cases) {
    auto answered = act(c.action);
    ASSERT_TRUE(answered) << c.action;
    EXPECT_EQ(answered->status, c.status) << c.action;
    EXPECT_EQ(answered->body, c.body) << c.action;
  }

  // An envelope that is not the agent's is refused.
  httplib::Client client("127.0.0.1", port_);
  // The token is right and the JSON is valid; what the envelope lacks is request_id.
  auto malformed = client.Post("/api/actions/execute", {{std::string(manager::agent_token_header), token}},
                               R"({"action":"x","data":{}})", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
}

// The script has to be on disk before start(), because this child acts on it and ends without
// waiting for input.
TEST_F(FakeRuntimeTest, ExitsAtOnceWithScriptedOutputAndCode) {
  write_script(data_, {{"exit", {{"code", 7}, {"stderr", "java.lang.UnsatisfiedLinkError: no zarninner\n"}}}});
  start({}, /*send_key=*/false);
  EXPECT_EQ(finish(), 7);
  EXPECT_EQ(error_output(), "java.lang.UnsatisfiedLinkError: no zarninner\n");
  // The agent's key line then meets a closed input: an error, not the end of the agent.
  auto written = child_->write_stdin("ZARNKEY 1 x\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().value(), EPIPE);
  // The start is recorded even by a child that exits at once.
  EXPECT_EQ(records_of(data_, "start").size(), 1u);
}

// Each case breaks one part of the contract and leaves the rest intact, so the complaint on stderr
// shows which check refused it. All of them end with code 3.
TEST_F(FakeRuntimeTest, RefusesABrokenContract) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(std::vector<std::string>)> change;
    std::string key_line;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {"binding of another token",
       [&](std::vector<std::string> env) {
         (void)manager::write_agent_binding(data_, "VX-3", token + "x");
         return env;
       },
       "", "binding token digest does not match"},
      {"wrong lifetime mode",
       [](std::vector<std::string> env) {
         env[3] = "ZARN_AGENT_LIFETIME_MODE=stdin-v2";
         return env;
       },
       "", "lifetime mode is not stdin-v1"},
      {"port with a leading zero",
       [](std::vector<std::string> env) {
         // The first 16 characters are "ZA_RN_HTTP_PORT=", so port 40123 becomes
         // "ZA_RN_HTTP_PORT=040123": the same number, but not the accepted spelling.
         env[6] = "ZA_RN_HTTP_PORT=0" + env[6].substr(16);
         return env;
       },
       "", "HTTP port is not a decimal port number"},
      {"upper-case key", [](std::vector<std::string> env) { return env; }, "ZARNKEY 1 " + std::string(64, 'A') + "\n",
       "the bundle key line is malformed"},
  };
  for (const auto& c : cases) {
    // contract_environment() writes a good binding before change() runs. The first case relies on
    // that order, as it overwrites the binding with one for another token.
    auto environment = c.change(contract_environment());
    // The good key is sent only when the case has no key line of its own; otherwise the malformed
    // line would not be the first one.
    start({}, c.key_line.empty(), environment);
    if (!c.key_line.empty()) (void)child_->write_stdin(c.key_line);
    EXPECT_EQ(finish(), 3) << c.name;
    EXPECT_NE(error_output().find(c.complaint), std::string::npos) << c.name;
  }
}

TEST_F(FakeRuntimeTest, PortInUseEndsWithTheAddressInUseText) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  // The port must be bound and listening before start(), so that the child finds it taken.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  start();
  EXPECT_EQ(finish(), 1);
  EXPECT_NE(error_output().find("Address already in use"), std::string::npos);
  ::close(holder);
}

TEST_F(FakeRuntimeTest, DeveloperModeTakesNoKeyAndIgnoringTheEndKeepsItRunning) {
  write_script(data_, {{"ignore_stdin_eof", true}, {"never_ready", true}});
  start({"-q", "compile", "exec:java"}, /*send_key=*/false);
  ASSERT_TRUE(child_->write_stdin("hello\n").has_value());
  // Readiness can't be awaited here: never_ready keeps /health at 503, and wait_until_ready()
  // would run out its time. The record of the input line shows instead that the child is up.
  wait_for_records(data_, "stdin");
  auto probe = get("/health");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 503);

  child_->close_stdin();
  EXPECT_EQ(wait_for_records(data_, "stdin_eof").size(), 1u);
  // The outer value says that asking worked; the empty inner one says that the child is still
  // running after its input ended.
  auto running = child_->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child_->kill().has_value());
  // 128 plus 9, the number of SIGKILL.
  EXPECT_EQ(finish(), 137);

  EXPECT_TRUE(records_of(data_, "key_line").empty());
  auto input = records_of(data_, "stdin");
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0]["text"], "hello\n");
}

// The links are opened without an agent token, so their own signature, expiry and nonce have to
// decide the answer.
TEST_F(FakeRuntimeTest, DesktopSessionLinkIsCheckedForExpirySignatureAndReuse) {
  start();
  wait_until_ready();
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string nonce = "AbCdEfGhIjKlMnOpQrStUv12";

  struct Case {
    std::string name;
    std::string link;
    int status;
  };
  // The order matters twice: the second row reuses the nonce that the first one spent, and the
  // last row must stay last because its result is read from the final record. The expired,
  // milliseconds and wrong-signature rows have nonces of their own, so that reuse can't be what
  // refuses them.
  const std::vector<Case> cases = {
      {"good link", session_link(now + 15, nonce), 200},
      {"same nonce again", session_link(now + 15, nonce), 403},
      {"expired", session_link(now - 5, "ZZZZZZZZZZZZZZZZZZZZZZZ1"), 403},
      {"milliseconds for seconds", session_link(now * 1000 + 15000, "ZZZZZZZZZZZZZZZZZZZZZZZ2"), 403},
      {"wrong signature", session_link(now + 15, "ZZZZZZZZZZZZZZZZZZZZZZZ3", std::string(64, '0')), 403},
      {"short nonce", session_link(now + 15, "short"), 403},
      {"no signature", "/__zarn/desktop-session?expires=" + std::to_string(now + 15) + "&nonce=" + nonce, 403},
  };
  for (const auto& c : cases) {
    auto answered = get(c.link, std::nullopt);  // a browser window carries no agent token
    ASSERT_TRUE(answered) << c.name;
    EXPECT_EQ(answered->status, c.status) << c.name;
  }
  auto sessions = records_of(data_, "request");
  EXPECT_EQ(sessions.back()["result"], "missing signature");
}

}  // namespace
}  // namespace vandrelix::fake_runtime
