/*
 * Checks how a network setting is read from JSON, brought to its normal form, written out and
 * protected in the settings file. Reading accepts an object or a positional array; normalizing
 * either returns a trimmed setting or an error key. The settings-file tests share one key file in
 * a temporary folder, write a setting through a protector and parse the text back to compare it
 * with the original. They also check that a protected value opens only with its own key and in its
 * own field.
 */
#include "network/network_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace vandrelix::network {
namespace {

using support::Json;

// A parse failure and a refused value both end as nullopt, so callers learn that the text was
// refused but not at which stage. No protector is passed on, so protected values cannot be opened
// here.
std::optional<NetworkConfig> read(const std::string& text) {
  auto json = support::parse_strict_json(text);
  if (!json) return std::nullopt;
  auto config = read_network_config(*json);
  return config ? std::optional(*config) : std::nullopt;
}

TEST(NetworkConfigReading, ObjectAndArrayForms) {
  EXPECT_EQ(read("{}"), NetworkConfig{});
  EXPECT_EQ(read("[]"), NetworkConfig{});
  // The aggregate order is mode, host, port, username, password, secret, source, revision,
  // updated_at_ms. The array form below uses the same positions, so reordering the fields would
  // change what a stored array means.
  NetworkConfig socks{NetworkMode::socks5, "h", 1080, "u", "p", "", ProxySource::system, 3, 99};
  EXPECT_EQ(read(R"({"updated_at_ms":99,"mode":"socks5","host":"h","port":1080,"username":"u","password":"p",
                     "source":"system","revision":3,"unknown":[1,{"x":null}]})"),
            socks);
  EXPECT_EQ(read(R"(["socks5","h",1080,"u","p","","system",3,99])"), socks);
  NetworkConfig partial{NetworkMode::mtproto, "m", 443};
  // A short array fills the leading fields and leaves the others at their defaults.
  EXPECT_EQ(read(R"(["mtproto","m",443])"), partial);
  // The largest 64-bit value must come through exactly; a detour through a double would round it.
  EXPECT_EQ(read("{\"revision\":18446744073709551615}")->revision, UINT64_MAX);
}

TEST(NetworkConfigReading, RefusesWrongValues) {
  // Numbers must be written as integers in range: 1080.0 and 1e3 are refused although their values
  // are whole, and 18446744073709551616 is one above UINT64_MAX. Names are case-sensitive, null
  // does not stand for a default, and the array with ten elements has one more than the nine
  // fields.
  const char* refused[] = {
      R"({"port":70000})",          R"({"port":-1})",          R"({"port":1080.0})",
      R"({"port":"1080"})",         R"({"mode":"SOCKS5"})",    R"({"mode":1})",
      R"({"mode":null})",           R"({"host":null})",        R"({"source":"Manual"})",
      R"({"revision":-1})",         R"({"revision":1e3})",     R"({"updated_at_ms":18446744073709551616})",
      R"({"password":{"protected":"v1:AAAA"}})",  // protected values belong to the settings file only
      R"(["direct","",0,"","","","manual",0,0,null])",
      R"("direct")",
  };
  for (const char* text : refused) EXPECT_EQ(read(text), std::nullopt) << text;
}

// Each case gives the whole expected setting, so a field that should have been emptied or left
// alone is compared too. Password blanks are kept while host, username and secret are trimmed. For
// socks5 the host is checked before the port, and for mtproto the host before the secret, which
// decides the key when both are wrong.
TEST(NetworkConfigNormalForm, TrimsAndEmptiesByMode) {
  const struct {
    const char* name;
    NetworkConfig in;
    std::variant<NetworkConfig, std::string> out;  // the normal form or the key of its refusal
  } cases[] = {
      {"socks5 host trimmed, secret emptied, password kept",
       {NetworkMode::socks5, "  127.0.0.1 ", 1080, " user ", " pass ", "s"},
       NetworkConfig{NetworkMode::socks5, "127.0.0.1", 1080, "user", " pass ", ""}},
      {"direct empties everything", {NetworkMode::direct, "h", 9, "u", "p", "s", ProxySource::system, 5, 6},
       NetworkConfig{NetworkMode::direct, "", 0, "", "", "", ProxySource::system, 5, 6}},
      {"mtproto drops the credentials", {NetworkMode::mtproto, "m", 443, "u", "p", " sec "},
       NetworkConfig{NetworkMode::mtproto, "m", 443, "", "", "sec"}},
      {"blank host before port 0", {NetworkMode::socks5, "  ", 0}, "agent.network.hostRequired"},
      {"port 0", {NetworkMode::socks5, "h", 0}, "agent.network.portInvalid"},
      {"blank inside", {NetworkMode::socks5, "a b", 1}, "agent.network.hostInvalid"},
      {"slash", {NetworkMode::socks5, "a/b", 1}, "agent.network.hostInvalid"},
      {"backslash", {NetworkMode::socks5, "a\\b", 1}, "agent.network.hostInvalid"},
      {"tab", {NetworkMode::socks5, "a\tb", 1}, "agent.network.hostInvalid"},
      {"no-break space", {NetworkMode::socks5, "a\u00A0b", 1}, "agent.network.hostInvalid"},
      {"ideographic space", {NetworkMode::socks5, "a\u3000b", 1}, "agent.network.hostInvalid"},
      {"control character passes", {NetworkMode::socks5, "a\x01" "b", 1},
       NetworkConfig{NetworkMode::socks5, "a\x01" "b", 1}},
      {"mtproto blank host and secret", {NetworkMode::mtproto, " ", 443, "", "", " "}, "agent.network.hostRequired"},
      {"mtproto blank secret", {NetworkMode::mtproto, "m", 443, "", "", " \t"}, "agent.network.secretRequired"},
  };
  for (const auto& c : cases) {
    auto normal = normalize_network_config(c.in);
    // The alternative held by the variant selects the check: a setting means success is expected,
    // a string means a refusal with that key.
    if (auto* expected = std::get_if<NetworkConfig>(&c.out)) {
      ASSERT_TRUE(normal.has_value()) << c.name;
      EXPECT_EQ(*normal, *expected) << c.name;
    } else {
      ASSERT_FALSE(normal.has_value()) << c.name;
      EXPECT_EQ(normal.error().key(), std::get<std::string>(c.out)) << c.name;
    }
  }
}

// The two forms differ in member order: the answer follows the field order, the payload sorts its
// keys by name. Both are compared as exact text, so a reordering fails here even when the values
// are equal.
TEST(NetworkConfigForms, CompactAnswerAndSortedPayload) {
  EXPECT_EQ(network_config_to_json({}),
            R"({"mode":"direct","host":"","port":0,"username":"","password":"","secret":"","source":"manual",)"
            R"("revision":0,"updated_at_ms":0})");
  NetworkConfig c{NetworkMode::socks5, "h", 1080, "u", "p\"w", "", ProxySource::common_port, 2, 3};
  EXPECT_EQ(network_config_payload(c).dump(),
            R"({"host":"h","mode":"socks5","password":"p\"w","port":1080,"revision":2,"secret":"",)"
            R"("source":"common_port","updated_at_ms":3,"username":"u"})");
}

class SettingsFile : public ::testing::Test {
 protected:
  // Must stay declared before the protector, whose initializer builds its path from this folder.
  testing::TempDir temp_;
  // The keys folder does not exist yet; the first value that needs protection has to create it.
  platform::SecretProtector protector_{temp_ / "keys/secret-protection.key"};
};

TEST_F(SettingsFile, ClearValuesAreWrittenProtectedAndReadBack) {
  NetworkConfig direct;
  EXPECT_EQ(network_config_file_text(direct, protector_).value(),
            "{\n  \"mode\": \"direct\",\n  \"host\": \"\",\n  \"port\": 0,\n  \"username\": \"\",\n"
            "  \"password\": \"\",\n  \"secret\": \"\",\n  \"source\": \"manual\",\n  \"revision\": 0,\n"
            "  \"updated_at_ms\": 0\n}");
  EXPECT_FALSE(std::filesystem::exists(temp_ / "keys")) << "no key is made while there is nothing to protect";

  NetworkConfig socks{NetworkMode::socks5, "h", 1080, "u", " the password ", "", ProxySource::manual, 1, 2};
  // The password has a blank at each end, so the read-back below also shows that protection keeps
  // the value byte for byte.
  auto text = network_config_file_text(socks, protector_).value();
  EXPECT_EQ(text.find("the password"), std::string::npos);
  EXPECT_NE(text.find("  \"password\": {\"protected\":\"v1:"), std::string::npos) << text;
  // The mask removes any bits beyond the permission set; what is left must be exactly owner read
  // and write, 0600.
  EXPECT_EQ(std::filesystem::status(temp_ / "keys/secret-protection.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(parse_network_config_file(text, protector_).value(), socks);

  // Another protector over the same key file (a later run) opens it too.
  platform::SecretProtector later(temp_ / "keys/secret-protection.key");
  EXPECT_EQ(parse_network_config_file(text, later).value(), socks);

  // A file written with clear values still reads.
  auto clear = network_config_to_json(socks);
  // The compact answer carries the password in clear, which makes it a fitting sample of such a
  // file.
  EXPECT_EQ(parse_network_config_file(clear, protector_).value(), socks);
}

TEST_F(SettingsFile, ProtectedValuesDoNotOpenElsewhereOrInAnotherField) {
  NetworkConfig mt{NetworkMode::mtproto, "m", 443, "", "", "topsecret"};
  auto text = network_config_file_text(mt, protector_).value();
  platform::SecretProtector other_user(temp_ / "other/secret-protection.key");
  // The text is intact and only the key file differs, so the refusal comes from the key.
  EXPECT_FALSE(parse_network_config_file(text, other_user).has_value());

  auto moved = support::parse_strict_json(text).value();
  // The same protected text is copied to another field and opened with the right key. It must
  // still fail, because a protected value is tied to the field it was written for.
  moved["password"] = moved["secret"];
  EXPECT_FALSE(read_network_config(moved, &protector_).has_value());
}

TEST_F(SettingsFile, StrictFileRules) {
  // In order: a byte-order mark, text after the value, a repeated member, no JSON at all, and an
  // empty text. An empty file is therefore an error and not the default setting.
  const char* refused[] = {"\xEF\xBB\xBF{}", "{} x", R"({"port":1,"port":2})", "not json", ""};
  for (const char* text : refused) EXPECT_FALSE(parse_network_config_file(text, protector_).has_value()) << text;
  // Whitespace around the value is allowed, and an empty object reads as the defaults.
  EXPECT_TRUE(parse_network_config_file(" {}\n", protector_).has_value());
}

}  // namespace
}  // namespace vandrelix::network
