// The one way the process ends: every exit path calls Exit with its status, so each
// can be found and tested. An error that ends the process is reported by Fatal at the edge
// (main, or the top of a thread that must end the process); modules return it.
//
//   plat::Fatal({err});                                  // its text on standard error, status 2
//   plat::Fatal({err, 1, plat::ReportTo::Log});          // its text as a log line, status 1
//   return plat::checkErr(err, "Unable to delete {}", path);
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/log/log.h"

namespace plat {

// Flushes the log and the standard streams and ends the process with status. Other threads
// are not joined and no static destructors run, so a thread in the middle of a request
// cannot trip over torn-down state.
[[noreturn]] void Exit(int status);

// Where the text of an error that ends the process goes.
enum class ReportTo { Stderr, Log };

// An error with the way it ends the process: the exit status and where its text goes.
struct ExitError {
  Error error;
  int status = 2;
  ReportTo to = ReportTo::Stderr;
};

// Writes the error's text (on standard error with a line end, or as one log line) and ends
// the process with its status.
[[noreturn]] void Fatal(const ExitError& e);

// The error report of the host and shell layers: logs "Error: " and the formatted message,
// then a tab and the error's text. Returns the error for the caller to abandon with.
template <class... A>
Status checkErr(const Error& err, fmt::format_string<A...> f, A&&... a) {
  log::Print("Error: " + fmt::format(f, std::forward<A>(a)...));
  log::Print("\t" + err.text);
  return Fail(err);
}

}  // namespace plat
