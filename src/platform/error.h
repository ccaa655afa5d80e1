// Errors are values: an Error carries a formatted text.
//
//   std::expected<int, plat::Error> Parse(std::string_view s);
//   if (auto n = Parse(s); !n) log::Printf("bad: {}", n.error());
//   return plat::Errorf("Bad reg format {}", spec);
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace plat {

struct Error {
  std::string text;

  const std::string& Text() const { return text; }
  bool operator==(const Error&) const = default;
};

// Builds an Error from a fmt format string.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error{fmt::format(f, std::forward<A>(a)...)};
}

// The end-of-data condition of reads and listings ("EOF").
inline Error EOFError() { return Error{"EOF"}; }
inline bool IsEOF(const Error& e) { return e.text == "EOF"; }

// A result that is either nothing or an Error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... A>
std::unexpected<Error> Failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<Error>(Errorf(f, std::forward<A>(a)...));
}

}  // namespace plat

template <>
struct fmt::formatter<plat::Error> : fmt::formatter<std::string_view> {
  auto format(const plat::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
