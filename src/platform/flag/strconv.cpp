// Number and truth-value conversions, with the texts of their errors, so option values and their
// errors read as users of such tools expect.

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/flag/flag.h"
#include "platform/strings/strings.h"

namespace plat::flag {

namespace {

Error syntaxError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.{}: parsing {}: invalid syntax", fn, strings::QuoteText(s));
}
Error rangeError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.{}: parsing {}: value out of range", fn, strings::QuoteText(s));
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// An unsigned 64-bit integer with its base taken from the prefix (0x hexadecimal, a leading 0 octal, else
// decimal); errors name fn and whole, the text as given.
Result<std::uint64_t> parseUnsigned(std::string_view s, std::string_view fn, std::string_view whole,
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

}  // namespace

Result<std::int64_t> ParseInt(std::string_view s) {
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

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(syntaxError("ParseBool", s));
}

}  // namespace plat::flag
