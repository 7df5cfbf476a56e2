// The desktop-session link with a fixed clock and random source, checked against a signature the
// openssl command computes; and the session window's fence as a table of addresses.
#include "desktop/session_windows.hpp"

#include "builtin_text_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace vandrelix::desktop {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const std::string token = "link-test-token-0123456789-abcdefghij";

// The bytes a source hands out, in order, then `rest` for ever.
support::RandomSource scripted_random(std::vector<std::uint8_t> bytes, std::uint8_t rest) {
  auto next = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), rest, next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = *next < bytes.size() ? bytes[(*next)++] : rest;
    return true;
  };
}

SessionLinkSources fixed(system_clock::time_point now, support::RandomSource random = support::fill_random_bytes) {
  return {[now] { return now; }, std::move(random)};
}

TEST(SessionLink, IsSignedOverTheLabelTheWholeSecondsExpiryAndTheNonce) {
  const auto now = system_clock::time_point(1'700'000'000s + 900ms);
  // 248 and 255 lie in the uneven rest of the byte range and are drawn again.
  auto random = scripted_random({248, 0, 1, 25, 26, 255, 51, 52, 61, 62, 123, 247}, 9);
  auto link = desktop_session_link(63181, token, fixed(now, random));
  ASSERT_TRUE(link) << link.error();

  const std::string nonce = "ABZaz09A99" + std::string(14, 'J');
  const std::string message = "zarn-desktop-session-v1\n1700000015\n" + nonce;
  std::string signature = test_support::run_command("printf '%s' " + test_support::shell_quote(message) +
                                                    " | openssl dgst -sha256 -hmac " +
                                                    test_support::shell_quote(token) + " -r");
  signature = signature.substr(0, 64);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(*link, "http://127.0.0.1:63181/__zarn/desktop-session?expires=1700000015&nonce=" + nonce +
                       "&signature=" + signature);
}

TEST(SessionLink, TwoLinksInOneSecondDifferInNonceAndSignature) {
  const auto now = system_clock::time_point(1'700'000'000s);
  auto first = desktop_session_link(1, token, fixed(now));
  auto second = desktop_session_link(1, token, fixed(now));
  ASSERT_TRUE(first && second);
  const std::regex form(R"(http://127\.0\.0\.1:1/__zarn/desktop-session\?expires=1700000015&nonce=([A-Za-z0-9]{24})&signature=([0-9a-f]{64}))");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(*first, a, form)) << *first;
  ASSERT_TRUE(std::regex_match(*second, b, form)) << *second;
  EXPECT_NE(a[1].str(), b[1].str());
  EXPECT_NE(a[2].str(), b[2].str());
}

TEST(SessionLink, RefusesAShortTokenAClockBefore1970AndASourceThatCannotDeliver) {
  const auto now = system_clock::time_point(1'700'000'000s);
  EXPECT_TRUE(desktop_session_link(1, std::string(32, 't'), fixed(now)));
  EXPECT_EQ(desktop_session_link(1, std::string(31, 't'), fixed(now)).error(),
            "Runtime access token must contain at least 32 characters");
  EXPECT_FALSE(desktop_session_link(1, token, fixed(system_clock::time_point(-1s))));
  EXPECT_TRUE(desktop_session_link(1, token, fixed(system_clock::time_point(0s))));
  EXPECT_FALSE(desktop_session_link(1, token, fixed(now, [](std::span<std::uint8_t>) { return false; })));
}

TEST(SessionNavigation, OnlyTheInstancesOwnLoopbackOriginPasses) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:63181/anything?x=1", true},
      {"http://127.0.0.1:63181/__zarn/desktop-session?expires=1&nonce=a&signature=b#top", true},
      // Forms the URL parser turns into the same address pass as that address.
      {"http://127.1:63181/", true},
      {"http://0x7f.0.0.1:63181/", true},
      {"HTTP://127.0.0.1:063181/", true},
      {"http:\\\\127.0.0.1:63181\\page", true},
      {"http://user:secret@127.0.0.1:63181/", true},
      {"https://127.0.0.1:63181/", false},
      {"http://localhost:63181/", false},
      {"http://127.0.0.2:63181/", false},
      {"http://[::1]:63181/", false},
      {"http://127.0.0.1:63182/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:80/", false},
      {"http://127.0.0.1:/", false},
      // Before the "@" is the host to the URL parser, as to the browser: the rest is the path.
      {"http://evil.example\\@127.0.0.1:63181/", false},
      {"http://127.0.0.1:63181@evil.example/", false},
      {"http://127.0.0.1.evil.example:63181/", false},
      {"ws://127.0.0.1:63181/", false},
      {"about:blank", false},
      {"vandrelix://localhost/index.html", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allow_session_navigation(c.url, 63181), c.allowed) << c.url;
}

}  // namespace
}  // namespace vandrelix::desktop
