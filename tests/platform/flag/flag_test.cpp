/*
 * Checks the command-line option parser: which argument forms it accepts, the exact text of its
 * failures, what it prints and how it ends the process. Options are declared first, then Parse
 * runs, and the parsed values are read back through the shared pointers that the declarations
 * returned. Printed text is caught in a string given to SetOutput, except in the death test, where
 * it is matched on the standard error of a child process.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/flag/flag.h"

namespace {

namespace flag = plat::flag;
using Args = std::vector<std::string>;

// A set with one option of each kind, writing into out.
struct Set {
  // Must stay the first member: members are built in this order, and the three below call into fs.
  // ContinueOnError makes Parse hand its error back instead of ending the process.
  flag::FlagSet fs{"/opt/ksc/prog", flag::ErrorHandling::ContinueOnError};
  std::shared_ptr<bool> v = *fs.Bool("v", false, "verbose");
  std::shared_ptr<std::int64_t> n = *fs.Int("n", 7, "count");
  std::shared_ptr<std::string> s = *fs.String("s", "x y", "name");
  std::string out;
  // The address is used for output long after construction, so a Set has to stay where it was
  // built.
  Set() { fs.SetOutput(&out); }
};

// Sorted by name, although Set declares v, n, s in that order. A text default is shown in quotes.
constexpr const char* kList =
    "  -n=7: count\n"
    "  -s=\"x y\": name\n"
    "  -v=false: verbose\n";

TEST(FlagSet, Parse) {
  const struct {
    Args args;
    std::string err;  // empty: success
    // These defaults repeat the ones declared in Set, so a row spells out only what its arguments
    // change.
    bool v = false;
    std::int64_t n = 7;
    std::string s = "x y";
    Args rest = {};
  } cases[] = {
      {{}, ""},
      {{"-n", "5"}, "", false, 5},
      {{"-n=5"}, "", false, 5},
      {{"--n=5"}, "", false, 5},
      {{"-n=0x1F"}, "", false, 31},
      {{"-n", "010"}, "", false, 8},
      {{"-n", "-5"}, "", false, -5},  // a value may begin with a dash
      {{"-n=1", "-n=2"}, "", false, 2},
      {{"-s", "a=b", "-s="}, "", false, 7, ""},
      {{"-v"}, "", true},
      {{"-v=false"}, "", false},
      {{"--v=T"}, "", true},
      {{"-v", "false", "-n=3"}, "", true, 7, "x y", {"false", "-n=3"}},
      {{"--", "-n=3"}, "", false, 7, "x y", {"-n=3"}},
      {{"-", "-n=3"}, "", false, 7, "x y", {"-", "-n=3"}},
      {{"file", "-v"}, "", false, 7, "x y", {"file", "-v"}},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-v", "-s"}, "flag needs an argument: -s"},
      {{"-n=x"}, R"(invalid value "x" for flag -n: strconv.ParseInt: parsing "x": invalid syntax)"},
      {{"-n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for  -v: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"--foo=1"}, "flag provided but not defined: -foo"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"--=5"}, "bad flag syntax: --=5"},
      {{"-h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help=false"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new set for each row, or values and output from one row would leak into the next.
    Set set;
    auto rest = set.fs.Parse(c.args);
    // Failing rows end here; the values an option holds after a failed parse are not checked.
    if (!c.err.empty()) {
      ASSERT_FALSE(rest);
      EXPECT_EQ(rest.error().text, c.err);
      continue;
    }
    ASSERT_TRUE(rest) << rest.error().text;
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(*set.v, c.v);
    EXPECT_EQ(*set.n, c.n);
    EXPECT_EQ(*set.s, c.s);
    EXPECT_EQ(set.out, "");
  }
}

TEST(FlagSet, ErrorAndHelpOutput) {
  // A failure prints three things in order: the error, the usage line and the option list.
  Set bad;
  (void)bad.fs.Parse({"-foo"});
  EXPECT_EQ(bad.out, std::string("flag provided but not defined: -foo\nUsage of /opt/ksc/prog:\n") + kList);

  // Asking for help also fails the parse, but with the fixed ErrHelp error, which is not printed:
  // the usage text comes alone.
  Set help;
  auto r = help.fs.Parse({"-h"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), flag::ErrHelp());
  EXPECT_EQ(help.out, std::string("Usage of /opt/ksc/prog:\n") + kList);
}

// Once a program declares its own h, -h sets that option and no longer asks for help.
TEST(FlagSet, DeclaredHelpIsOrdinary) {
  flag::FlagSet fs("prog", flag::ErrorHandling::ContinueOnError);
  auto h = *fs.Bool("h", false, "hold");
  std::string out;
  fs.SetOutput(&out);
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
  EXPECT_EQ(out, "");
}

// Backslash, quote and line break in a text default are escaped, so each option keeps to one line.
// An empty description still leaves the space after the colon.
TEST(FlagSet, OptionListSortedWithQuotedText) {
  flag::FlagSet fs("prog", flag::ErrorHandling::ContinueOnError);
  (void)fs.String("root", "C:\\a \"b\"\n", "Root directory");
  (void)fs.Int("port", -3262, "Choose port number");
  (void)fs.Bool("frame", true, "Show a frame");
  (void)fs.String("nw-version", "", "");
  std::string out;
  fs.SetOutput(&out);
  fs.PrintDefaults();
  EXPECT_EQ(out,
            "  -frame=true: Show a frame\n"
            "  -nw-version=\"\": \n"
            "  -port=-3262: Choose port number\n"
            "  -root=\"C:\\\\a \\\"b\\\"\\n\": Root directory\n");
}

// Names are unique across kinds: the Bool is refused because an Int already holds the name.
TEST(FlagSet, RedefinitionFails) {
  flag::FlagSet fs("prog", flag::ErrorHandling::ContinueOnError);
  ASSERT_TRUE(fs.Int("port", 1, ""));
  auto again = fs.Bool("port", false, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "flag redefined: port");
}

TEST(FlagSetDeathTest, ExitOnErrorEndsWithStatus2) {
  const struct {
    Args args;
    std::string stderrRegex;
  } cases[] = {
      {{"-foo"}, "^flag provided but not defined: -foo\nUsage of prog:\n  -n=7: count\n$"},
      {{"-h"}, "^Usage of prog:\n  -n=7: count\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The set is built inside the statement because that is what runs in the child process. The ^
    // and $ in the patterns also rule out extra output.
    EXPECT_EXIT(
        {
          flag::FlagSet fs("prog", flag::ErrorHandling::ExitOnError);
          (void)fs.Int("n", 7, "count");
          (void)fs.Parse(c.args);
        },
        testing::ExitedWithCode(2), c.stderrRegex);
  }
}

}  // namespace
