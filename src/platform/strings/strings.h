// Small text helpers shared by the platform's modules: quoting for messages, hexadecimal
// digits and percent-decoding.
//
//   plat::strings::QuoteText("a\tb");              // "\"a\\tb\""
//   plat::strings::HexDigit('f');                  // 15
//   plat::strings::PercentDecode("a%20b+c", true); // "a b c"
#pragma once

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

}  // namespace plat::strings
