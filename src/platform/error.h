// Errors are values: an Error carries a kind, for code to decide by, and a formatted text,
// for people to read. Code never looks at the text. A fallible call returns a Result (a value
// or an Error) or a Status (nothing or an Error); both are must-use at the type, and the build
// makes a dropped one an error. Where a failure is deliberately of no consequence, the caller
// says so with a (void) cast and why.
//
//   plat::Result<int> Parse(std::string_view s);
//   if (auto n = Parse(s); !n) log::Printf("bad: {}", n.error());
//   return plat::Failf(plat::ErrorKind::Invalid, "Bad reg format {}", spec);
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace plat {

// What went wrong, as far as a caller may act on it.
enum class ErrorKind {
  Other,
  NotFound,     // no such file, entry or name
  Permission,   // refused by access rights
  EndOfFile,    // the end of the data of a read or listing
  Invalid,      // a malformed or unacceptable argument
  Unavailable,  // busy, refused or timed out: may work later
};

// Marked at the type, as every function returning one hands over a failure.
struct [[nodiscard]] Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;

  // Equal when both the kind and the text are.
  bool operator==(const Error&) const = default;
};

// Builds an Error from a fmt format string, of kind Other or of the kind given.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error{fmt::format(f, std::forward<A>(a)...)};
}
template <class... A>
Error Errorf(ErrorKind kind, fmt::format_string<A...> f, A&&... a) {
  return Error{fmt::format(f, std::forward<A>(a)...), kind};
}

// The kind of an errno value: ENOENT gives NotFound, EACCES Permission, EAGAIN Unavailable.
constexpr ErrorKind ErrnoKind(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::Permission;
    case EINVAL:
    case ENAMETOOLONG:
      return ErrorKind::Invalid;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EBUSY:
    case EINTR:
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return ErrorKind::Unavailable;
    default:
      return ErrorKind::Other;
  }
}

// An Error of the kind of errno value err, with the text given (which names the errno itself).
inline Error ErrnoError(int err, std::string text) { return Error{std::move(text), ErrnoKind(err)}; }

// The end-of-data condition of reads and listings ("EOF").
inline Error EOFError() { return Error{"EOF", ErrorKind::EndOfFile}; }
inline bool IsEOF(const Error& e) { return e.kind == ErrorKind::EndOfFile; }

// The result of a fallible call: a T or an error E (an Error unless the call ends the process,
// plat::ExitError, or speaks another layer's language). A class rather than an alias of
// std::expected<T, E>, so that the type itself carries [[nodiscard]]; it converts from
// std::expected, std::unexpected and T, so a Result is returned like the std::expected it is.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result() = default;
  Result(const std::expected<T, E>& e) : std::expected<T, E>(e) {}
  Result(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}
};

// A result that is either nothing or an Error.
using Status = Result<void>;

// The failure to return from a call whose result is a Result or Status; dropping one is a
// forgotten return.
[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... A>
[[nodiscard]] std::unexpected<Error> Failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<Error>(Errorf(f, std::forward<A>(a)...));
}
template <class... A>
[[nodiscard]] std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<Error>(Errorf(kind, f, std::forward<A>(a)...));
}

}  // namespace plat

template <>
struct fmt::formatter<plat::Error> : fmt::formatter<std::string_view> {
  auto format(const plat::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
