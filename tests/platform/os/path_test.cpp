/*
 * Checks three lexical path functions against tables of input and exact result. The rows name no
 * real files, so the expectations rest on the text alone. A mismatch is reported with its input
 * through SCOPED_TRACE, and the remaining rows still run.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/os/os.h"

namespace {

namespace os = plat::os;

// Shared by the two cleaning tables; the volume-length table needs a number as its result and has
// its own row type.
struct CleanCase {
  std::string in, want;
};

TEST(CleanPath, Table) {
  // A ".." cancels the name before it and piles up at the front once none is left: in
  // "abc/def/../../../ghi/jkl/../../../mno" two cancel abc/def, one stays, two cancel ghi/jkl, one
  // more stays, giving "../../mno". After a leading "/" the surplus is dropped.
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/", "a/b"},
      {"./", "."},
      {"//x", "/x"},
      {"///abc//", "/abc"},
      {"abc/.", "abc"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"/..", "/"},
      {"../../a", "../../a"},
      {"../", ".."},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"a/..b/c", "a/..b/c"},
      {"a/.b", "a/.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(os::CleanPath(c.in), c.want);
  }
}

TEST(CleanWindowsPath, Table) {
  // A drive without a backslash is relative, so c:abc\..\..\.\.\..\def keeps two surplus ".." as
  // c:..\..\def, while c:\..\abc loses its one.
  const CleanCase cases[] = {
      // Drive letters.
      {R"(C:)", R"(C:.)"},
      {R"(c:\)", R"(c:\)"},
      {R"(C:/)", R"(C:\)"},
      {R"(C:\Tools\app.exe)", R"(C:\Tools\app.exe)"},
      {R"(C:/Tools/./x/../app.exe)", R"(C:\Tools\app.exe)"},
      {R"(C:\\Tools\\\app.exe\)", R"(C:\Tools\app.exe)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      // Shares keep their two leading components.
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(//host/share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {R"(//host/share/foo/../baz)", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\i\..\c$)", R"(\c$)"},  // ".." is no share name
      {R"(//abc)", R"(\abc)"},
      {R"(///abc//)", R"(\abc)"},
      // Rooted and relative paths.
      {"", "."},
      {R"(\)", R"(\)"},
      {"/", R"(\)"},
      {R"(\..\a)", R"(\a)"},
      {"a/b/../../..", ".."},
      {"../../a/", R"(..\..\a)"},
      // A cleaned relative path never turns into a drive.
      {"a/../c:", R"(.\c:)"},
      {R"(a\..\c:\x)", R"(.\c:\x)"},
      {"a/../../c:", R"(..\c:)"},
      {R"(.\c:)", R"(.\c:)"},
      {"foo:bar", "foo:bar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(os::CleanWindowsPath(c.in), c.want);
  }
}

TEST(WindowsVolumeNameLen, Table) {
  // For \\host\share the length is 2 + 4 + 1 + 5 = 12, without any separator after it; 0 means no
  // volume.
  const struct {
    std::string in;
    std::size_t want;
  } cases[] = {
      {"C:", 2},        {R"(z:\x)", 2},         {"1:", 0},
      {"C", 0},         {R"(\\host\share)", 12}, {R"(\\host\share\a.exe)", 12},
      {"//h/s/x", 5},   {R"(\\host)", 0},        {R"(\\host\)", 0},
      {R"(\\\h\s)", 0}, {R"(\\.\C:\x)", 0},      {R"(\\h\\s)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(os::WindowsVolumeNameLen(c.in), c.want);
  }
}

}  // namespace
