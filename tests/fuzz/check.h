// The fuzz targets' assertion. A failed check prints what broke and aborts, which libFuzzer
// reports as a crash and saves the input that caused it.
//
//   FUZZ_CHECK(back == text, "compact form reads back as {}", back);
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#define FUZZ_CHECK(cond, ...) \
  do {                        \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, fmt::format(__VA_ARGS__)); \
  } while (0)

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* cond, const std::string& why) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, cond, why.c_str());
  std::abort();
}

// Quotes bytes for a failure message, so control characters and bad UTF-8 stay readable.
inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += fmt::format("\\{}", char(c));
    else if (c >= 0x20 && c < 0x7f) out += char(c);
    else out += fmt::format("\\x{:02x}", c);
  }
  return out + "\"";
}

}  // namespace fuzz
