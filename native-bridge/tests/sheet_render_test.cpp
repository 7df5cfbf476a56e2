/*
 * Checks the conversions between cell values and texts directly, without a workbook file. Values
 * of the different cell kinds go through render, and the exact text is compared; in the other
 * direction, error codes and number texts are parsed, and input that does not fit must give an
 * empty result. The last test switches the numeric locale of the whole process and has to put it
 * back, or tests run after it would see a decimal comma.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "sheet/cell.hpp"

using namespace vandrelix::native::sheet;

// The cases sit where a shortcut would show: 0.1 + 0.2 needs 17 digits to read back as the same
// double, 5e-324 is the smallest positive double, and -9007199254740993 is an integer that a
// double cannot hold, so it must not pass through one.
TEST(CellRendering, NumbersAreShortestRoundTripDigitsInPositionalNotation) {
  struct Case {
    Cell cell;
    std::string text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
      {std::int64_t{-9007199254740993}, "-9007199254740993"},
      {std::int64_t{42}, "42"},
      {Serial{45000.0}, "45000"},
      {Serial{45000.25}, "45000.25"},
      {true, "true"},
      {false, "false"},
      {ErrorKind::GettingData, "ERROR(GettingData)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.cell), c.text);
}

TEST(CellRendering, IsoTextsAreQuotedWithEscapes) {
  EXPECT_EQ(render(DateTimeIso{"2024-01-02T03:04:05"}), R"(DateTimeIso("2024-01-02T03:04:05"))");
  EXPECT_EQ(render(DurationIso{"PT12H30M"}), R"(DurationIso("PT12H30M"))");
  // Quote and backslash escaped; \n \r \t by name; every other control character (C0, DEL and
  // C1) as \u{hex} in lower case without leading zeros; other characters as they are.
  EXPECT_EQ(render(DateTimeIso{std::string("a\"b\\c\n\r\td\x01\x1f\x7f") + "\xc2\x85" + std::string(1, '\0') + "é€"}),
            R"(DateTimeIso("a\"b\\c\n\r\td\u{1}\u{1f}\u{7f}\u{85}\u{0}é€"))");
}

TEST(CellRendering, ErrorCodesMapToTheEightKinds) {
  const std::pair<const char*, const char*> codes[] = {
      {"#DIV/0!", "Div0"}, {"#N/A", "NA"},     {"#NAME?", "Name"},   {"#NULL!", "Null"},
      {"#NUM!", "Num"},    {"#REF!", "Ref"},   {"#VALUE!", "Value"}, {"#GETTING_DATA", "GettingData"}};
  for (auto [code, name] : codes) {
    auto kind = error_from_code(code);
    ASSERT_TRUE(kind) << code;
    EXPECT_EQ(render(*kind), std::string("ERROR(") + name + ")");
  }
  // A code outside the eight gives no kind instead of a substitute.
  EXPECT_FALSE(error_from_code("#SPILL!"));
  EXPECT_FALSE(error_from_byte(0x01));
}

TEST(CellRendering, NumbersReadWithAPointWhateverTheLocale) {
  // A decimal-comma locale must not turn "2.5" into 2, nor "2,5" into a number.
  struct RestoredLocale {
    // The name is copied because a later setlocale call may overwrite the string it returned. The
    // destructor also runs when an ASSERT leaves the test early.
    std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    ~RestoredLocale() { std::setlocale(LC_NUMERIC, saved.c_str()); }
  } restored;
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
      << "the de_DE.UTF-8 locale is missing: scripts/install-deps generates it";
  // Without a decimal comma in force the checks below would prove nothing.
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  EXPECT_EQ(parse_number("2.5"), 2.5);
  EXPECT_EQ(parse_number("-1E-3"), -0.001);
  // A number too large for a double becomes infinity and does not count as a parse failure.
  EXPECT_EQ(parse_number("1e400"), HUGE_VAL);
  EXPECT_FALSE(parse_number("2,5"));
  EXPECT_FALSE(parse_number(""));
  EXPECT_FALSE(parse_number("1x"));
  EXPECT_EQ(render(2.5), "2.5");
}
