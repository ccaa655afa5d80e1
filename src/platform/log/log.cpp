#include "platform/log/log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace plat::log {
namespace {

std::mutex mu;
int out = STDERR_FILENO;  // -1 once switched to a file that could not be created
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

// Whether line fits under the file-size limit (a quota, ulimit -f) at the end of the file at fd:
// a line that does not is dropped whole rather than cut, and the next one may fit.
bool Fits(int fd, std::size_t n) {
  rlimit lim{};
  if (getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return true;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  return static_cast<rlim_t>(st.st_size) + n <= lim.rlim_cur;
}

// Writes the line with as many writes as it takes; a failed one (a full disk, the size limit)
// drops the rest of it.
void WriteLine(int fd, std::string_view line) {
  if (!Fits(fd, line.size())) return;
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Print(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  if (out >= 0) WriteLine(out, line);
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
  out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666);
  return out >= 0;
}

// Every line is written through to the system as it is logged.
void Flush() {}

void SetObserverForTest(std::function<void(std::string_view)> o) {
  std::lock_guard<std::mutex> lock(mu);
  observer = std::move(o);
}

}  // namespace plat::log
