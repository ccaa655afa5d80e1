#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/os.h"

namespace {

// Every byte lands, across the pipe's partial writes; a failure names the file and says why,
// with the kind of its errno.
TEST(WriteAll, WritesEverythingOrSaysWhy) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string got;
  plat::Status st = plat::Failf("not run");
  {
    // The pipe holds far less than the bytes: the writer must go on after each partial write.
    std::thread writer([&] {
      st = plat::os::WriteAll(p[1], bytes, "pipe");
      ::close(p[1]);
    });
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    writer.join();
  }
  ::close(p[0]);
  EXPECT_TRUE(st) << st.error().text;
  EXPECT_EQ(got, bytes);

  EXPECT_TRUE(plat::os::WriteAll(p[1], "", "closed"));  // nothing to write, nothing asked
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct {
    int fd;
    plat::Error want;
  } cases[] = {
      {p[1], plat::Error{"write closed: Bad file descriptor"}},  // closed above
      {full, plat::Error{"write /dev/full: No space left on device"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.text);
    plat::Status failed = plat::os::WriteAll(c.fd, "x", c.fd == full ? "/dev/full" : "closed");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.want);
  }
  ::close(full);
}

// The errno error names what failed and the system's text, and takes the errno's kind.
TEST(ErrnoError, TextAndKind) {
  namespace os = plat::os;
  const struct {
    int err;
    os::ErrnoCase c;
    std::string want;
    plat::ErrorKind kind;
  } cases[] = {
      {ENOENT, os::ErrnoCase::System, "open /x 2: No such file or directory", plat::ErrorKind::NotFound},
      {ENOENT, os::ErrnoCase::Lower, "open /x 2: no such file or directory", plat::ErrorKind::NotFound},
      {EACCES, os::ErrnoCase::Lower, "open /x 2: permission denied", plat::ErrorKind::Permission},
      {EIO, os::ErrnoCase::System, "open /x 2: Input/output error", plat::ErrorKind::Other},
      {99999, os::ErrnoCase::Lower, "open /x 2: unknown error 99999", plat::ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const plat::Error e = os::ErrnoErrorf(c.c, c.err, "open {} {}", "/x", 2);
    EXPECT_EQ(e.text, c.want);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(os::FailErrno(c.c, c.err, "open {} {}", "/x", 2).error().text, c.want);
    if (c.c == os::ErrnoCase::System) {
      EXPECT_EQ(os::FailErrno(c.err, "open {} {}", "/x", 2).error().text, c.want);
    }
  }
}

}  // namespace
