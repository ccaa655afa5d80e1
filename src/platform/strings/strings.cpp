#include "platform/strings/strings.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace plat::strings {
namespace {

// Not std::tolower: that one follows the process's locale.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
    const Rune rn = DecodeRune(s, i);
    const char32_t r = rn.r;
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

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Rune DecodeRune(std::string_view s, std::size_t i) {
  constexpr Rune bad{0xFFFD, 1};
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // the accepted range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return bad;
  }
  if (i + width > s.size() || b(1) < lo || b(1) > hi) return bad;
  char32_t r = c & (0xFF >> (width + 1));
  for (std::size_t k = 1; k < width; ++k) {
    if ((b(k) & 0xC0) != 0x80) return bad;
    r = (r << 6) | (b(k) & 0x3F);
  }
  return {r, width};
}

void AppendRune(std::string& out, char32_t r) {
  const auto cont = [](char32_t bits) { return static_cast<char>(0x80 | (bits & 0x3F)); };
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += {static_cast<char>(0xC0 | (r >> 6)), cont(r)};
  } else if (r < 0x10000) {
    out += {static_cast<char>(0xE0 | (r >> 12)), cont(r >> 6), cont(r)};
  } else {
    out += {static_cast<char>(0xF0 | (r >> 18)), cont(r >> 12), cont(r >> 6), cont(r)};
  }
}

}  // namespace plat::strings
