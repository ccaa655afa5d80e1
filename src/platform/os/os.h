// The system under the program: the executable's path, lexical path cleaning, the temporary
// folder, exclusively created temporary files, whole writes to a descriptor, child processes
// and a pseudo-random generator.
//
//   auto exe = plat::os::ExecutablePath();              // "/opt/ksc/kscbend"
//   auto f = plat::os::CreateTempExclusive(plat::os::TempDir() + "/KSC_NW123456789");
//   auto p = plat::os::StartProcess("/usr/bin/nw", {"/tmp/KSC_NW123456789"});
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/error.h"

namespace plat::os {

// The system's text for errno err ("No such file or directory"; with Lower its first letter in
// lower case, as the file server words its errors). Safe from any thread.
enum class ErrnoCase { System, Lower };
std::string ErrnoText(int err, ErrnoCase c = ErrnoCase::System);

// The errno error: "<what>: <ErrnoText(err)>" of err's kind (ErrnoKind), what being f formatted
// with a. FailErrno(ENOENT, "open {}", p) fails with "open /x: No such file or directory".
template <class... A>
Error ErrnoErrorf(ErrnoCase c, int err, fmt::format_string<A...> f, A&&... a) {
  return ErrnoError(err, fmt::format("{}: {}", fmt::format(f, std::forward<A>(a)...), ErrnoText(err, c)));
}
template <class... A>
Error ErrnoErrorf(int err, fmt::format_string<A...> f, A&&... a) {
  return ErrnoErrorf(ErrnoCase::System, err, f, std::forward<A>(a)...);
}
template <class... A>
[[nodiscard]] std::unexpected<Error> FailErrno(ErrnoCase c, int err, fmt::format_string<A...> f, A&&... a) {
  return Fail(ErrnoErrorf(c, err, f, std::forward<A>(a)...));
}
template <class... A>
[[nodiscard]] std::unexpected<Error> FailErrno(int err, fmt::format_string<A...> f, A&&... a) {
  return Fail(ErrnoErrorf(ErrnoCase::System, err, f, std::forward<A>(a)...));
}

// The running executable's full path (Linux: /proc/self/exe; Windows: GetModuleFileNameW).
Result<std::string> ExecutablePath();

// Lexical cleaning of a "/"-separated path: repeated separators collapse, "." elements go,
// ".." cancels the element before it (and is dropped at the root), no trailing separator
// except for the root; the empty path cleans to ".". "a//b/../c/" gives "a/c".
std::string CleanPath(std::string_view path);

// The same for a Windows path: "/" becomes "\", and the volume name (a drive letter with
// its colon, or the two leading components of a share "\\host\share") is kept.
// "C:/Tools/./x/../app.exe" gives "C:\Tools\app.exe".
std::string CleanWindowsPath(std::string_view path);

// Length of the volume name at the start of a Windows path ("C:" 2, "\\host\share" 11).
std::size_t WindowsVolumeNameLen(std::string_view path);

// The system's temporary folder, without a trailing separator ($TMPDIR, else "/tmp").
std::string TempDir();

// Creates path exclusively (it must not exist) with owner-only access (0600).
// Returns the open descriptor, or an Error naming the path.
Result<int> CreateTempExclusive(const std::string& path);

// Writes all of bytes to the descriptor fd, writing on after a partial or interrupted write.
// Returns nothing, or the Error "write <name>: <reason>" of the failed write's errno (EIO for
// one that wrote nothing) and of its kind.
Status WriteAll(int fd, std::string_view bytes, std::string_view name);

// How a child process ended: by exiting with code, or by signal.
struct ExitStatus {
  int code = 0;    // -1 when a signal ended it
  int signal = 0;  // 0 when it exited
  bool coreDumped = false;

  // Whether it exited with code 0.
  bool Success() const { return signal == 0 && code == 0; }
  // The outcome as the log words it: "exit status 3", "signal: killed",
  // "signal: segmentation fault (core dumped)".
  std::string Text() const;
};

// A started child process.
class Process {
 public:
  ~Process();
  int Pid() const { return pid_; }
  // Waits for the end; returns how the process ended, or an Error when the wait itself fails.
  Result<ExitStatus> Wait();
  // Forcible termination; an Error when the process has already ended and been waited for,
  // or the signal cannot be sent.
  Status Kill();

 private:
  friend Result<std::unique_ptr<Process>> StartProcess(
      const std::string&, const std::vector<std::string>&, bool);
  int pid_ = 0;
  std::mutex mu_;
  bool done_ = false;
};

// Starts program with args (not through a shell). With nullStdio the child's standard
// input, output and error are the null device. Returns the process or the start's Error.
Result<std::unique_ptr<Process>> StartProcess(
    const std::string& program, const std::vector<std::string>& args, bool nullStdio = true);

// Raises the soft limit of open descriptors to the hard limit, so that many connections
// cannot use up the descriptors new callers and devices need. Children started afterwards get
// the limit back as it was. Called once at start-up, before any other thread.
void RaiseOpenFileLimit();

// A pseudo-random generator with a lock of its own.
class Random {
 public:
  void Seed(std::int64_t seed);
  std::int64_t Int63();           // a non-negative 63-bit value
  std::int64_t Intn(std::int64_t n);  // 0 <= value < n

 private:
  std::mutex mu_;
  std::mt19937_64 gen_{1};
};

}  // namespace plat::os
