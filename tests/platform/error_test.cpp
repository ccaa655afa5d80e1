#include "platform/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

using plat::Error;
using plat::ErrorKind;

// Callers decide by the kind: each errno a caller may act on maps to its kind.
TEST(ErrnoKind, MapsTheErrnosCallersActOn) {
  struct {
    int err;
    const char* name;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, "ENOENT", ErrorKind::NotFound},
      {ENOTDIR, "ENOTDIR", ErrorKind::NotFound},
      {EACCES, "EACCES", ErrorKind::Permission},
      {EPERM, "EPERM", ErrorKind::Permission},
      {EINVAL, "EINVAL", ErrorKind::Invalid},
      {ENAMETOOLONG, "ENAMETOOLONG", ErrorKind::Invalid},
      {EAGAIN, "EAGAIN", ErrorKind::Unavailable},
      {EBUSY, "EBUSY", ErrorKind::Unavailable},
      {ECONNREFUSED, "ECONNREFUSED", ErrorKind::Unavailable},
      {ETIMEDOUT, "ETIMEDOUT", ErrorKind::Unavailable},
      {EIO, "EIO", ErrorKind::Other},
      {ENOSPC, "ENOSPC", ErrorKind::Other},
      {0, "0", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plat::ErrnoKind(c.err), c.kind);
    Error e = plat::ErrnoError(c.err, "open /x: some text");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.text, "open /x: some text");  // the text is the caller's, untouched
  }
}

// Two errors are equal only when both their kinds and their texts are; the end of data is
// told by its kind, whatever a text says.
TEST(Error, KindAndTextBothCount) {
  EXPECT_EQ(plat::EOFError(), (Error{"EOF", ErrorKind::EndOfFile}));
  EXPECT_NE(plat::EOFError(), Error{"EOF"});
  EXPECT_NE((Error{"x", ErrorKind::NotFound}), (Error{"y", ErrorKind::NotFound}));
  EXPECT_EQ(plat::Errorf("bad {}", 7), Error{"bad 7"});
  EXPECT_EQ(plat::Errorf(ErrorKind::Invalid, "bad {}", 7), (Error{"bad 7", ErrorKind::Invalid}));

  EXPECT_TRUE(plat::IsEOF(plat::EOFError()));
  EXPECT_FALSE(plat::IsEOF(Error{"EOF"}));
  EXPECT_TRUE(plat::IsEOF(Error{"end", ErrorKind::EndOfFile}));

  plat::Status st = plat::Failf(ErrorKind::Unavailable, "busy {}", 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), (Error{"busy 3", ErrorKind::Unavailable}));
  EXPECT_EQ(fmt::format("{}", st.error()), "busy 3");
  EXPECT_TRUE(plat::Status{});
}

}  // namespace
