#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/os/os.h"

extern char** environ;

namespace plat::os {

namespace {

// The short names of the Linux signals, so a wait's outcome reads "signal: killed".
std::string signalName(int sig) {
  static constexpr const char* kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

std::string describeStatus(int status) {
  std::string res;
  if (WIFEXITED(status)) {
    res = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) res += " (core dumped)";
  }
  return res;
}

Error processDone() { return Error{"os: process already finished"}; }

}  // namespace

// A child that is never waited for stays a zombie until this process ends.
Process::~Process() = default;

std::expected<std::string, Error> Process::Wait() {
  // Wait without reaping, so that Kill (under mu_) can never signal a reused process id.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return Fail(processDone());
    }
    const int err = errno;
    return Failf(ErrnoKind(err), "waitid: {}", std::strerror(err));
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return Fail(processDone());
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int err = errno;
    return Failf(ErrnoKind(err), "wait: {}", std::strerror(err));
  }
  done_ = true;
  return describeStatus(status);
}

Status Process::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return Fail(processDone());
  if (pid_ <= 0) return Failf("os: process not started");  // kill(0) would hit our own group
  if (kill(pid_, SIGKILL) != 0) {
    if (errno == ESRCH) return Fail(processDone());
    const int err = errno;
    return Failf(ErrnoKind(err), "kill: {}", std::strerror(err));
  }
  return {};
}

std::expected<std::unique_ptr<Process>, Error> StartProcess(const std::string& program,
                                                            const std::vector<std::string>& args, bool nullStdio) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (nullStdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The child gets standard input, output and error only: a shell that held our listening
  // socket would keep the port busy after this process ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // The child starts with no blocked signals and the default SIGPIPE, whatever our threads set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Failf(ErrnoKind(rc), "fork/exec {}: {}", program, std::strerror(rc));
  auto p = std::make_unique<Process>();
  p->pid_ = pid;
  return p;
}

}  // namespace plat::os
