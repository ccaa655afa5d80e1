#include "platform/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace plat::log {
namespace {

std::mutex mu;
std::FILE* out = stderr;  // nullptr once switched to a file that could not be created
bool switched = false;
std::function<void(std::string_view)> observer;

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void Print(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  if (out) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  if (observer) observer(line);
}

std::string Clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return fmt::format("{}... ({} more bytes)", text.substr(0, max), text.size() - max);
}

bool SwitchToFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  if (switched) return false;
  switched = true;
  // Appending: a later start empties the file while this process still writes to it, and each
  // line must then go to the new end, not to the old offset behind a hole of NUL bytes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666);
  out = fd < 0 ? nullptr : ::fdopen(fd, "a");
  if (fd >= 0 && !out) ::close(fd);
  return out != nullptr;
}

void Flush() {
  std::lock_guard<std::mutex> lock(mu);
  if (out) std::fflush(out);
}

void SetObserverForTest(std::function<void(std::string_view)> o) {
  std::lock_guard<std::mutex> lock(mu);
  observer = std::move(o);
}

}  // namespace plat::log
