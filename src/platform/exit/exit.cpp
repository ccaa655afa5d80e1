#include "platform/exit/exit.h"

#include <cstdio>
#include <unistd.h>

#include "platform/log/log.h"

namespace plat {

void Exit(int status) {
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace plat
