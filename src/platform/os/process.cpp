#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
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

ExitStatus exitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.code = -1;
    s.signal = WTERMSIG(status);
    s.coreDumped = WCOREDUMP(status);
  }
  return s;
}

Error processDone() { return Error{"os: process already finished"}; }

}  // namespace

std::string ExitStatus::Text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  return "signal: " + signalName(signal) + (coreDumped ? " (core dumped)" : "");
}

// A child that is never waited for stays a zombie until this process ends.
Process::~Process() = default;

Result<ExitStatus> Process::Wait() {
  // Wait without reaping, so that Kill (under mu_) can never signal a reused process id.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return Fail(processDone());
    }
    const int err = errno;
    return FailErrno(err, "waitid");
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
    return FailErrno(err, "wait");
  }
  done_ = true;
  return exitStatus(status);
}

Status Process::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return Fail(processDone());
  if (pid_ <= 0) return Failf("os: process not started");  // kill(0) would hit our own group
  if (kill(pid_, SIGKILL) != 0) {
    if (errno == ESRCH) return Fail(processDone());
    const int err = errno;
    return FailErrno(err, "kill");
  }
  return {};
}

namespace {

// The open-file limit as it was before RaiseOpenFileLimit, for children.
std::atomic<bool> limitRaised{false};
rlimit originalLimit{};

}  // namespace

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  const rlimit before = lim;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  originalLimit = before;
  limitRaised.store(true, std::memory_order_release);
}

namespace {

// The child between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void execChild(const char* program, char* const* argv, bool nullStdio, const rlimit* limit,
                            int errFd) {
  if (nullStdio) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
      if (null > 2) close(null);
    }
  }
  if (limit) setrlimit(RLIMIT_NOFILE, limit);
  // Standard input, output and error only: a shell that held our listening socket would keep
  // the port busy after this process ends. errFd closes itself at exec.
  if (errFd > 3) close_range(3, static_cast<unsigned>(errFd) - 1, 0);
  close_range(static_cast<unsigned>(errFd) + 1, ~0u, 0);
  // No handler of ours may run in the child; it starts with the default SIGPIPE and SIGXFSZ
  // (which we ignore) and no blocked signals, whatever our threads set.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction cur {};
    if (sigaction(sig, nullptr, &cur) != 0) continue;
    if (sig == SIGPIPE || sig == SIGXFSZ || (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN))
      sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(program, argv, environ);
  const int err = errno;
  (void)!write(errFd, &err, sizeof err);
  _exit(127);
}

}  // namespace

Result<std::unique_ptr<Process>> StartProcess(const std::string& program,
                                              const std::vector<std::string>& args, bool nullStdio) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // fork, not posix_spawn: only a child of our own can get the open-file limit back before exec.
  const rlimit* limit = limitRaised.load(std::memory_order_acquire) ? &originalLimit : nullptr;

  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return FailErrno(errno, "fork/exec {}", program);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0) execChild(program.c_str(), argv.data(), nullStdio, limit, errPipe[1]);
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(errPipe[1]);
  if (pid < 0) {
    close(errPipe[0]);
    return FailErrno(forkErr, "fork/exec {}", program);
  }
  // The pipe closes at a successful exec; otherwise it brings the exec's errno.
  int execErr = 0;
  ssize_t n;
  do {
    n = read(errPipe[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  close(errPipe[0]);
  if (n == sizeof execErr) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return FailErrno(execErr, "fork/exec {}", program);
  }
  auto p = std::make_unique<Process>();
  p->pid_ = pid;
  return p;
}

}  // namespace plat::os
