#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/os.h"

namespace plat::os {

Status WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      return Failf(ErrnoKind(err), "write {}: {}", name, std::strerror(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace plat::os
