#include "platform/strings/strings.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace strings = plat::strings;

TEST(QuoteText, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"\xc3\x84rger\xe2\x84\xa2", "\"\xc3\x84rger\xe2\x84\xa2\""},  // printable: kept
      {"\xff" "a\xc3", R"("\xffa\xc3")"},                             // bad bytes
      {"\xc2\xa0", R"("\u00a0")"},                                    // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                                // zero-width space
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(strings::QuoteText(c.in), c.want);
  }
}

TEST(HexDigit, EveryChar) {
  // Goes through all byte values, including those that are negative where char is signed.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    SCOPED_TRACE(i);
    int want = -1;
    if (c >= '0' && c <= '9') want = i - '0';
    if (c >= 'a' && c <= 'f') want = i - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = i - 'A' + 10;
    EXPECT_EQ(strings::HexDigit(c), want);
  }
}

// Form texts read "+" as a blank, paths keep it; a bad escape fails either way.
TEST(PercentDecode, Table) {
  struct {
    std::string in;
    // No value means the decoding failed, which keeps "%" apart from the empty text that decodes
    // to itself.
    std::optional<std::string> form, path;
  } cases[] = {
      {"a%23b", "a#b", "a#b"},
      {"a+b", "a b", "a+b"},
      {"%41%4a%4A", "AJJ", "AJJ"},
      {"/a%20b+c%2f", "/a b c/", "/a b+c/"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%ff", "\xff", "\xff"},
      {"", "", ""},
      {"%", std::nullopt, std::nullopt},
      {"%2", std::nullopt, std::nullopt},
      {"a%4", std::nullopt, std::nullopt},
      {"%g1", std::nullopt, std::nullopt},
      {"%1g", std::nullopt, std::nullopt},
      {"/a%g0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strings::PercentDecode(c.in, true), c.form);
    EXPECT_EQ(strings::PercentDecode(c.in, false), c.path);
  }
}

TEST(DecodeRune, Table) {
  const struct {
    std::string in;
    char32_t r;
    std::size_t width;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\x84", 0xC4, 2},
      {"\xe2\x84\xa2", 0x2122, 3},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xff", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},              // a lone continuation byte
      {"\xc0\x80", 0xFFFD, 1},          // overlong
      {"\xe0\x80\x80", 0xFFFD, 1},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // a surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xe2\x84", 0xFFFD, 1},          // cut short
      {"\xe2\x28\xa1", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const auto got = strings::DecodeRune(c.in, 0);
    EXPECT_EQ(got.r, c.r);
    EXPECT_EQ(got.width, c.width);
  }
}

TEST(AppendRune, RoundTripsEveryWidth) {
  for (char32_t r : {U'a', U'\u00c4', U'\u2122', U'\U0001F600', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    std::string s;
    strings::AppendRune(s, r);
    const auto got = strings::DecodeRune(s, 0);
    EXPECT_EQ(got.r, r);
    EXPECT_EQ(got.width, s.size());
  }
}

TEST(ASCIICase, Table) {
  const struct {
    std::string a, b, lower;  // lower: a in lower case
    bool fold;                // a and b equal but for ASCII case
  } cases[] = {
      {"", "", "", true},
      {"Content-Length", "content-length", "content-length", true},
      {"HTTP", "http", "http", true},
      {"@[`{", "@[`{", "@[`{", true},            // the bytes around A-Z stay
      {"@", "`", "@", false},
      {"[", "{", "[", false},
      {"Ã", "Ã¤", "Ã", false},  // not ASCII: kept, not folded
      {"abc", "abcd", "abc", false},
      {"a", "b", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(strings::ToLowerASCII(c.a), c.lower);
    EXPECT_EQ(strings::EqualFoldASCII(c.a, c.b), c.fold);
    EXPECT_EQ(strings::EqualFoldASCII(c.b, c.a), c.fold);
  }
}

TEST(TrimSpace, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"a", "a"},
      {" \ta b\r\n", "a b"},
      {"\va\f", "\va\f"},  // only space, tab, CR and LF
      {std::string("\0a", 2), std::string("\0a", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(strings::TrimSpace(c.in), c.want);
  }
}

}  // namespace
