// Small text helpers shared by the platform's modules: quoting for messages, hexadecimal
// digits, percent-decoding, ASCII case and blanks, UTF-8 code points.
//
//   plat::strings::QuoteText("a\tb");              // "\"a\\tb\""
//   plat::strings::HexDigit('f');                  // 15
//   plat::strings::PercentDecode("a%20b+c", true); // "a b c"
//   plat::strings::ToLowerASCII("Text/HTML");      // "text/html"
//   auto [r, width] = plat::strings::DecodeRune("Ärger", 0);  // U+00C4, 2
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plat::strings {

// s in double quotes with backslash escapes: "a\tb" gives "\"a\\tb\"". Printable code points
// stay as they are; bad UTF-8 bytes become \xhh.
std::string QuoteText(std::string_view s);

// The value of a hexadecimal digit of either case: 'b' gives 11. Returns -1 for any other char.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s, reading "+" as a blank when plusIsSpace (form and query texts) and
// keeping it otherwise (paths). Returns the text, or nullopt on a bad escape ("%zz", "%4").
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

// s with the ASCII letters A-Z in lower case; every other byte stays.
std::string ToLowerASCII(std::string_view s);
// Whether a and b are equal but for the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Trims spaces, tabs, CR and LF at both ends.
std::string_view TrimSpace(std::string_view s);

// The UTF-8 code point at s[i] and its width in bytes; a bad byte (or an overlong form, a
// surrogate, a value past U+10FFFF) reads as U+FFFD of width 1.
struct Rune {
  char32_t r;
  std::size_t width;
};
Rune DecodeRune(std::string_view s, std::size_t i);

// Appends r in UTF-8.
void AppendRune(std::string& out, char32_t r);

}  // namespace plat::strings
