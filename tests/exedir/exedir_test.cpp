/*
 * Checks how an executable's folder is cut from its path: two tables feed path strings to the
 * Windows and POSIX rules, and a last test looks up the running test binary itself.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "exedir/exedir.h"

namespace {

TEST(WindowsFolder, Table) {
  // The literals break off before the "e" because a hex escape takes in every hex digit after it,
  // so \x9fe would not fit a char.
  const struct {
    std::string in, want;
  } cases[] = {
      {R"(C:\Tools\app.exe)", R"(C:\Tools\)"},
      {R"(C:\app.exe)", R"(C:\)"},
      {R"(\\host\share\a.exe)", R"(\\host\share\)"},
      {R"(\\host\share\bin\a.exe)", R"(\\host\share\bin\)"},
      {"C:/Tools/./bin/../app.exe", R"(C:\Tools\)"},
      {"//host/share/x/../a.exe", R"(\\host\share\)"},
      {R"(C:\Tools\\sub\\\app.exe)", R"(C:\Tools\sub\)"},
      {"C:\\Werkzeug\\Gr\xc3\xb6\xc3\x9f" "e\\app.exe", "C:\\Werkzeug\\Gr\xc3\xb6\xc3\x9f" "e\\"},
      {"C:app.exe", "C:"},  // no separator after the volume
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(exedir::windowsFolder(c.in), c.want);
  }
}

TEST(PosixFolder, Table) {
  // In the third row the empty part and "." drop out and ".." cancels "y", which leaves /opt/x/.
  const struct {
    std::string in, want;
  } cases[] = {
      {"/opt/x/kscbend", "/opt/x/"},
      {"/kscbend", "/"},
      {"/opt//x/./y/../kscbend", "/opt/x/"},
      {"/opt/a\\b/kscbend", "/opt/a\\b/"},  // a backslash is a name's character here
      {"kscbend", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(exedir::posixFolder(c.in), c.want);
  }
}

TEST(ExeFolder, IsTheTestBinarysFolder) {
  const char* build = std::getenv("KSC_BUILD_DIR");
  if (!build) GTEST_SKIP() << "KSC_BUILD_DIR is set by ctest";
  ASSERT_TRUE(exedir::initExeDir());
  // Symbolic links in the build path are resolved first, since the paths below are compared as
  // exact strings.
  const std::string dir = (std::filesystem::canonical(build) / "tests/exedir").string();
  EXPECT_EQ(exedir::ExecutablePath().value_or(""), dir + "/exedir_test");
  EXPECT_EQ(exedir::CleanExecutablePath().value_or(""), dir + "/exedir_test");
  EXPECT_EQ(exedir::ExeFolder().value_or(""), dir + "/");
}

}  // namespace
