#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/os/os.h"
#include "platform/os/unicode.h"

namespace plat::os {

#ifdef _WIN32
Result<std::string> ExecutablePath() { return ModuleFileName(GetModuleFileNameW); }
#else
Result<std::string> ExecutablePath() {
  // The link's length is not known up front: grow until the target fits.
  for (std::size_t size = 256;; size *= 2) {
    std::string buf(size, '\0');
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      const int err = errno;
      return FailErrno(err, "readlink /proc/self/exe");
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  }
}
#endif

}  // namespace plat::os
