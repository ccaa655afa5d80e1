/*
 * Tables for the integer and boolean converters of the flag module: the spellings they accept, the
 * limits of 64 bits and the text of each failure. Both report a failure as the function's name,
 * the quoted input and a reason.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/flag/flag.h"
#include "platform/strings/strings.h"

namespace {

namespace flag = plat::flag;

// The prefix picks the base and a sign may stand before it: 017 is 1*8+7 = 15, -0x10 is -16, and
// 08 fails because 8 is no octal digit.
TEST(ParseInt, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The lowest value has a magnitude one above the highest, so 9223372036854775808 parses only
  // with a minus sign.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string in;
    // Not compared in rows that expect an error.
    std::int64_t want;
    std::string err;  // the failure's last words; empty: success
  } cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+5", 5, ""},
      {"3262", 3262, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"-0x10", -16, ""},
      {"017", 15, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"08", 0, "invalid syntax"},
      {"0b2", 0, "invalid syntax"},
      // Only decimal, 0x and a leading 0: no binary, no 0o octal, no digit separators.
      {"0b101", 0, "invalid syntax"},
      {"-0B1", 0, "invalid syntax"},
      {"0o17", 0, "invalid syntax"},
      {"+0O7", 0, "invalid syntax"},
      {"1_000", 0, "invalid syntax"},
      {"3_262", 0, "invalid syntax"},
      {"0x_1F", 0, "invalid syntax"},
      {"0_17", 0, "invalid syntax"},
      {"1e3", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"--1", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
      {"0xFFFFFFFFFFFFFFFFF", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = flag::ParseInt(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // The input is quoted by the same helper for every row, so empty and blank inputs stay
      // visible in the text.
      EXPECT_EQ(got.error().text, "strconv.ParseInt: parsing " + plat::strings::QuoteText(c.in) + ": " + c.err);
    }
  }
}

// Six spellings for each value and no free mixing of case: True passes, tRUE does not.
TEST(ParseBool, Table) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    // Comparing the result with a plain bool holds only if it carries a value, so an error fails
    // here too.
    EXPECT_EQ(flag::ParseBool(t), true);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(flag::ParseBool(f), false);
  }
  for (const char* bad : {"", "maybe", "yes", "tRUE", " true"}) {
    SCOPED_TRACE(bad);
    auto got = flag::ParseBool(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "strconv.ParseBool: parsing " + plat::strings::QuoteText(bad) + ": invalid syntax");
  }
}

}  // namespace
