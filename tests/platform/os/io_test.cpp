#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/os.h"

namespace {

// Every byte lands, across the pipe's partial writes; failures come back as their errno.
TEST(WriteAll, WritesEverythingOrSaysWhy) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string got;
  int err = -1;
  {
    // The pipe holds far less than the bytes: the writer must go on after each partial write.
    std::thread writer([&] {
      err = plat::os::WriteAll(p[1], bytes);
      ::close(p[1]);
    });
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    writer.join();
  }
  ::close(p[0]);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got, bytes);

  EXPECT_EQ(plat::os::WriteAll(p[1], "x"), EBADF);  // closed above
  EXPECT_EQ(plat::os::WriteAll(p[1], ""), 0);        // nothing to write, nothing asked
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(plat::os::WriteAll(full, "x"), ENOSPC);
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
