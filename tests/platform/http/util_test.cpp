/*
 * Checks the HTTP helpers for dates, path escaping and last path elements against literal texts.
 * Parsing helpers report bad input as an empty optional, so a refused text and a wrong value are
 * told apart by the same comparison.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/internal.h"

namespace {

namespace internal = plat::http::internal;
using plat::http::Time;

TEST(HTTPDate, FormatsInGMT) {
  // Parts of a second are dropped, not rounded: 999 ms past 23:00:00 still prints 23:00:00.
  EXPECT_EQ(internal::FormatHTTPDate(Time(std::chrono::seconds(27126000)) + std::chrono::milliseconds(999)),
            "Tue, 10 Nov 1970 23:00:00 GMT");
  // One second before March 2024, so the leap day has to be counted.
  EXPECT_EQ(internal::FormatHTTPDate(Time(std::chrono::seconds(1709251199))), "Thu, 29 Feb 2024 23:59:59 GMT");
}

// A one-digit hour passes, while a one-digit day fails in the comma form. A date as late as the
// year 9999 yields Time::max() and not a failure.
TEST(HTTPDate, ParsesTheThreeForms) {
  const std::optional<Time> t = Time(std::chrono::seconds(784111777));  // 1994-11-06 08:49:37 UTC
  struct Case {
    std::string text;
    std::optional<Time> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun Nov 6 08:49:37 1994", t},
      {"Sun, 06 Nov 1994 8:49:37 GMT", t},
      {"Thu, 01 Jan 1970 00:00:00 GMT", Time{}},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", Time::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::ParseHTTPDate(c.text), c.want);
  }
}

TEST(PathEscaping, RoundTripsAndKeepsPathCharacters) {
  struct Case {
    std::string decoded, encoded;
  } cases[] = {
      {"/a b/c", "/a%20b/c"},
      {"/q?#%", "/q%3F%23%25"},
      {"/keep-_.~$&+,/:;=@", "/keep-_.~$&+,/:;=@"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"a:b/c", "./a:b/c"},  // would read as a scheme
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoded);
    EXPECT_EQ(internal::EscapePath(c.decoded), c.encoded);
  }
  // A plus sign stays a plus sign in a path, and hex digits may be lower case.
  EXPECT_EQ(internal::UnescapePath("/a%20b+c%2f"), "/a b+c/");
  // An escape that is cut short or has a non-hex digit fails the whole text.
  for (std::string bad : {"%", "%4", "%zz", "/a%g0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(internal::UnescapePath(bad), std::nullopt);
  }
}

// Trailing slashes are ignored, so "/a/b/" gives "b"; an empty path gives ".".
TEST(BasePath, LastElement) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"/a/b", "b"}, {"/a/b/", "b"}, {"b", "b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::BasePath(c.in), c.want);
  }
}

}  // namespace
