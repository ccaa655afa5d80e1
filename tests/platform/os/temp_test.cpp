/*
 * Creates files in a fresh folder per test and looks at them through stat, then checks how the
 * temporary folder is chosen from TMPDIR. Both the umask and the environment belong to the whole
 * process, so they are restored after use.
 */
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os/os.h"

namespace {

namespace os = plat::os;

class TempTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp fills in the X's in place.
    char tmpl[] = "/tmp/ksc_temp_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(TempTest, ExclusiveCreation) {
  // With umask 0277 a plain creation with 0600 would end up as 0400, so the mode check below needs
  // the mode to be set again afterwards.
  const std::string path = dir_ + "/KSC_NW123456789";
  // A umask may narrow the mode at creation; the file must still end up 0600.
  const mode_t old = umask(0277);
  auto fd = os::CreateTempExclusive(path);
  umask(old);
  ASSERT_TRUE(fd) << fd.error().text;
  EXPECT_EQ(write(*fd, "x", 1), 1);
  close(*fd);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto again = os::CreateTempExclusive(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "open " + path + ": File exists");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);  // the existing file is left as it was
}

TEST_F(TempTest, CreationInMissingFolderFails) {
  auto fd = os::CreateTempExclusive(dir_ + "/no/such");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text, "open " + dir_ + "/no/such: No such file or directory");
}

TEST(TempDir, FromEnvironment) {
  const char* saved = std::getenv("TMPDIR");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  const std::string keep = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(os::TempDir(), "/var/tmp");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(os::TempDir(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(os::TempDir(), "/tmp");
  if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

}  // namespace
