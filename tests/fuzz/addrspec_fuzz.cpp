// The board service's register address notation ("Sx30_B0_P1_R16"): parseAddrSpec, built on a
// regular expression, against a plain scanner of the same notation written here. Both must
// accept the same texts and give the same seven address fields; a refusal names the text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "ksevm/ksevm.h"

namespace {

// A part's value: "x" and exactly two hex digits, or decimal digits (saturating at the
// int64 maximum), taken modulo 256. Advances pos past it; nullopt when there is none.
std::optional<std::uint8_t> scanValue(std::string_view s, std::size_t& pos) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (pos < s.size() && s[pos] == 'x') {
    if (pos + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[pos + 1]), lo = hex(s[pos + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    pos += 3;
    return std::uint8_t(hi * 16 + lo);
  }
  const std::size_t start = pos;
  unsigned __int128 v = 0;
  const unsigned __int128 cap = INT64_MAX;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + unsigned(s[pos] - '0');
    if (v > cap) v = cap;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return std::uint8_t(v % 256);
}

// The notation by hand: parts S, V, B, P in this order, each optional and followed by "_",
// then R and the end of the text.
std::optional<regop::RegAddr> scanSpec(std::string_view s) {
  static constexpr std::string_view kOrder = "SVBPR";
  regop::RegAddr a;
  std::size_t pos = 0, next = 0;
  bool book = false;
  for (;;) {
    if (pos >= s.size()) return std::nullopt;
    const std::size_t k = kOrder.find(s[pos], next);
    if (k == std::string_view::npos) return std::nullopt;
    ++pos;
    auto v = scanValue(s, pos);
    if (!v) return std::nullopt;
    switch (kOrder[k]) {
      case 'S': a.Saddr = *v; break;
      case 'V': a.VRM = true, a.VirtualRegMap = *v; break;
      case 'B': a.Model = regop::RegModelBooked, a.Book = *v, book = true; break;
      case 'P':
        if (!book) a.Model = regop::RegModelPaged;
        a.Page = *v;
        break;
      case 'R':
        a.Offset = *v;
        if (pos != s.size()) return std::nullopt;
        return a;
    }
    if (pos >= s.size() || s[pos] != '_') return std::nullopt;
    ++pos;
    next = k + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  const auto got = ksevm::parseAddrSpec(spec);
  const auto want = scanSpec(spec);
  if (!want) {
    FUZZ_CHECK(!got, "{} is accepted as {}", fuzz::Quote(spec), got->String());
    FUZZ_CHECK(got.error().text == "Bad reg format " + std::string(spec), "{} is refused with {}",
               fuzz::Quote(spec), fuzz::Quote(got.error().text));
    return 0;
  }
  FUZZ_CHECK(got, "{} is refused: {}", fuzz::Quote(spec), got.error().text);
  FUZZ_CHECK(*got == *want, "{} reads as {} (model {}), not {} (model {})", fuzz::Quote(spec), got->String(),
             got->Model, want->String(), want->Model);
  return 0;
}
