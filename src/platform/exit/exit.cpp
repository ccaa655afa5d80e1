/*
 * Reports a fatal error where asked, then flushes the log and both standard streams by hand,
 * because _exit skips stdio buffers.
 */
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

void Fatal(const ExitError& e) {
  if (e.to == ReportTo::Log)
    log::Print(e.error.text);
  else
    std::fprintf(stderr, "%s\n", e.error.text.c_str());
  Exit(e.status);
}

}  // namespace plat
