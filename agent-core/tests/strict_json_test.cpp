/*
 * Tests two JSON readers and the typed access built on them. `parse_strict_json` refuses a
 * document that gives a member twice, while `parse_json_listing_repeats` accepts it, keeps the
 * later value and reports where the repeats were. Most tests feed a short text to a reader and
 * check either the refusal, with its position or message, or the parsed value. A parsed document
 * then goes to `ObjectReader::of`, whose readers check the type of a member and whether it is
 * present, or to `json_integer`, which checks the range of a single value.
 */
#include "support/strict_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace vandrelix::support {
namespace {

TEST(StrictJson, RefusesWhatALenientReaderWouldAccept) {
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", R"({"a":1} x)"},
      {"second document", R"({} {})"},
      {"duplicate member", R"({"a":1,"a":1})"},
      {"duplicate member nested", R"({"x":[{"b":true,"c":0,"b":false}]})"},
      {"empty text", ""},
      {"blank text", "  \n"},
      {"comment", "{} // note"},
      {"single quotes", "{'a':1}"},
      {"unquoted name", "{a:1}"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
  };
  // The 200 nested arrays refused here and the 100 accepted further down bracket the depth limit
  // without fixing its exact value.
  for (const auto& c : refused) {
    EXPECT_FALSE(parse_strict_json(c.text).has_value()) << c.name;
  }
}

// nlohmann's lexer ends the input at a NUL byte: whatever follows one would be taken as absent
// rather than as trailing text. Both readers refuse it, and say where it is.
TEST(StrictJson, RefusesANulByteAfterTheValueOrInItsBlanks) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string text;
    std::size_t line, column;
  } refused[] = {
      {"NUL right after the value", "{\"a\":1}\0"s, 1, 8},
      {"NUL then more text", "{\"a\":1}\0{\"a\":2}"s, 1, 8},
      {"NUL then blanks", "[1,2]\0   \n"s, 1, 6},
      {"NUL inside trailing blanks", "{\"a\":1} \n\0 x"s, 2, 1},
      {"NUL inside leading blanks", " \0{\"a\":1}"s, 1, 2},
      {"NUL after a scalar", "true\0false"s, 1, 5},
      {"NUL inside a string", "[\"a\0b\"]"s, 1, 4},
  };
  for (const auto& c : refused) {
    // The texts need the `s` suffix: a plain literal turned into a std::string would end at its
    // first NUL, and the reader would get an acceptable document.
    auto strict = parse_strict_json(c.text);
    ASSERT_FALSE(strict.has_value()) << c.name;
    EXPECT_EQ(strict.error().line, c.line) << c.name;
    EXPECT_EQ(strict.error().column, c.column) << c.name;
    EXPECT_FALSE(parse_json_listing_repeats(c.text).has_value()) << c.name;
  }
  // Escaped, a NUL is an ordinary character of a string.
  auto escaped = parse_strict_json(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ((*escaped)[0].get<std::string>(), "a\0b"s);
}

// A member's name is the document's text: quoted in the message it could carry line feeds into the
// diagnostic log.
TEST(StrictJson, DuplicateMemberMessageNamesNoMember) {
  // The doubled backslash leaves a JSON escape in the text, so the line feed appears only once the
  // name is decoded. Refusing raw control characters would therefore not keep it out of the log.
  auto doc = parse_strict_json("{\"x\\n[Vandrelix] forged\":1,\"x\\n[Vandrelix] forged\":2}");
  ASSERT_FALSE(doc.has_value());
  // The whole message is compared, so adding the name in any form, even escaped, fails here.
  EXPECT_EQ(doc.error().display(), "a member is given twice");
}

TEST(StrictJson, AcceptsJsonWithLeadingAndTrailingBlanks) {
  auto doc = parse_strict_json(" \t\r\n{\"a\":[1,2,{\"b\":null}],\"c\":\"d\"} \n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["a"][2]["b"], nullptr);
  auto deep = parse_strict_json(std::string(100, '[') + std::string(100, ']'));
  EXPECT_TRUE(deep.has_value());
}

TEST(StrictJson, SyntaxErrorsCarryAPositionButNoContent) {
  // The value lacks its quotes, so the error arises at the very text that must not be shown. The
  // parser's own messages quote the last token read, so passing one on would leak it.
  auto doc = parse_strict_json("{\n  \"password\": secret-value\n}");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().line, 2u);
  EXPECT_EQ(doc.error().display().find("secret"), std::string::npos) << doc.error().display();
}

TEST(StrictJson, IntegersMustBeWrittenAsIntegersInRange) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> as_u16;
  } cases[] = {
      {"0", 0},       {"65535", 65535},   {"65536", std::nullopt}, {"70000", std::nullopt},
      {"-1", std::nullopt}, {"63181.5", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
      {"\"80\"", std::nullopt}, {"true", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each text is valid JSON and must parse; the refusal has to come from the typed read. 1.0 and
    // 1e3 are whole numbers by value but are still refused for the way they are written, and 65536
    // is one past the 16-bit range.
    auto doc = parse_strict_json(std::string("{\"port\":") + c.text + "}");
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto reader = ObjectReader::of(*doc, "test");
    ASSERT_TRUE(reader.has_value());
    auto port = reader->integer<std::uint16_t>("port");
    // An error is turned into nullopt, so one comparison covers both the accepted and the refused
    // cases.
    EXPECT_EQ(port.has_value() ? std::optional(*port) : std::nullopt, c.as_u16) << c.text;
  }
  auto big = parse_strict_json("[18446744073709551615, -9223372036854775808]");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(json_integer<std::uint64_t>((*big)[0]), UINT64_MAX);
  EXPECT_EQ(json_integer<std::int64_t>((*big)[1]), INT64_MIN);
  // A negative number must not wrap round: converted without a check, this one would become
  // 9223372036854775808.
  EXPECT_EQ(json_integer<std::uint64_t>((*big)[1]), std::nullopt);
}

TEST(StrictJson, ObjectReaderDefaultsAndTypes) {
  auto doc = parse_strict_json(R"({"s":"x","n":null,"b":true,"extra":{}})");
  ASSERT_TRUE(doc.has_value());
  auto r = ObjectReader::of(*doc, "record");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->string("s").value(), "x");
  EXPECT_FALSE(r->string("missing").has_value());
  // The fallback stands in for a missing member alone. A member that is present with the wrong
  // type, null included, stays an error, so a damaged record is not mistaken for one that leaves
  // the member out.
  EXPECT_EQ(r->string_or("missing", "fallback").value(), "fallback");
  EXPECT_FALSE(r->string_or("n", "fallback").has_value()) << "null is not a text";
  // Here null and a missing member both give an empty optional, yet a boolean is still refused.
  EXPECT_EQ(r->nullable_string("n").value(), std::nullopt);
  EXPECT_EQ(r->nullable_string("missing").value(), std::nullopt);
  EXPECT_FALSE(r->nullable_string("b").has_value());
  EXPECT_TRUE(r->boolean("b").value());
  EXPECT_FALSE(r->boolean_or("missing", false).value());
  EXPECT_FALSE(r->boolean("s").has_value());
  EXPECT_TRUE(r->array_or_empty("missing").value()->empty());
  EXPECT_FALSE(r->array("extra").has_value());
  EXPECT_FALSE(ObjectReader::of(Json::array(), "record").has_value());
}

TEST(StrictJson, ListingRepeatsKeepsTheLaterValueAndNamesItsPlace) {
  auto read = parse_json_listing_repeats(
      R"({"a":1,"a":2,"b":{"c/d~":[{"x":1,"x":{"y":0,"y":1}}]},"e":{"f":1,"f":2},"e":{"f":3}})");
  ASSERT_TRUE(read) << read.error().display();
  // Places are JSON pointers: inside a name `~` is written `~0` and `/` is written `~1`, so `c/d~`
  // becomes `c~1d~0`, and the 0 after it is the array index.
  EXPECT_EQ(read->value, Json::parse(R"({"a":2,"b":{"c/d~":[{"x":{"y":1}}]},"e":{"f":3}})"));
  // A repeat inside the replaced "e" stays listed, and the replaced values are kept with their places,
  // so a reader can check every value given under a name, not only the last.
  EXPECT_EQ(read->repeated_members,
            (std::set<std::string>{"/a", "/b/c~1d~0/0/x", "/b/c~1d~0/0/x/y", "/e", "/e/f"}));
  // The value kept for "/e" is the first object as it stood when replaced: its own repeat had
  // already turned f from 1 into 2, so it is {"f":2}, while the 1 is listed under "/e/f".
  EXPECT_EQ(read->replaced_values, (std::multimap<std::string, Json>{{"/a", 1},
                                                                     {"/b/c~1d~0/0/x", 1},
                                                                     {"/b/c~1d~0/0/x/y", 0},
                                                                     {"/e", Json{{"f", 2}}},
                                                                     {"/e/f", 1}}));

  // The same name in two sibling objects is no repeat; names are compared within one object.
  auto plain = parse_json_listing_repeats(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->repeated_members.empty());
  // Everything else stays refused.
  for (const char* bad : {"\xEF\xBB\xBF{}", "{} x", "{", "[1,]"}) EXPECT_FALSE(parse_json_listing_repeats(bad)) << bad;
  EXPECT_FALSE(parse_strict_json(R"({"a":1,"a":2})"));
}

}  // namespace
}  // namespace vandrelix::support
