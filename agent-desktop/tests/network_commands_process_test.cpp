// The runtime pages' network commands through the program's table, over running fake runtimes:
// which instance is asked, what is pushed before anything is stored, what is stored and answered.
#include "commands_fixture.hpp"

#include "paths/data_dir.hpp"
#include "support/clock.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

namespace vandrelix::commands_tests {
namespace {

namespace fake = fake_runtime;

// The password is a distinctive text, so a test can look for it both in what an instance received
// and in the stored file.
const Json socks5_setting = {{"mode", "socks5"}, {"host", "10.1.2.3"}, {"port", 1080},
                             {"username", "u"}, {"password", "pw-in-clear"}};

// Adds two views of what a command left behind: the requests an instance recorded, and the place
// of the program's stored network setting. Comparing them shows whether a setting was pushed,
// stored, both or neither.
class NetworkCommands : public CommandsOverRuntimes {
 protected:
  // The action requests the instance received, oldest first: {"action", "data"}.
  std::vector<Json> actions(const std::string& id, std::string_view name) const {
    std::vector<Json> out;
    // The record holds the instance's requests to other paths too, which are skipped. The body was
    // recorded as text, so it is parsed a second time here.
    for (const auto& r : fake::records_of(instance_dir(id), "request")) {
      if (r["path"] != "/api/actions/execute") continue;
      Json body = Json::parse(r["body"].get<std::string>());
      // The "data" part alone is kept, so callers index fields such as "host" directly and the
      // size of the result counts the requests with that name.
      if (body["action"] == name) out.push_back(body["data"]);
    }
    return out;
  }
  fs::path settings_file() const { return paths::network_config_path(data_dir()); }
};

// The status is 200 even for a refusal: the runtime says no through "ok" being false in the body,
// not through HTTP.
Json answer_with(Json body) { return {{"status", 200}, {"body", std::move(body)}}; }

TEST_F(NetworkCommands, TheTestAsksTheFirstRunningInstanceInRegistryOrderAndStoresNothing) {
  const Json refusal = answer_with({{"ok", false}, {"error", "proxy did not answer"}});
  // VX-1 is given three answers, used up in turn by the first three cases below. VX-2 has none of
  // its own.
  build(2, {}, {{{"actions", {{"testNetworkConfig", {answer_with({{"ok", true}, {"data", {{"latency_ms", 12}}}}),
                                                     answer_with({{"ok", true}}), refusal}}}}},
                Json::object()});
  // No instance runs: the page is told to start one, before the setting is even looked at.
  EXPECT_EQ(call("runtime-vx-1", "test_network_config", {{"config", {{"mode", "socks5"}, {"host", ""}}}}),
            agent_rejection("agent.network.startAccountFirst"));

  // Started in the other order: the registry's first is asked all the same.
  start("VX-2");
  start("VX-1");
  // Kept as text to show after all the cases that testing a setting left the configured one
  // unchanged.
  const std::string config_before = call("runtime-vx-1", "network_config").text;
  struct Case {
    std::string name;
    Json config;
    Answer expected;
  };
  // The order of the rows matters, as each of the first three takes the next scripted answer. A
  // runtime answer without data is passed on as an empty object.
  const std::vector<Case> cases{
      {"the runtime's data", socks5_setting, resolved(R"({"action":"testNetworkConfig","data":{"latency_ms":12}})")},
      {"an answer without data", socks5_setting, resolved(R"({"action":"testNetworkConfig","data":{}})")},
      {"the runtime's refusal, unchanged", socks5_setting, rejected("proxy did not answer")},
      {"an invalid setting is not sent", {{"mode", "socks5"}, {"host", ""}, {"port", 1080}},
       agent_rejection("agent.network.hostRequired")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("runtime-vx-1", "test_network_config", {{"config", c.config}}), c.expected) << c.name;
  }
  auto tried = actions("VX-1", "testNetworkConfig");
  // Three requests for four cases: the setting with the empty host is refused before it is sent,
  // and the call made before any start left no request.
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(tried[0]["host"], "10.1.2.3");
  // The runtime has to log in to the proxy, so the password reaches it unmasked.
  EXPECT_EQ(tried[0]["password"], "pw-in-clear");
  EXPECT_TRUE(actions("VX-2", "testNetworkConfig").empty());
  EXPECT_EQ(call("runtime-vx-1", "network_config").text, config_before);
  // Reading the setting with network_config has not created the file either.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(NetworkCommands, TheApplyStopsAtTheFirstRefusalWithNothingStored) {
  // Used for the push that starting VX-2 makes. Were it missing, the refusal would meet the start
  // instead of the apply.
  const Json ok = answer_with({{"ok", true}});
  // The second's first push is its start's; the apply's push is refused.
  build(3, {},
        {Json::object(), {{"actions", {{"applyNetworkConfig", {ok, answer_with({{"ok", false}, {"error", "no proxy"}})}}}}},
         Json::object()});
  // Each start pushes the current setting once, so the counts below begin at one per instance.
  for (std::string id : {"VX-1", "VX-2", "VX-3"}) start(id);
  const std::string before = call("runtime-vx-2", "network_config").text;

  // Asked from the second runtime's page, yet the pushes go in registry order and VX-1 gets its
  // push first.
  EXPECT_EQ(call("runtime-vx-2", "apply_network_config", {{"config", socks5_setting}}), rejected("no proxy"));
  auto first = actions("VX-1", "applyNetworkConfig");
  // One push from its start and one from the apply. There is no third: VX-1 is not sent the
  // earlier setting again after VX-2 refuses.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1]["host"], "10.1.2.3");
  EXPECT_EQ(actions("VX-2", "applyNetworkConfig").size(), 2u);
  EXPECT_EQ(actions("VX-3", "applyNetworkConfig").size(), 1u);  // its start's only
  EXPECT_EQ(call("runtime-vx-2", "network_config").text, before);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(NetworkCommands, TheApplyStampsAndStoresTheNormalForm) {
  // No instance is started, so the settings are stored without a push to any runtime.
  build(1);
  struct Case {
    std::string name;
    Json config;
    Answer refusal;  // none expected when ok
    std::string mode, host;
    int port;
    std::string username;
  };
  // The first row carries revision 40, but the stored one is 1, and the next success makes it 2.
  // The blank secret in the last row counts as missing.
  const std::vector<Case> cases{
      {"socks5, the caller's stamp ignored",
       {{"mode", "socks5"}, {"host", "10.1.2.3"}, {"port", 1080}, {"username", "u"}, {"password", "pw-in-clear"},
        {"revision", 40}, {"updated_at_ms", 5}},
       {}, "socks5", "10.1.2.3", 1080, "u"},
      {"direct drops host, port and credentials",
       {{"mode", "direct"}, {"host", "10.1.2.3"}, {"port", 1080}, {"username", "u"}, {"password", "p"}},
       {}, "direct", "", 0, ""},
      {"mtproto without a secret", {{"mode", "mtproto"}, {"host", "10.1.2.3"}, {"port", 443}, {"secret", " "}},
       agent_rejection("agent.network.secretRequired"), "", "", 0, ""},
  };
  // Counts the successes. It is raised in the comparison below, which a refused case never
  // reaches.
  std::uint64_t revision = 0;
  for (const Case& c : cases) {
    // Read before the call to give a lower bound for the stamp; both may fall in the same
    // millisecond, hence "greater or equal" below.
    const std::uint64_t before = support::unix_time_ms();
    Answer answer = call("runtime-vx-1", "apply_network_config", {{"config", c.config}});
    // An empty refusal text marks a row that should succeed.
    if (!c.refusal.text.empty()) {
      EXPECT_EQ(answer, c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.text;
    Json stored = Json::parse(answer.text);
    EXPECT_EQ(stored["mode"], c.mode) << c.name;
    EXPECT_EQ(stored["host"], c.host) << c.name;
    EXPECT_EQ(stored["port"], c.port) << c.name;
    EXPECT_EQ(stored["username"], c.username) << c.name;
    EXPECT_EQ(stored["revision"], ++revision) << c.name;
    EXPECT_GE(stored["updated_at_ms"].get<std::uint64_t>(), before) << c.name;
    // The answer to the apply and a later read must agree character for character, not just field
    // by field.
    EXPECT_EQ(call("runtime-vx-1", "network_config"), resolved(answer.text)) << c.name;
  }
  // Stored, but the password never in clear.
  std::ifstream in(settings_file());
  std::string file((std::istreambuf_iterator<char>(in)), {});
  // The second success wrote this revision, and the refused mtproto setting after it left the file
  // as it was.
  EXPECT_NE(file.find("\"revision\": 2"), std::string::npos) << file;
  EXPECT_EQ(file.find("pw-in-clear"), std::string::npos);

  // Arguments the dispatcher refuses before anything runs.
  EXPECT_EQ(call("runtime-vx-1", "apply_network_config"),
            rejected("invalid args `config` for command `apply_network_config`: command apply_network_config missing "
                     "required key config"));
  // The port is text where a number is wanted. The beginning of the message is compared, and the
  // rest is left open.
  Answer wrong_type = call("runtime-vx-1", "apply_network_config", {{"config", {{"port", "1080"}}}});
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_TRUE(wrong_type.text.starts_with("invalid args `config` for command `apply_network_config`: "))
      << wrong_type.text;
}

TEST_F(NetworkCommands, TheLargestRevisionIsStampedAgain) {
  // This is 18446744073709551615. Adding one to it would wrap round to 0 and make a newer setting
  // look older than the stored one, so the revision is expected to stay.
  const auto largest = std::numeric_limits<std::uint64_t>::max();
  // Written before `build`, so the setting is already there when the program is set up. An
  // ofstream does not create folders, so the parent has to be made first.
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file()) << Json{{"mode", "direct"}, {"revision", largest}}.dump();
  build(1);
  Answer answer = call("runtime-vx-1", "apply_network_config", {{"config", socks5_setting}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(Json::parse(answer.text)["revision"], largest);
}

// A SOCKS5 endpoint on an ephemeral loopback port that accepts the greeting once.
class Socks5Listener {
 public:
  Socks5Listener() {
    // SOCK_CLOEXEC keeps programs started while the listener is open from inheriting the socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads it back in
    // network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, when the descriptor is listening and the port is known. It serves a single
    // connection: later ones can still connect through the backlog but get no reply.
    thread_ = std::thread([this] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char greeting[4];
      // Four bytes are a version, a method count and two methods. A shorter greeting leaves this
      // waiting until the peer closes. The reply, version 5 with no authentication, ends in a NUL,
      // hence the explicit length of 2.
      if (::recv(peer, greeting, sizeof greeting, MSG_WAITALL) == 4) ::send(peer, "\x05\x00", 2, MSG_NOSIGNAL);
      ::close(peer);
    });
  }
  ~Socks5Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes a thread still waiting in accept, which then fails and returns;
    // without it, a listener nobody connected to would block here. The descriptor is closed after
    // the join, so the thread never uses a closed or reused number.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(NetworkCommands, DetectionListsTheProxiesThatAnswerFromTheEnvironmentItIsGiven) {
  Socks5Listener proxy;
  const std::uint16_t closed = fake::free_loopback_port();
  commands::CommandSetup setup;
  setup.proxy_detection.env = support::Environment({{"HTTP_PROXY", fmt::format("http://me@localhost:{}/", proxy.port())}});
  // Without the system queries, the proxy settings of the machine running the test cannot add
  // candidates.
  setup.proxy_detection.system_queries.clear();
  // The listener's port is found through the variable and again here, but is expected once, with
  // "environment" as its source. The closed port is not listed at all.
  setup.proxy_detection.common_ports = {proxy.port(), closed};
  build(1, std::move(setup));
  EXPECT_EQ(call("runtime-vx-1", "detect_network_proxy"),
            resolved(fmt::format(R"({{"platform":"windows","candidates":[{{"type":"socks5","host":"127.0.0.1",)"
                                 R"("port":{},"source":"environment","reachable":true}}]}})",
                                 proxy.port())));
}

TEST(ProgramProxyDetection, LooksAtTheProgramsOwnEnvironment) {
  // Without it the variables, and PATH for the system queries, would be empty.
  auto settings = commands::program_proxy_detection();
  // The test needs PATH to be set where it runs; it stops here otherwise, since a string cannot be
  // built from a null pointer.
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(settings.env.get("PATH"), std::optional<std::string>(path));
}

}  // namespace
}  // namespace vandrelix::commands_tests
