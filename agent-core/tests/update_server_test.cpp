#include "patch/update_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "builtin_text_fixture.hpp"
#include "fake_update_server.hpp"
#include "support/clock.hpp"

namespace {

using namespace vandrelix::patch;
using vandrelix::support::ResolvedAddress;
using test_support::scramble_with_build_script;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr const char* summary_path = "/download/vandrelix/vandrelix_version_summary_1.json";
const std::string signing_secret = "S3cr3t-signing-key-of-32-chars!!";

system_clock::time_point at(long long unix_seconds) { return system_clock::time_point(seconds(unix_seconds)); }

TEST(BuiltinTexts, TheBuildScriptAndTheProgramAgree) {
  const std::vector<std::string> texts = {"", "a", "https://updates.example.com/vandrelix-updates/channel/stable/",
                                         signing_secret, std::string(300, '~'), "\x01\x7f tab\there"};
  for (const auto& text : texts) {
    for (std::uint8_t seed : {0, 1, 90, 195, 255}) {
      auto scrambled = scramble_with_build_script(text, seed);
      ASSERT_EQ(scrambled.bytes.size(), text.size()) << text;
      EXPECT_EQ(unscramble_builtin_text(scrambled.text()).view(), text) << "seed " << int(seed);
    }
  }
  // The stored form does not show the text.
  auto scrambled = scramble_with_build_script("aaaaaaaaaaaaaaaa", 90);
  EXPECT_NE(std::string(scrambled.bytes.begin(), scrambled.bytes.end()), "aaaaaaaaaaaaaaaa");
}

TEST(BuiltinTexts, CodesAbove127BecomeTwoUtf8Bytes) {
  // The build script takes ASCII only; a stored byte may still restore to a code above 127.
  // Stored byte for code 0xE9 at position 0 with seed 0: (0xE9 + 0 + 0) XOR 0.
  std::vector<std::uint8_t> bytes{0xE9};
  EXPECT_EQ(unscramble_builtin_text({bytes, 0}).view(), "\xC3\xA9");
}

TEST(ServerBases, OneBaseWithoutTrailingSlashes) {
  auto base = scramble_with_build_script("https://u.example/updates///", 90);
  EXPECT_EQ(update_server_bases(base.text()), std::vector<std::string>{"https://u.example/updates"});
  auto empty = scramble_with_build_script("", 90);
  EXPECT_EQ(update_server_bases(empty.text()), std::vector<std::string>{""});
}

TEST(SignedUrl, SignsTheParsedPathWithTheTime) {
  auto secret = scramble_with_build_script(signing_secret, 195);
  struct Case {
    std::string base, path;
    long long t;
    std::string signed_path;   // what the signature covers
    std::string url_before_query;
    std::string after_query;   // the fragment, when one is kept
  };
  const Case cases[] = {
      {"https://u.example/updates///", "download/x.json", 1700000000, "/updates/download/x.json",
       "https://u.example/updates/download/x.json", ""},
      {"https://u.example", "", 1700000001, "/", "https://u.example/", ""},
      {"https://u.example/updates/", "", 1700000002, "/updates/", "https://u.example/updates/", ""},
      {"http://u.example:8080", "/a?b=1", 1, "/a", "http://u.example:8080/a", ""},
      {"https://u.example?x=1", "/p", 2, "/", "https://u.example/", ""},
      {"https://U.Example:443", "/x/a b/./y/../z", 3, "/x/a%20b/z", "https://u.example/x/a%20b/z", ""},
      {"https://u.example", "/%7e/caf\xC3\xA9", 4, "/%7e/caf%C3%A9", "https://u.example/%7e/caf%C3%A9", ""},
      {"https://u.example", "/p?q#frag", 0, "/p", "https://u.example/p", "#frag"},
      {"https://u.example", "//double", 5, "//double", "https://u.example//double", ""},
      {"https://u.example", summary_path, 1766300000, summary_path, std::string("https://u.example") + summary_path,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    auto url = signed_update_url(c.base, c.path, secret.text(), at(c.t));
    ASSERT_TRUE(url);
    std::string t = std::to_string(c.t);
    std::string s = test_support::openssl_hmac_prefix(signing_secret, c.signed_path + ":" + t);
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(url->path(), c.signed_path);
    EXPECT_EQ(url->href(), c.url_before_query + "?_t=" + t + "&_s=" + s + c.after_query);
  }
}

TEST(SignedUrl, FreshPerSecondAndAlwaysSixteenHexDigits) {
  auto secret = scramble_with_build_script(signing_secret, 195);
  auto a = signed_update_url("https://u.example", "/p", secret.text(), at(1700000000) + std::chrono::milliseconds(10));
  auto b = signed_update_url("https://u.example", "/p", secret.text(), at(1700000000) + std::chrono::milliseconds(990));
  auto c = signed_update_url("https://u.example", "/p", secret.text(), at(1700000001));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->href(), b->href());
  EXPECT_NE(a->href(), c->href());
  for (long long t = 0; t < 200; ++t) {
    auto url = signed_update_url("https://u.example", "/p", secret.text(), at(t));
    ASSERT_TRUE(url);
    std::string query = *url->query();
    auto s = query.substr(query.find("&_s=") + 4);
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(SignedUrl, FailsAsACheckFailure) {
  auto secret = scramble_with_build_script(signing_secret, 195);
  for (const char* base : {"", "not a url", "ftp://u.example", "https://:443", "https://exa mple.com",
                                 "https://u.example:99999"}) {
    auto url = signed_update_url(base, "/p", secret.text(), at(1));
    ASSERT_FALSE(url) << base;
    EXPECT_EQ(url.error().key(), "agent.update.checkFailed");
    EXPECT_EQ(url.error().text(), R"(zarn-msg:{"key":"agent.update.checkFailed"})");
  }
  auto before_1970 = signed_update_url("https://u.example", "/p", secret.text(), at(-1));
  ASSERT_FALSE(before_1970);
  EXPECT_EQ(before_1970.error().key(), "agent.update.checkFailed");
}

ResolvedAddress v4(const char* ip) { return {false, ip}; }
ResolvedAddress v6(const char* ip) { return {true, ip}; }

TEST(UpdateResolver, OrdersFamiliesStablyAndSkipsLookupsForLiterals) {
  int lookups = 0;
  vandrelix::support::HostResolver lookup = [&lookups](std::string_view host) -> vandrelix::support::ResolveResult {
    ++lookups;
    if (host == "missing.example") return std::unexpected(vandrelix::support::ResolveError{"no such name"});
    return std::vector{v6("2001:db8::a"), v4("192.0.2.2"), v6("2001:db8::c"), v4("192.0.2.4")};
  };
  EXPECT_EQ(resolve_update_host("u.example", false, lookup),
            (std::vector{v4("192.0.2.2"), v4("192.0.2.4"), v6("2001:db8::a"), v6("2001:db8::c")}));
  EXPECT_EQ(resolve_update_host("u.example", true, lookup),
            (std::vector{v6("2001:db8::a"), v6("2001:db8::c"), v4("192.0.2.2"), v4("192.0.2.4")}));
  EXPECT_EQ(lookups, 2);

  EXPECT_EQ(resolve_update_host("192.0.2.9", true, lookup), std::vector{v4("192.0.2.9")});
  EXPECT_EQ(resolve_update_host("[2001:db8::9]", false, lookup), std::vector{v6("2001:db8::9")});
  EXPECT_EQ(resolve_update_host("::1", false, lookup), std::vector{v6("::1")});
  EXPECT_EQ(lookups, 2);

  EXPECT_FALSE(resolve_update_host("missing.example", false, lookup));
}

TEST(UpdateResolver, CopiesShareOneFlagReadAtEachLookup) {
  auto lookup = [](std::string_view) -> vandrelix::support::ResolveResult {
    return std::vector{v6("2001:db8::1"), v4("192.0.2.1")};
  };
  UpdateHostResolver resolver(lookup);
  EXPECT_FALSE(resolver.ipv6_first());
  auto client_side = resolver.client_resolver();
  EXPECT_EQ(client_side("u.example")->front(), v4("192.0.2.1"));
  UpdateHostResolver copy = resolver;
  copy.set_ipv6_first(true);
  EXPECT_TRUE(resolver.ipv6_first());
  EXPECT_EQ(client_side("u.example")->front(), v6("2001:db8::1"));
}

TEST(UpdateClient, CarriesTheSharedSettings) {
  UpdateHostResolver resolver;
  auto builder = update_http_client_builder(resolver);
  EXPECT_EQ(builder.user_agent, "Vandrelix/1.0.0");
  ASSERT_EQ(builder.default_headers.size(), 1u);
  EXPECT_EQ(builder.default_headers[0].name, "Accept");
  EXPECT_EQ(builder.default_headers[0].value, "*/*");
  EXPECT_EQ(builder.max_redirects, 5);
  EXPECT_TRUE(builder.http1_only);
  EXPECT_TRUE(builder.tcp_nodelay);
  EXPECT_FALSE(builder.connect_timeout || builder.read_timeout || builder.total_timeout);
  EXPECT_TRUE(builder.resolver);
}

TEST(UpdateClient, TimeOutDefaultsOfTheFlows) {
  vandrelix::support::Timings::UpdateClient t;
  EXPECT_EQ(t.check_total, std::chrono::seconds(10));
  EXPECT_EQ(t.patch_connect, std::chrono::seconds(15));
  EXPECT_EQ(t.patch_keepalive, std::chrono::seconds(15));
  EXPECT_EQ(t.patch_read, std::chrono::seconds(20));
  EXPECT_EQ(t.patch_total, std::chrono::seconds(180));
  EXPECT_EQ(t.full_connect, std::chrono::seconds(15));
  EXPECT_EQ(t.full_keepalive, std::chrono::seconds(15));
  EXPECT_EQ(t.full_read, std::chrono::seconds(30));
}

TEST(UpdateClient, ASignedRequestReachesTheFakeServerAndATamperedOneIsRefused) {
  vandrelix::testing::FakeUpdateServer server(signing_secret, "/updates");
  server.set_summary(200, R"({"check_type":"v"})");
  ASSERT_NE(server.port(), 0);

  // The server's name is known only to the injected look-up: the request can only arrive through it.
  std::vector<std::string> looked_up;
  UpdateHostResolver resolver([&looked_up](std::string_view host) -> vandrelix::support::ResolveResult {
    looked_up.emplace_back(host);
    return std::vector{v6("::1"), v4("127.0.0.1")};
  });
  auto builder = update_http_client_builder(resolver);
  builder.total_timeout = std::chrono::seconds(10);
  builder.proxy_environment = vandrelix::support::Environment{};
  auto client = builder.build();
  ASSERT_TRUE(client);

  auto base_text = scramble_with_build_script("http://updates.invalid:" + std::to_string(server.port()) + "/updates//", 90);
  auto bases = update_server_bases(base_text.text());
  auto secret = scramble_with_build_script(signing_secret, 195);
  auto url = signed_update_url(bases.at(0), summary_path, secret.text(), system_clock::now());
  ASSERT_TRUE(url);
  auto response = client->fetch(*url);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(response->body, R"({"check_type":"v"})");
  EXPECT_EQ(looked_up, std::vector<std::string>{"updates.invalid"});

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.path, std::string("/updates") + summary_path);
  EXPECT_EQ(seen.version, "HTTP/1.1");
  auto header = [&seen](const char* name) {
    auto it = seen.headers.find(name);
    return it == seen.headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("User-Agent"), "Vandrelix/1.0.0");
  EXPECT_EQ(header("Accept"), "*/*");

  // Another secret, a time that was not signed, and no signature at all are all refused.
  auto other = scramble_with_build_script("another-secret", 195);
  auto wrong_secret = signed_update_url(bases.at(0), summary_path, other.text(), system_clock::now());
  auto tampered = *url;
  std::string query = *tampered.query();
  query.replace(3, 1, query[3] == '9' ? "8" : "9");
  tampered.set_query(query);
  auto unsigned_url = *url;
  unsigned_url.set_query(std::nullopt);
  for (const auto& bad : {*wrong_secret, tampered, unsigned_url}) {
    auto refused = client->fetch(bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->head.status, 403) << bad.href();
  }
}

}  // namespace
