#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/os/os.h"

namespace {

// The test binary is built at a known place, so the path can be checked against it.
TEST(ExecutablePath, IsThisTestBinary) {
  const char* build = std::getenv("KSC_BUILD_DIR");
  if (!build) GTEST_SKIP() << "KSC_BUILD_DIR is set by ctest";
  auto exe = plat::os::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().text;
  EXPECT_EQ(*exe, std::filesystem::canonical(build) / "tests/platform/os/os_test");
}

}  // namespace
