#include "nw/rxutil/rxutil.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using rxutil::findSubmatch;
using rxutil::matchString;

const char* kVersionFolder = R"(node-webkit-v([0-9]+\.[0-9]+\.[0-9]+)-linux-x64)";

TEST(Rxutil, MatchesAnywhereAndReturnsGroups) {
  struct Case {
    std::string text, pattern;
    bool match;
    std::vector<std::string> groups;
  };
  const Case cases[] = {
      {"node-webkit-v0.9.2-linux-x64", kVersionFolder, true, {"node-webkit-v0.9.2-linux-x64", "0.9.2"}},
      // Not anchored: text around the folder name still matches.
      {"old-node-webkit-v0.10.0-linux-x64.bak", kVersionFolder, true, {"node-webkit-v0.10.0-linux-x64", "0.10.0"}},
      {"node-webkit-v0.9.2-win-ia32", kVersionFolder, false, {}},
      {"node-webkit-v0.9-linux-x64", kVersionFolder, false, {}},
      // Leftmost match first, and leftmost-first alternation rather than longest.
      {"a1 a22", "a([0-9]+)", true, {"a1", "1"}},
      {"ab", "(a|ab)", true, {"a", "a"}},
      // A group that took no part gives an empty text, not a failed match.
      {"x", "(y)?x", true, {"x", ""}},
      {"", "^$", true, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " ~ " + c.pattern);
    EXPECT_EQ(matchString(c.text, c.pattern), c.match);
    EXPECT_EQ(findSubmatch(c.text, c.pattern), c.groups);
  }
}

TEST(Rxutil, PatternThatDoesNotCompileIsNoMatch) {
  for (const char* bad : {"node-webkit-v([0-9]+", "*", "a{2,1}", "(?P<x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(matchString("node-webkit-v0.9.2-linux-x64", bad));
    EXPECT_TRUE(findSubmatch("node-webkit-v0.9.2-linux-x64", bad).empty());
  }
}

}  // namespace
