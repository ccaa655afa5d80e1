#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/os.h"

namespace plat::os {

std::string TempDir() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string dir = env && *env ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<int> CreateTempExclusive(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return FailErrno(err, "open {}", path);
  }
  // The umask may have narrowed the mode; a wider one must never stand.
  if (fchmod(fd, 0600) != 0) {
    const int err = errno;
    close(fd);
    unlink(path.c_str());
    return FailErrno(err, "chmod {}", path);
  }
  return fd;
}

}  // namespace plat::os
