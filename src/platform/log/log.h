// The process-wide log. Each line reads "YYYY/MM/DD HH:MM:SS message" in local time,
// a line end is added when the message lacks one, and lines are written whole under a lock.
// The log goes to standard error until it is switched, once, to a file.
//
//   plat::log::Printf("Debug={}", cfg.Debug);
//   plat::log::SwitchToFile(folder + "logfile.txt");
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace plat::log {

// Writes one line (the prefix and, when missing, a line end are added).
void Print(std::string_view message);

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... a) {
  Print(fmt::format(f, std::forward<A>(a)...));
}

// A caller's text as a log line may hold it: at most max bytes of it, then
// "... (N more bytes)", so no request can fill the disk through the log.
inline constexpr std::size_t ClipBytes = 64 * 1024;
std::string Clip(std::string_view text, std::size_t max = ClipBytes);

// Creates (or empties) the file at path and sends every later line there, each appended at
// the file's current end (another process may empty it meanwhile). Only the first
// call switches; later calls do nothing. When the file cannot be created the log is
// switched all the same and later lines are discarded. Returns whether the file was created.
bool SwitchToFile(const std::string& path);

// Flushes the destination (used before the process ends).
void Flush();

// End of public API.  For tests: every whole line (with its prefix and line end) also goes
// to the observer while one is set; pass an empty function to remove it.
void SetObserverForTest(std::function<void(std::string_view line)> observer);

}  // namespace plat::log
