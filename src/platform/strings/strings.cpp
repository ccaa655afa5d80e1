/*
 * Makes text fit for messages and undoes percent-encoding. Quoting walks the text by code point,
 * using the decoder's width to step and to tell a bad byte from a real character, and escapes what
 * the range table rules out. Percent-decoding works on single bytes and does not check that the
 * result is UTF-8.
 */
#include "platform/strings/strings.h"

#include <array>

#include <fmt/format.h>

#include "platform/os/unicode.h"

namespace plat::strings {
namespace {

// Code points that quoting does not print as they are (besides the ASCII controls): other spaces,
// line and paragraph separators, format controls, private use and noncharacters. Unassigned
// code points are not listed and so pass as printable.
struct Range {
  // Both ends belong to the range.
  char32_t lo, hi;
};
constexpr std::array kNotPrintable{
    Range{0x7F, 0x9F},       Range{0xA0, 0xA0},       Range{0xAD, 0xAD},       Range{0x600, 0x605},
    Range{0x61C, 0x61C},     Range{0x6DD, 0x6DD},     Range{0x70F, 0x70F},     Range{0x890, 0x891},
    Range{0x8E2, 0x8E2},     Range{0x1680, 0x1680},   Range{0x180E, 0x180E},   Range{0x2000, 0x200F},
    Range{0x2028, 0x202F},   Range{0x205F, 0x2064},   Range{0x2066, 0x206F},   Range{0x3000, 0x3000},
    Range{0xE000, 0xF8FF},   Range{0xFDD0, 0xFDEF},   Range{0xFEFF, 0xFEFF},   Range{0xFFF9, 0xFFFB},
    Range{0x110BD, 0x110BD}, Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3},
    Range{0x1D173, 0x1D17A}, Range{0xE0001, 0xE0001}, Range{0xE0020, 0xE007F}, Range{0xF0000, 0x10FFFF},
};

bool isPrint(char32_t r) {
  if (r < 0x20) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& g : kNotPrintable)
    if (r >= g.lo && r <= g.hi) return false;
  return true;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const os::Rune rn = os::DecodeRune(s, i);
    const char32_t r = rn.r;
    // Width 1 marks a byte that did not decode; a real U+FFFD takes three bytes in UTF-8 and is
    // copied as it stands.
    if (rn.width == 1 && r == 0xFFFD) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += {'\\', static_cast<char>(r)};
    } else if (isPrint(r)) {
      out.append(s.substr(i, rn.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
    i += rn.width;
  }
  out += '"';
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >= 2 fails
      // it, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop steps past the "%". Decoded bytes are not read again, so
      // "%2541" gives "%41".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace plat::strings
