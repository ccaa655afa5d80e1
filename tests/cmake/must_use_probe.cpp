// What the build makes of a dropped result. Each DROP_<case> drops one must-use result; without
// any, every result is ignored on purpose with (void) and the file compiles. must_use_test.cmake
// compiles it with the project's own flags, once per case, and wants each case to fail.
#include <cstdint>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/exit/exit.h"
#include "regfile/cfg/cfg.h"
#include "regfile/regop/regop.h"

namespace {

plat::Result<int> parse(const std::string& s) { return static_cast<int>(s.size()); }
plat::Status save() { return {}; }
plat::Result<void, plat::ExitError> startUp() { return {}; }
cfg::ParseResult compile() { return {}; }

// The forgotten return: the failure is built and dropped, the caller sees success.
plat::Status check(bool bad) {
  if (bad) {
#if defined(DROP_FAIL)
    plat::Fail(plat::Error{"bad"});
#else
    return plat::Fail(plat::Error{"bad"});
#endif
  }
  return {};
}

}  // namespace

int main() {
#if defined(DROP_RESULT)
  parse("7");
#else
  (void)parse("7");
#endif
#if defined(DROP_STATUS)
  save();
#else
  (void)save();
#endif
#if defined(DROP_EXIT)
  startUp();
#else
  (void)startUp();
#endif
#if defined(DROP_PARSE)
  compile();
#else
  (void)compile();
#endif
  regop::RegDevice* dev = nullptr;
  std::uint8_t buf[1];
  if (dev) {
#if defined(DROP_XFER)
    dev->Read(regop::RegAddr{}, buf);  // through the interface, as the engine calls it
#else
    (void)dev->Read(regop::RegAddr{}, buf);
#endif
  }
  return check(false) ? 0 : 1;
}
