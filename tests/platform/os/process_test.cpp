#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os/os.h"

namespace {

namespace os = plat::os;

// The outcome's text, or "wait failed".
std::string waitText(os::Process& p) {
  auto got = p.Wait();
  return got ? got->Text() : "wait failed";
}

// Scripts for /bin/sh -c and the outcome of their wait, as values and as text.
TEST(Process, WaitOutcome) {
  const struct {
    std::string script, want;
    int code, signal;
  } cases[] = {
      {"exit 0", "exit status 0", 0, 0},
      {"exit 3", "exit status 3", 3, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -HUP $$", "signal: hangup", -1, SIGHUP},
      // With nullStdio the child's standard streams are the null device.
      {R"sh(for fd in 0 1 2; do [ "$(readlink /proc/$$/fd/$fd)" = /dev/null ] || exit 1; done)sh", "exit status 0", 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = os::StartProcess("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_GT((*p)->Pid(), 0);
    auto got = (*p)->Wait();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->Text(), c.want);
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->signal, c.signal);
    EXPECT_EQ(got->Success(), c.code == 0 && c.signal == 0);
  }
}

// The log's words for signals and core dumps, without running a process.
TEST(ExitStatus, Text) {
  EXPECT_EQ((os::ExitStatus{-1, SIGKILL, false}).Text(), "signal: killed");
  EXPECT_EQ((os::ExitStatus{-1, SIGSEGV, true}).Text(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ((os::ExitStatus{-1, 200, false}).Text(), "signal: signal 200");
  EXPECT_EQ((os::ExitStatus{255, 0, false}).Text(), "exit status 255");
  EXPECT_FALSE((os::ExitStatus{-1, SIGKILL, false}).Success());
}

TEST(Process, ChildGetsNoOtherDescriptors) {
  const int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  auto p = os::StartProcess("/bin/sh", {"-c", "[ ! -e /proc/self/fd/" + std::to_string(fd) + " ]"});
  close(fd);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(waitText(**p), "exit status 0");
}

TEST(Process, KillThenWaitThenKill) {
  auto p = os::StartProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_TRUE((*p)->Kill());
  EXPECT_EQ(waitText(**p), "signal: killed");

  auto again = (*p)->Kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "os: process already finished");
  auto wait = (*p)->Wait();
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().text, "os: process already finished");
}

TEST(Process, StartFailureNamesProgram) {
  // A failed exec is reported by StartProcess itself, not as an exit status from a later Wait.
  auto p = os::StartProcess("/no/such/nw", {"pkg"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text, "fork/exec /no/such/nw: No such file or directory");
}

// Raising the limit is for this process; a child runs with the limit it would have had.
TEST(Process, ChildGetsTheOpenFileLimitBack) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 600) GTEST_SKIP() << "hard open-file limit " << lim.rlim_max;
  const rlimit before = lim;
  lim.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  os::RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);

  auto p = os::StartProcess("/bin/sh", {"-c", "[ \"$(ulimit -Sn)\" = 512 ]"});
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(waitText(**p), "exit status 0");
  setrlimit(RLIMIT_NOFILE, &before);
}

// The signals this process ignores (a write past the size limit must fail as a write, a closed
// socket must not end it) end a child as they end any program.
TEST(Process, ChildGetsTheDefaultSignalsBack) {
  const struct {
    int sig;
    const char* script;
    const char* want;
  } cases[] = {
      {SIGXFSZ, "kill -XFSZ $$", "signal: file size limit exceeded"},
      {SIGPIPE, "kill -PIPE $$", "signal: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    struct sigaction ign{}, old{};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(c.sig, &ign, &old), 0);
    auto p = os::StartProcess("/bin/sh", {"-c", c.script});
    sigaction(c.sig, &old, nullptr);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(waitText(**p), c.want);
  }
}

TEST(Random, SeededAndBounded) {
  os::Random a, b;
  a.Seed(42);
  b.Seed(42);
  for (int i = 0; i < 100; ++i) {
    const std::int64_t v = a.Int63();
    EXPECT_EQ(v, b.Int63());
    EXPECT_GE(v, 0);
  }
  // A bound of 1 leaves 0 as the sole result, and 1 << 40 needs more than 32 bits.
  for (std::int64_t n : {std::int64_t{1}, std::int64_t{2}, std::int64_t{7}, std::int64_t{1} << 40,
                         std::int64_t{1000000007}}) {
    SCOPED_TRACE(n);
    for (int i = 0; i < 200; ++i) {
      const std::int64_t v = a.Intn(n);
      EXPECT_GE(v, 0);
      EXPECT_LT(v, n);
    }
  }
  EXPECT_EQ(a.Intn(0), 0);
}

}  // namespace
