#include "platform/exit/exit.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

namespace log = plat::log;

constexpr char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Each error is reported once, where it says, and the process ends with its status.
TEST(FatalDeathTest, ReportsTheTextWhereItSaysAndEndsWithTheStatus) {
  const struct {
    plat::ExitError e;
    int status;
    std::string stderrRegex;
  } cases[] = {
      {{plat::Error{"No node-webkit installation found"}}, 2, "^No node-webkit installation found\n$"},
      {{plat::Error{"Config Error: out of range"}, 1, plat::ReportTo::Log}, 1,
       std::string("^") + kStamp + "Config Error: out of range\n$"},
      {{plat::Error{"distfs_gen: bad row"}, 1}, 1, "^distfs_gen: bad row\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.error.text);
    EXPECT_EXIT(plat::Fatal(c.e), testing::ExitedWithCode(c.status), c.stderrRegex);
  }
}

// A log switched to a file gets the line, flushed before the end; standard error stays quiet.
TEST(FatalDeathTest, ALogReportGoesToTheSwitchedLogFile) {
  std::string dir = (std::filesystem::temp_directory_path() / "exit-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/logfile.txt";
  EXPECT_EXIT(
      {
        log::SwitchToFile(file);
        plat::Fatal({plat::Error{"Attempt to start duplicate server.  Aborting"}, 2, plat::ReportTo::Log});
      },
      testing::ExitedWithCode(2), "^$");
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::regex want(std::string(kStamp) + "Attempt to start duplicate server.  Aborting\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  std::filesystem::remove_all(dir);
}

// checkErr logs the message and the error's text on a line of its own, and hands the error back.
TEST(CheckErr, LogsTwoLinesAndReturnsTheError) {
  std::vector<std::string> lines;
  log::SetObserverForTest([&](std::string_view l) { lines.emplace_back(l.substr(20)); });
  const plat::Error err{"remove /tmp/KSC_NW000000001: No such file or directory"};
  auto st = plat::checkErr(err, "Unable to delete {}", "/tmp/KSC_NW000000001");
  log::SetObserverForTest({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), err);
  EXPECT_EQ(lines, (std::vector<std::string>{"Error: Unable to delete /tmp/KSC_NW000000001\n",
                                             "\tremove /tmp/KSC_NW000000001: No such file or directory\n"}));
}

}  // namespace
