// The URL parser is checked against Node's URL class, which implements the same standard: every
// input of the table is parsed by both, and the serialised parts must agree.
#include "support/url.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using vandrelix::support::Url;
using vandrelix::support::UrlHostKind;

// Inputs of the special schemes http and https; Node and we must agree on each.
const std::vector<std::string> shared_inputs = {
    // scheme, authority and port
    "http://example.com",
    "HTTPS://EXAMPLE.COM:443/a/b",
    "http://example.com:80/",
    "https://example.com:80/",
    "http://example.com:8080",
    "http://example.com:0/",
    "http://example.com:00080/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:99999999999999999999/",
    "http://example.com:/x",
    "http://example.com:8a/",
    "http://h:80:80/",
    "  http://example.com/ \t",
    "ht\ttp://exa\nmple.com/p\ra",
    "\x01http://example.com/\x1f",
    "http:example.com/x",
    "http:\\\\example.com\\a\\b",
    "http:///example.com",
    "https:/example.com/a",
    "example.com",
    "1http://example.com/",
    "http://",
    "http:",
    "http://?x",
    "http://#x",
    // credentials
    "http://user:pa ss@example.com/",
    "http://user@example.com",
    "http://@example.com",
    "http://a@b@c/",
    "http://:@example.com/",
    "http://:pass@example.com/",
    "http://us%65r:p@ss:w@example.com",
    "http://us;e=r|^:p[a]s\\s@example.com/",
    "http://user@/x",
    "http://user:pw@:80/",
    // path
    "http://example.com/a/./b/../c",
    "http://example.com/a/%2e/b/%2E%2e/c",
    "http://example.com/a/.%2E/b/%2e./c",
    "http://example.com/..",
    "http://example.com/a/..",
    "http://example.com/a/../",
    "http://example.com/a/..?x",
    "http://example.com/a/.#x",
    "http://example.com/../../../x",
    "http://example.com//a//b/",
    "http://example.com/a b/<>\"`{}^|",
    "http://example.com/\x01\x7f",
    "http://example.com/%zz/%41/%",
    "http://h/a\\b",
    "http://example.com/é/ü/\xF0\x9F\x98\x80",
    "http://example.com/updates/download/x.json",
    // query and fragment
    "http://example.com/é?é=ü#é",
    "http://example.com/?a b'c\"<>`{}#f g`h<\"'>{}",
    "http://example.com/#",
    "http://example.com/?",
    "http://example.com/?#",
    "http://h?q",
    "http://h#f",
    "https://h/a?b=1&c=%20#x#y",
    "http://h/p?a#b?c",
    // IPv4
    "http://127.0.0.1:63181/",
    "http://2130706433/",
    "http://0x7f.1/",
    "http://0X7F.0.0.1/",
    "http://0177.0.0.1/",
    "http://127.1/",
    "http://127.0.0.1./",
    "http://127.0.0.1../",
    "http://256.0.0.1/",
    "http://1.2.3.4.5/",
    "http://0x100000000/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.09/",
    "http://1.2.3.08.com/",
    "http://foo.09/",
    "http://foo.0x/",
    "http://0x/",
    "http://00/",
    "http://1.256.3/",
    "http://1.2.65536/",
    "http://%31%32%37.0.0.1/",
    "http://0xffffffff/",
    "http://999999999999999999999999/",
    // IPv6
    "http://[::1]:8080/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[::]/",
    "http://[2001:db8::1:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:0:0:2:0:0:3:4]/",
    "http://[ABCD:EF01:2345:6789:ABCD:EF01:2345:6789]/",
    "http://[::ffff:192.168.1.1]/",
    "http://[::127.0.0.1]/",
    "http://[::1.2.3.]/",
    "http://[::1.2.3.4.5]/",
    "http://[::01.2.3.4]/",
    "http://[::256.2.3.4]/",
    "http://[1:2:3:4:5:6:7:1.2.3.4]/",
    "http://[::1/",
    "http://[:1]/",
    "http://[1:]/",
    "http://[1::2::3]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1:2:3:4:5:6:7::]/",
    "http://[12345::]/",
    "http://[::1]x/",
    "http://[%3A%3A1]/",
    // domains
    "http://EXAMPLE.com./",
    "http://ex%41mple.com/",
    "http://exa%20mple.com/",
    "http://exa mple.com/",
    "http://a<b/",
    "http://a^b/",
    "http://a|b/",
    "http://ex%ample.com",
    "http://a%25b/",
    "http://a..b/",
    "http://.example.com/",
    "http://a*b!c$d&e'f(g)h+i,j;k=l/",
    "http://a_b.c/",
    "http://Bücher.de/",
    "http://BÜCHER.de/",
    "http://ß.de/",
    "http://é。com/",
    "http://é．com/",
    "http://ＥＸＡＭＰＬＥ.com/",
    "http://xn--bcher-kva.de/",
    "http://XN--BCHER-KVA.de/",
    "http://xn--a.com/",
    "http://a_b.é/",
    "http://%C3%A9.com/",
    "http://%FF.com/",
    "http://\xE2\x80\x8C.com/",
    "http://\xC3\xA9%00.com/",
    "http://\xC3\xA9.a%00b/",
    "http://\xC3\xA9.a_b*c/",
    "http://-a.\xC3\xA9/",
    "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.\xC3\xA9/",
    "http://\xC3\xA9\xE3\x80\x82\xEF\xBC\x8E\xEF\xBD\xA1" "com/",
    "http://\xEF\xBC\x9C.com/",
    "http://a\xE2\x80\x8C" "b.com/",
};

struct NodeResult {
  bool ok = false;
  std::string href, host, hostname, port, pathname, username, password;
};

std::string find_node() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "node";
}

std::vector<NodeResult> parse_with_node(const std::vector<std::string>& inputs) {
  std::string file = ::testing::TempDir() + "url_inputs_" + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(file);
    out << nlohmann::json(inputs).dump();
  }
  const char* script =
      "const inputs = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
      "console.log(JSON.stringify(inputs.map(i => { try { const u = new URL(i);"
      " return {ok: true, href: u.href, host: u.host, hostname: u.hostname, port: u.port,"
      " pathname: u.pathname, username: u.username, password: u.password}; }"
      " catch (e) { return {ok: false}; } })));";
  std::string command = find_node() + " -e \"" + script + "\" " + file;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  std::remove(file.c_str());
  std::vector<NodeResult> results;
  auto json = nlohmann::json::parse(output, nullptr, false);
  if (!json.is_array()) return results;
  for (const auto& item : json) {
    NodeResult r;
    r.ok = item.at("ok").get<bool>();
    if (r.ok) {
      r.href = item.at("href");
      r.host = item.at("host");
      r.hostname = item.at("hostname");
      r.port = item.at("port");
      r.pathname = item.at("pathname");
      r.username = item.at("username");
      r.password = item.at("password");
    }
    results.push_back(r);
  }
  return results;
}

TEST(UrlParser, AgreesWithNodeOnEveryInputOfTheTable) {
  auto expected = parse_with_node(shared_inputs);
  ASSERT_EQ(expected.size(), shared_inputs.size()) << "node did not answer; is it installed?";
  int parsed = 0;
  for (std::size_t i = 0; i < shared_inputs.size(); ++i) {
    const auto& input = shared_inputs[i];
    auto ours = Url::parse(input);
    SCOPED_TRACE(nlohmann::json(input).dump());
    ASSERT_EQ(ours.has_value(), expected[i].ok) << (ours ? ours->href() : ours.error().message);
    if (!ours) continue;
    ++parsed;
    EXPECT_EQ(ours->href(), expected[i].href);
    EXPECT_EQ(ours->host() + (ours->port() ? ":" + std::to_string(*ours->port()) : ""), expected[i].host);
    EXPECT_EQ(ours->host(), expected[i].hostname);
    EXPECT_EQ(ours->port() ? std::to_string(*ours->port()) : "", expected[i].port);
    EXPECT_EQ(ours->path(), expected[i].pathname);
    EXPECT_EQ(ours->username(), expected[i].username);
    EXPECT_EQ(ours->password(), expected[i].password);
  }
  // Both outcomes are well represented, so the comparison means something either way.
  EXPECT_GT(parsed, 60);
  EXPECT_GT(static_cast<int>(shared_inputs.size()) - parsed, 30);
}

TEST(UrlParser, RefusesWhatItDoesNotHandle) {
  // Other schemes parse in Node but are not ours; IDNA2008 (libidn2) refuses a few names that the
  // looser UTS 46 rules of the standard accept. Invalid UTF-8 cannot reach Node at all.
  for (std::string input :
       {"ftp://example.com/", "file:///etc/passwd", "ws://h/", "mailto:a@b.c", "javascript:alert(1)",
        "http://\xE2\x98\x83.com/", "http://-\xC3\xA9.com/", "http://ab--\xC3\xA9.com/", "http://h/\xFF",
        "//example.com/", "/relative/path"}) {
    EXPECT_FALSE(Url::parse(input).has_value()) << input;
  }
}

TEST(UrlParser, ReportsHostKindAndPartsForCallers) {
  auto v6 = Url::parse("http://[::1]:63181/a?b#c");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind(), UrlHostKind::Ipv6);
  EXPECT_EQ(v6->host_without_brackets(), "::1");
  EXPECT_EQ(v6->port_or_default(), 63181);
  EXPECT_EQ(v6->query(), "b");
  EXPECT_EQ(v6->fragment(), "c");

  auto v4 = Url::parse("https://0x7f.1/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host_kind(), UrlHostKind::Ipv4);
  EXPECT_EQ(v4->host(), "127.0.0.1");
  EXPECT_EQ(v4->port(), std::nullopt);
  EXPECT_EQ(v4->port_or_default(), 443);

  // An empty query and fragment differ from none.
  auto empty = Url::parse("http://h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  auto none = Url::parse("http://h/");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->query(), std::nullopt);
  EXPECT_EQ(none->fragment(), std::nullopt);

  none->set_query("x=1");
  EXPECT_EQ(none->href(), "http://h/?x=1");
}

TEST(UrlParser, FormPairsUseFormEncoding) {
  std::string query;
  vandrelix::support::append_form_pair(query, "_t", "1700000000");
  vandrelix::support::append_form_pair(query, "a b", "x&y=z/é~");
  EXPECT_EQ(query, "_t=1700000000&a+b=x%26y%3Dz%2F%C3%A9%7E");
}

}  // namespace
