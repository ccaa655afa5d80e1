// Number and truth-value conversions and quoting, with the texts of their errors, so option values and their
// errors read as users of such tools expect.

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/flag/flag.h"
#include "platform/os/unicode.h"

namespace plat::flag {

namespace {

Error syntaxError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.{}: parsing {}: invalid syntax", fn, QuoteText(s));
}
Error rangeError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.{}: parsing {}: value out of range", fn, QuoteText(s));
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// An unsigned 64-bit integer with its base taken from the prefix (0x hexadecimal, a leading 0 octal, else
// decimal); errors name fn and whole, the text as given.
std::expected<std::uint64_t, Error> parseUnsigned(std::string_view s, std::string_view fn, std::string_view whole,
                                                  bool& overflow) {
  overflow = false;
  if (s.empty()) return Fail(syntaxError(fn, whole));
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return Fail(syntaxError(fn, whole));
    }
    if (d >= base) return Fail(syntaxError(fn, whole));
    if (n >= cutoff) {
      overflow = true;
      return Fail(rangeError(fn, whole));
    }
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n) {
      overflow = true;
      return Fail(rangeError(fn, whole));
    }
    n = n1;
  }
  return n;
}

// Code points that quoting does not print as they are (besides the ASCII controls): other spaces,
// line and paragraph separators, format controls, private use and noncharacters. Unassigned
// code points are not listed and so pass as printable.
struct Range {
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

std::expected<std::int64_t, Error> ParseInt(std::string_view s) {
  constexpr std::string_view fn = "ParseInt";
  if (s.empty()) return Fail(syntaxError(fn, s));
  const std::string_view whole = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  bool overflow = false;
  auto un = parseUnsigned(s, fn, whole, overflow);
  if (!un && !overflow) return Fail(un.error());
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (overflow || (!neg && *un >= cutoff) || (neg && *un > cutoff)) return Fail(rangeError(fn, whole));
  if (neg) return static_cast<std::int64_t>(0 - *un);  // wraps to INT64_MIN for 2^63
  return static_cast<std::int64_t>(*un);
}

std::expected<bool, Error> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(syntaxError("ParseBool", s));
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const os::Rune rn = os::DecodeRune(s, i);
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

}  // namespace plat::flag
