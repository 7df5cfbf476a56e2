#include "network/proxy_detection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/hidden_command.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::network {
namespace {

using namespace std::chrono_literals;
using support::Environment;

TEST(ParseProxyText, OnePieceGivesAtMostOneCandidate) {
  const struct {
    const char* piece;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  } cases[] = {
      {"socks5://user:pass@localhost:7890/", std::pair{"127.0.0.1", 7890}},
      {"  \"http://proxy.example:3128\",", std::pair{"proxy.example", 3128}},
      {"'127.0.0.1:1080'", std::pair{"127.0.0.1", 1080}},
      {"https=10.0.0.2:8080", std::pair{"10.0.0.2", 8080}},
      {"127.5.6.7:9050", std::pair{"127.0.0.1", 9050}},
      {"LocalHost:1", std::pair{"127.0.0.1", 1}},
      {"[::1]:1080", std::pair{"127.0.0.1", 1080}},
      {"[2001:db8::1]:8080", std::pair{"2001:db8::1", 8080}},
      {"host:+8080", std::pair{"host", 8080}},
      {"host:8080//", std::pair{"host", 8080}},
      {"Proxy.Example:65535", std::pair{"Proxy.Example", 65535}},
      {"host:001080", std::pair{"host", 1080}},
      {"host:+0000000065535", std::pair{"host", 65535}},
      {"host:0000000065536", std::nullopt},
      {"host:000", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:80a", std::nullopt},
      {"host:+", std::nullopt},
      {"host:", std::nullopt},
      {":8080", std::nullopt},
      {"[]:8080", std::nullopt},
      {"hostonly", std::nullopt},
      {"NONE", std::nullopt},
      {"\"none\"", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_proxy_text(c.piece, ProxySource::environment);
    if (!c.expected) {
      EXPECT_EQ(got, std::nullopt) << c.piece;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.piece;
    EXPECT_EQ(*got, (ProxyCandidate{"socks5", c.expected->first, c.expected->second, ProxySource::environment, false}))
        << c.piece;
  }
}

TEST(ProxyCandidatesFromText, SplitsAtSeparatorsInTextOrder) {
  auto registry = proxy_candidates_from_text("http=127.0.0.1:8080;https=127.0.0.1:8080", ProxySource::system);
  ASSERT_EQ(registry.size(), 2u);
  dedup_proxy_candidates(registry);
  EXPECT_EQ(registry, (std::vector<ProxyCandidate>{{"socks5", "127.0.0.1", 8080, ProxySource::system}}));

  auto winhttp = proxy_candidates_from_text(
      "\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Proxy Server(s) :  10.1.1.1:3128\r\n    Bypass List     :  (none)\r\n",
      ProxySource::system);
  EXPECT_EQ(winhttp, (std::vector<ProxyCandidate>{{"socks5", "10.1.1.1", 3128, ProxySource::system}}));
  EXPECT_TRUE(proxy_candidates_from_text("Direct access (no proxy server).", ProxySource::system).empty());
}

TEST(ProxyCandidates, EnvironmentVariablesInOrderBothCases) {
  Environment env({{"http_proxy", "h4:4"}, {"ALL_PROXY", "h1:1 h1b:11"}, {"HTTPS_PROXY", "h3:3"},
                   {"all_proxy", "h2:2"}, {"HTTP_PROXY", "bad\xFF:5"}});
  std::vector<std::string> hosts;
  for (const auto& c : environment_candidates(env)) hosts.push_back(c.host + ":" + std::to_string(c.port));
  EXPECT_EQ(hosts, (std::vector<std::string>{"h1:1", "h1b:11", "h2:2", "h3:3", "h4:4"}));
}

TEST(ProxyCandidates, SortAndDeduplicationKeepTheEarlierOfEqualPriority) {
  std::vector<ProxyCandidate> list = {
      {"socks5", "127.0.0.1", 1080, ProxySource::common_port},
      {"socks5", "127.0.0.1", 7890, ProxySource::common_port},
      {"socks5", "LOCALHOST.example", 9050, ProxySource::environment},
      {"socks5", "127.0.0.1", 7890, ProxySource::environment},
      {"socks5", "localhost.example", 9050, ProxySource::system},
  };
  stable_sort_candidates_by_source(list);
  dedup_proxy_candidates(list);
  EXPECT_EQ(list, (std::vector<ProxyCandidate>{{"socks5", "LOCALHOST.example", 9050, ProxySource::environment},
                                               {"socks5", "127.0.0.1", 7890, ProxySource::environment},
                                               {"socks5", "127.0.0.1", 1080, ProxySource::common_port}}));
  stable_sort_candidates_by_source_and_port(list);
  EXPECT_EQ(list[0].port, 7890);
  EXPECT_EQ(list[1].port, 9050);
  EXPECT_EQ(list[2].source, ProxySource::common_port);
}

TEST(ProxyCandidates, GnomeSettingsOutputBecomesHostAndPort) {
  EXPECT_EQ(gsettings_proxy_text("org.gnome.system.proxy.socks host '127.0.0.1'\n"
                                 "org.gnome.system.proxy.socks port 1080\n"),
            "127.0.0.1:1080");
  EXPECT_EQ(gsettings_proxy_text("org.gnome.system.proxy.http host '::1'\norg.gnome.system.proxy.http port 8080\n"),
            "[::1]:8080");
  EXPECT_EQ(gsettings_proxy_text("org.gnome.system.proxy.socks host ''\norg.gnome.system.proxy.socks port 0\n"), "");
}

// A loopback server that answers every connection with fixed bytes after reading the greeting.
class FakeSocksServer {
 public:
  enum class Kind { answer, silent, one_byte_then_close };

  FakeSocksServer(Kind kind, std::string answer = {}) : kind_(kind), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSocksServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string greeting() const { return greeting_; }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[4];
      ssize_t n = ::recv(client, buffer, 4, MSG_WAITALL);
      if (n > 0) greeting_.assign(buffer, static_cast<std::size_t>(n));
      if (kind_ == Kind::answer) ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (kind_ == Kind::one_byte_then_close) ::send(client, "\x05", 1, MSG_NOSIGNAL);
      if (kind_ == Kind::silent) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      }
      ::close(client);
    }
  }

  Kind kind_;
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::string greeting_;
  std::thread thread_;
};

TEST(ProbeSocks5, OnlyVersionFiveWithAnAcceptableMethodCounts) {
  using Kind = FakeSocksServer::Kind;
  const struct {
    const char* name;
    Kind kind;
    std::string answer;
    bool reachable;
  } cases[] = {
      {"05 00", Kind::answer, std::string("\x05\x00", 2), true},
      {"05 02", Kind::answer, "\x05\x02", true},
      {"05 FF", Kind::answer, "\x05\xFF", false},
      {"04 00", Kind::answer, std::string("\x04\x00", 2), false},
      {"silent", Kind::silent, "", false},
      {"one byte then close", Kind::one_byte_then_close, "", false},
  };
  for (const auto& c : cases) {
    FakeSocksServer server(c.kind, c.answer);
    // Generous for the answering servers, so a loaded machine cannot turn them into timeouts.
    auto limit = c.kind == Kind::silent ? 300ms : 3000ms;
    auto probed = probe_socks5_endpoint({"socks5", "127.0.0.1", server.port(), ProxySource::common_port}, limit);
    EXPECT_EQ(probed.has_value(), c.reachable) << c.name;
    if (probed) {
      EXPECT_TRUE(probed->reachable);
    }
    if (c.kind == Kind::answer) {
      EXPECT_EQ(server.greeting(), std::string("\x05\x02\x00\x02", 4)) << c.name;
    }
  }
  // Nothing listening: refused at once.
  EXPECT_EQ(probe_socks5_endpoint({"socks5", "127.0.0.1", 1, ProxySource::common_port}, 300ms), std::nullopt);
}

TEST(ProbeSocks5, ResolvesNamesWithinTheLimit) {
  FakeSocksServer server(FakeSocksServer::Kind::answer, std::string("\x05\x00", 2));
  auto probed = probe_socks5_endpoint({"socks5", "localhost", server.port(), ProxySource::environment}, 2000ms);
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(probed->host, "localhost") << "the probe answers the candidate as it was given";
}

class QueryPrograms : public ::testing::Test {
 protected:
  void program(const std::string& name, const std::string& script) {
    auto path = temp_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  Environment env() const { return Environment({{"PATH", temp_.path().native() + ":/usr/bin:/bin"}}); }
  testing::TempDir temp_;
};

TEST_F(QueryPrograms, OutputOnlyFromAProgramThatEndsWellInTime) {
  program("sample", "echo 'org.gnome.system.proxy.socks host '\\''127.0.0.1'\\'''; echo oops >&2");
  program("fails", "echo 127.0.0.1:1080; exit 1");
  program("slow", "sleep 10; echo late");
  program("binary", "printf 'a\\377b'");
  EXPECT_EQ(platform::run_hidden_command("sample", {}, env(), 2000ms), "org.gnome.system.proxy.socks host '127.0.0.1'\n");
  EXPECT_EQ(platform::run_hidden_command("fails", {}, env(), 2000ms), std::nullopt);
  EXPECT_EQ(platform::run_hidden_command("slow", {}, env(), 200ms), std::nullopt);
  EXPECT_EQ(platform::run_hidden_command("binary", {}, env(), 2000ms), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(platform::run_hidden_command("missing", {}, env(), 2000ms), std::nullopt);
}

TEST_F(QueryPrograms, WholeDetectionAnswersReachableCandidatesInOrder) {
  FakeSocksServer env_proxy(FakeSocksServer::Kind::answer, std::string("\x05\x00", 2));
  FakeSocksServer common(FakeSocksServer::Kind::answer, "\x05\x02");
  FakeSocksServer system(FakeSocksServer::Kind::answer, std::string("\x05\x00", 2));
  FakeSocksServer http_only(FakeSocksServer::Kind::answer, "HTTP/1.1 400");
  FakeSocksServer stalls(FakeSocksServer::Kind::silent);
  program("gsettings", "if [ \"$2\" = org.gnome.system.proxy.socks ]; then\n"
                       "echo \"org.gnome.system.proxy.socks host 'localhost'\"\n"
                       "echo \"org.gnome.system.proxy.socks port " + std::to_string(system.port()) + "\"\n"
                       "else exit 1; fi");
  ProxyDetectionSettings settings;
  settings.env = env();
  settings.env.set("HTTP_PROXY", "http://user:secret@127.0.0.1:" + std::to_string(env_proxy.port()));
  settings.env.set("https_proxy", "127.0.0.1:" + std::to_string(http_only.port()));
  settings.common_ports = {common.port(), env_proxy.port(), stalls.port()};
  settings.probe_limit = 1500ms;
  auto detection = detect_proxy_candidates(settings);

  std::vector<ProxyCandidate> expected = {
      {"socks5", "127.0.0.1", env_proxy.port(), ProxySource::environment, true},
      {"socks5", "127.0.0.1", system.port(), ProxySource::system, true},
  };
  stable_sort_candidates_by_source_and_port(expected);
  expected.push_back({"socks5", "127.0.0.1", common.port(), ProxySource::common_port, true});
  EXPECT_EQ(detection.candidates, expected);
  auto json = proxy_detection_to_json(detection);
  EXPECT_TRUE(json.starts_with(R"({"platform":"windows","candidates":[{"type":"socks5","host":"127.0.0.1","port":)"))
      << json;
  EXPECT_EQ(json.find("secret"), std::string::npos);
}

TEST_F(QueryPrograms, NothingFoundIsAnEmptyAnswer) {
  FakeSocksServer stalls(FakeSocksServer::Kind::silent);
  program("gsettings", "sleep 10");
  ProxyDetectionSettings settings;
  settings.env = env();
  settings.common_ports = {stalls.port(), stalls.port()};
  settings.probe_limit = 200ms;
  settings.query_limit = 200ms;
  auto detection = detect_proxy_candidates(settings);
  EXPECT_TRUE(detection.candidates.empty());
  EXPECT_EQ(proxy_detection_to_json(detection), R"({"platform":"windows","candidates":[]})");
}

}  // namespace
}  // namespace vandrelix::network
