// The one way the process ends: every exit path calls Exit with its status, so each
// can be found and tested.
//
//   plat::Exit(2);
#pragma once

namespace plat {

// Flushes the log and the standard streams and ends the process with status. Other threads
// are not joined and no static destructors run, so a thread in the middle of a request
// cannot trip over torn-down state.
[[noreturn]] void Exit(int status);

}  // namespace plat
