#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/os.h"

namespace plat::os {

std::string ErrnoText(int err, ErrnoCase c) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
  if (c == ErrnoCase::Lower && !text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Status WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FailErrno(n < 0 ? errno : EIO, "write {}", name);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace plat::os
