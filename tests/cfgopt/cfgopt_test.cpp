/*
 * Runs cfgopt against small records of bound fields and compares results, error texts and output
 * exactly. A test binds variables to names and tag strings, passes them with a command line to
 * ParseOptions, then looks at the variables and at the Options record the parse filled. Bad
 * declarations and out-of-range values come back as errors, while help and malformed command lines
 * end the process, so those cases run in a child whose streams go to files. The naming and
 * tag-reading helpers have their own tables at the end.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include <unistd.h>

#include "cfgopt/cfgopt.h"
#include "platform/log/log.h"

namespace {

using Args = std::vector<std::string>;

// A record shaped like the program's configuration, with a bounded integer and an internal field.
struct TestConfig {
  // Filled by the parse itself rather than by an option: it receives the title, the argument
  // bounds and the option table.
  cfgopt::Options Options;
  bool Help = false;
  std::int64_t Debug = 0;
  bool Server = false;
  std::int64_t Port = 0;
  std::string Root;
  // Starts at 0 although its tag default is 5, so a test can tell a value that was never stored
  // from a stored default.
  std::int64_t Level = 0;
  // Bound like the others but with a lower-case name, so it gets no option and must keep this
  // text.
  std::string scratch = "untouched";
  bool Frame = false;
  std::vector<std::string> Args;
};

// Binds each member of c to its name and tag. The position in this list is what fldNdx reports
// later, so inserting or moving an entry changes the indexes expected in OptionsRecordFilled. The
// order also decides which fields are already stored when a later one fails. The bindings refer to
// c, which has to outlive the returned list.
std::vector<cfgopt::Field> fields(TestConfig& c) {
  return {
      cfgopt::Bind("Options", c.Options, R"(help:"Kestrum Console™" system:"false" user:"false")"),
      cfgopt::Bind("Help", c.Help, R"(help:"Display this help text" call:"Usage")"),
      cfgopt::Bind("Debug", c.Debug, R"(help:"Set debug level" default:"0")"),
      cfgopt::Bind("Server", c.Server, R"(help:"Start server only" default:"false")"),
      cfgopt::Bind("Port", c.Port, R"(help:"Choose port number" default:"3262")"),
      cfgopt::Bind("Root", c.Root, R"(help:"Root directory" default:".")"),
      cfgopt::Bind("Level", c.Level, R"(help:"Level" default:"5" min:"1" max:"10")"),
      cfgopt::Bind("scratch", c.scratch, R"(help:"internal")"),
      cfgopt::Bind("Frame", c.Frame, R"(help:"Show a frame around the window" default:"true")"),
      cfgopt::Bind("Args", c.Args, R"(min:"0" max:"0")"),
  };
}

// The expected option list, sorted by option name and not by declaration order. It shows the tag
// defaults, with text values in quotes and numbers and booleans bare. Changing a tag in fields()
// means changing this text too.
constexpr const char* kList =
    "  -debug=0: Set debug level\n"
    "  -frame=true: Show a frame around the window\n"
    "  -help=false: Display this help text\n"
    "  -level=5: Level\n"
    "  -port=3262: Choose port number\n"
    "  -root=\".\": Root directory\n"
    "  -server=false: Start server only\n";

// Puts the program path in front, as argv[0] would be; the usage heading and the help title repeat
// this path.
Args withProgram(Args args) {
  args.insert(args.begin(), "/opt/ksc/kscbend");
  return args;
}

using LogCapture = test_support::LogCapture;

TEST(ParseOptions, ValuesAndRanges) {
  // The members after err default to what the tags give on an empty command line, so a row spells
  // out values only up to the last one that differs. In the row with "-server" "false", a boolean
  // takes no separate value word: server becomes true, "false" is positional, and the "-port=1"
  // behind it is not read, leaving port at 3262.
  const struct {
    Args args;
    std::string err;  // empty: success
    std::int64_t port = 3262;
    bool server = false;
    bool frame = true;
    std::int64_t level = 5;
    std::string root = ".";
  } cases[] = {
      {{}, ""},
      {{"-port", "8080"}, "", 8080},
      {{"-port=8080"}, "", 8080},
      {{"--port=8080"}, "", 8080},
      {{"-port=0x1F"}, "", 31},
      {{"-server", "false", "-port=1"}, "", 3262, true},  // "false" ends the options
      {{"-frame=F"}, "", 3262, false, false},
      {{"-help=false", "-root", "/srv/k s c"}, "", 3262, false, true, 5, "/srv/k s c"},
      {{"-level=1"}, "", 3262, false, true, 1},
      {{"-level=10"}, "", 3262, false, true, 10},
      // Fields before the bad one keep their new values; the rest keep the record's.
      {{"-level=0"}, "out of range", 3262, false, false, 0},
      {{"-port=9", "-level=11"}, "out of range", 9, false, false, 0},
      {{"-port=-5"}, "", -5},                                          // no bounds: any value
      {{"one", "two"}, ""},
  };
  // Each row gets a new record and a new log capture, so neither values nor lines carry over from
  // the row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    LogCapture log;
    TestConfig cfg;
    auto st = cfgopt::ParseOptions(fields(cfg), withProgram(c.args));
    // A failed row still goes on to the value checks below. With "-level=0", port is already 3262
    // because Port is declared before Level, but frame stays at the record's false instead of its
    // default true because Frame comes after it.
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().text;
      // A successful parse logs exactly this one line, and a failed one logs nothing.
      EXPECT_EQ(log.lines, std::vector<std::string>{"Command line options parsed\n"});
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, c.err);
      EXPECT_TRUE(log.lines.empty());
    }
    EXPECT_EQ(cfg.Port, c.port);
    EXPECT_EQ(cfg.Server, c.server);
    EXPECT_EQ(cfg.Frame, c.frame);
    EXPECT_EQ(cfg.Level, c.level);
    EXPECT_EQ(cfg.Root, c.root);
    EXPECT_FALSE(cfg.Help);
    EXPECT_EQ(cfg.scratch, "untouched");
    EXPECT_TRUE(cfg.Args.empty());  // positional arguments are never stored
  }
}

TEST(ParseOptions, OptionsRecordFilled) {
  TestConfig cfg;
  ASSERT_TRUE(cfgopt::ParseOptions(fields(cfg), withProgram({})));
  EXPECT_EQ(cfg.Options.Usage, "Kestrum Console™");
  EXPECT_EQ(cfg.Options.ArgsMin, 0);
  EXPECT_EQ(cfg.Options.ArgsMax, 0);
  std::vector<std::string> names;
  std::vector<int> indexes;
  for (const auto& f : cfg.Options.flags) {
    names.push_back(f.name);
    indexes.push_back(f.fldNdx);
  }
  // Options, scratch and Args are missing here: none of the three becomes an option.
  EXPECT_EQ(names, (std::vector<std::string>{"Help", "Debug", "Server", "Port", "Root", "Level", "Frame"}));
  // The index counts all declared fields, so it jumps from 6 to 8 over scratch, which sits at 7.
  EXPECT_EQ(indexes, (std::vector<int>{1, 2, 3, 4, 5, 6, 8}));
  // This is a position in the option table, where Level is 5, not its field index, which is 6.
  const auto& level = cfg.Options.flags[5];
  EXPECT_EQ(level.fType, cfgopt::flagType::Int);
  EXPECT_EQ(level.intFlag.min, 1);
  EXPECT_EQ(level.intFlag.max, 10);
  EXPECT_EQ(level.usage, "Level");

  // Each parse starts the table afresh.
  ASSERT_TRUE(cfgopt::ParseOptions(fields(cfg), withProgram({})));
  // Without a reset the second parse on the same record would leave 14 entries, or fail on a
  // repeated name.
  EXPECT_EQ(cfg.Options.flags.size(), 7u);
}

TEST(ParseOptions, DeclarationErrors) {
  struct Odd {
    cfgopt::Options Options;
    std::int64_t N = 0;
    bool B = false;
    std::vector<std::string> Args;
  };
  // Each row describes one hand-made field and the tag for Args. The type is given as text, so an
  // unsupported one such as "float64" needs no real variable. A tag that lacks min while max is
  // present reads as the empty string, which is why that row reports a failure to parse "".
  const struct {
    std::string name, typeName, tag, argsTag, err;
  } cases[] = {
      {"N", "int", R"(default:"abc")", R"(min:"0" max:"0")", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"N", "int", R"(max:"0x1G")", R"(min:"0" max:"0")", R"(strconv.ParseInt: parsing "0x1G": invalid syntax)"},
      {"N", "int", "", R"(max:"0")", R"(strconv.ParseInt: parsing "": invalid syntax)"},  // Args needs both
      {"N", "int", "", R"(min:"1" max:"99999999999999999999")",
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      // Binary, 0o octal and digit separators are no integers, in option tags and Args bounds alike.
      {"N", "int", R"(min:"0b1")", R"(min:"0" max:"0")", R"(strconv.ParseInt: parsing "0b1": invalid syntax)"},
      {"N", "int", R"(default:"3_262")", R"(min:"0" max:"0")", R"(strconv.ParseInt: parsing "3_262": invalid syntax)"},
      {"N", "int", "", R"(min:"0b0" max:"0")", R"(strconv.ParseInt: parsing "0b0": invalid syntax)"},
      {"N", "int", "", R"(min:"0" max:"0o10")", R"(strconv.ParseInt: parsing "0o10": invalid syntax)"},
      {"N", "int", "", R"(min:"1_0" max:"20")", R"(strconv.ParseInt: parsing "1_0": invalid syntax)"},
      {"Ratio", "float64", R"(help:"x")", R"(min:"0" max:"0")", "Ratio is UNKNOWN type\n"},
      {"B", "int", "", R"(min:"0" max:"0")", "flag redefined: b"},  // two fields, one option name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Odd o;
    // The made-up field stands after B, so naming it "B" as well causes the clash on option name
    // "b". Its setter discards the value, since only the error matters.
    std::vector<cfgopt::Field> record{cfgopt::Bind("Options", o.Options, ""),
                                      cfgopt::Bind("B", o.B, ""),
                                      cfgopt::Field{c.name, c.typeName, true, c.tag, [](const cfgopt::Value&) {}},
                                      cfgopt::Bind("Args", o.Args, c.argsTag)};
    // Only the program name is passed, so the error can come from nothing but the declarations.
    auto st = cfgopt::ParseOptions(record, {"prog"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.err);
  }
}

TEST(ParseOptions, TagDefaultsAndInternalFields) {
  struct R {
    cfgopt::Options Options;
    // D starts out true so that its default "t", which counts as false, has to be written to be
    // seen.
    bool A = false, B = false, C = false, D = true;
    std::vector<std::string> Args;
  } r;
  std::vector<cfgopt::Field> record{
      cfgopt::Bind("Options", r.Options, ""),
      cfgopt::Bind("A", r.A, R"(default:"1")"),
      cfgopt::Bind("B", r.B, R"(default:"true")"),
      cfgopt::Bind("C", r.C, R"(default:"True")"),  // only "1" and "true" count
      cfgopt::Bind("D", r.D, R"(default:"t")"),
      cfgopt::Field{"weird", "complex128", false, "", nullptr},  // internal: not even looked at
      cfgopt::Bind("Args", r.Args, R"(help:"[files...]" min:"0x10" max:"020")"),
  };
  // The field named "weird" has an unsupported type and no setter, so this succeeds only if
  // internal fields are skipped before either is used.
  ASSERT_TRUE(cfgopt::ParseOptions(record, {"prog"}));
  EXPECT_TRUE(r.A);
  EXPECT_TRUE(r.B);
  EXPECT_FALSE(r.C);
  EXPECT_FALSE(r.D);
  EXPECT_EQ(r.Options.ArgsHelp, "[files...]");
  // Bounds accept hexadecimal and leading-zero octal: 0x10 is 16, and 020 is 2 times 8, also 16.
  EXPECT_EQ(r.Options.ArgsMin, 16);
  EXPECT_EQ(r.Options.ArgsMax, 16);
  // A to D only; the internal field adds no entry.
  EXPECT_EQ(r.Options.flags.size(), 4u);
}

// A missing Options field is reported through the returned status; the process does not end.
TEST(ParseOptions, RecordWithoutOptionsFails) {
  bool b = false;
  EXPECT_FALSE(cfgopt::ParseOptions({cfgopt::Bind("B", b, "")}, {"prog"}));
}

//-----------------------------------------------------------------------------
// Cases that end the process: run in a death-test child with both streams sent to files.

class ParseOptionsExit : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ksc_cfgopt_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Returns the whole file as bytes. A file that cannot be opened gives an empty string, the same
  // as an empty file.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Scratch directory of the running test, created in SetUp and removed with its contents in
  // TearDown.
  std::string dir_;
};

TEST_F(ParseOptionsExit, HelpAndBadCommandLines) {
  const std::string usage = std::string("Usage of /opt/ksc/kscbend:\n") + kList;
  // Asking for help exits with 0, with the title on stdout and the bare list on stderr. A bad
  // command line exits with 2, leaves stdout empty and writes its message, if there is one, before
  // the usage heading and list. "-h" is not a declared option and gets the heading and list
  // without a message.
  const struct {
    Args args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-help"}, 0, "/opt/ksc/kscbend: Kestrum Console™\n", kList},
      {{"--help"}, 0, "/opt/ksc/kscbend: Kestrum Console™\n", kList},
      {{"-port=1", "-help=1"}, 0, "/opt/ksc/kscbend: Kestrum Console™\n", kList},
      {{"-h"}, 2, "", usage},
      {{"-port"}, 2, "", "flag needs an argument: -port\n" + usage},
      {{"-frame=maybe"}, 2, "",
       "invalid boolean value \"maybe\" for  -frame: strconv.ParseBool: parsing \"maybe\": invalid syntax\n" + usage},
      {{"-port=x"}, 2, "",
       "invalid value \"x\" for flag -port: strconv.ParseInt: parsing \"x\": invalid syntax\n" + usage},
      {{"-foo"}, 2, "", "flag provided but not defined: -foo\n" + usage},
      {{"-port=0b101"}, 2, "",
       "invalid value \"0b101\" for flag -port: strconv.ParseInt: parsing \"0b101\": invalid syntax\n" + usage},
      {{"-port", "3_262"}, 2, "",
       "invalid value \"3_262\" for flag -port: strconv.ParseInt: parsing \"3_262\": invalid syntax\n" + usage},
      {{"-level=0o7"}, 2, "",
       "invalid value \"0o7\" for flag -level: strconv.ParseInt: parsing \"0o7\": invalid syntax\n" + usage},
  };
  const std::string out = dir_ + "/out", err = dir_ + "/err";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The block runs in a child process, so redirecting the streams leaves the test's own
    // untouched, and opening with "w" empties the files for each row. Status 99 marks a parse that
    // returned when it should have exited. The empty pattern accepts any captured stderr; the real
    // text is compared from the file afterwards.
    EXPECT_EXIT(
        {
          std::freopen(out.c_str(), "w", stdout);
          std::freopen(err.c_str(), "w", stderr);
          TestConfig cfg;
          (void)cfgopt::ParseOptions(fields(cfg), withProgram(c.args));
          std::fprintf(stderr, "ParseOptions returned\n");
          std::exit(99);
        },
        testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(slurp(out), c.out);
    EXPECT_EQ(slurp(err), c.err);
  }
}

TEST_F(ParseOptionsExit, UsageWithArgsHelp) {
  const std::string out = dir_ + "/out";
  // Only stdout is redirected here, so the pattern "^$" proves that nothing went to stderr. The
  // program name was never set in this record, which is why the expected line begins with a bare
  // colon.
  EXPECT_EXIT(
      {
        std::freopen(out.c_str(), "w", stdout);
        cfgopt::Options o;
        o.Usage = "Tool";
        o.ArgsHelp = "[file...]";
        cfgopt::printUsage(o);
      },
      testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(slurp(out), ": Tool [file...]\n");
}

//-----------------------------------------------------------------------------
// Names and tags

TEST(FlagName, Table) {
  // Every upper-case letter is lowered, and one that is not first also gets a dash before it,
  // whatever precedes it: "X2Y" gives "x2-y" and "Local_Test" gives "local_-test". The literals
  // with "e" after \x9f are split because "e" is a hex digit and would otherwise extend the
  // escape.
  const struct {
    std::string in, want;
  } cases[] = {
      {"NwVersion", "nw-version"},
      {"LocalFs", "local-fs"},
      {"Help", "help"},
      {"ABC", "a-b-c"},
      {"port", "port"},
      {"X2Y", "x2-y"},
      {"Local_Test", "local_-test"},
      {"\xc3\x84rger", "\xc3\xa4rger"},                                     // Ärger -> ärger
      {"Gr\xc3\xb6\xc3\x9f" "e\xc3\x9c", "gr\xc3\xb6\xc3\x9f" "e-\xc3\xbc"},  // GrößeÜ -> größe-ü
      {"\xce\xa9mega", "\xcf\x89mega"},                                     // Ωmega -> ωmega
      {"Mo\xd0\x96", "mo-\xd0\xb6"},                                        // MoЖ -> mo-ж
      {"A\xc7\x85", "a\xc7\x85"},                                           // ǅ is title case, not Lu
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cfgopt::flagName(c.in), c.want);
  }
}

TEST(ParseTags, Table) {
  const std::string tag = R"(help:"Choose port number" default:"3262"  call:"Usage" q:"say \"hi\"\tnow")";
  // The result has an entry for every requested key, empty when the tag lacks it, as for "min".
  // Keys are case sensitive, so "Help" does not find "help". Extra spaces between pairs are
  // skipped.
  auto got = cfgopt::parseTags(tag, {"help", "default", "min", "call", "q", "Help"});
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"help", "Choose port number"},
                                                     {"default", "3262"},
                                                     {"min", ""},
                                                     {"call", "Usage"},
                                                     {"q", "say \"hi\"\tnow"},
                                                     {"Help", ""}}));

  const struct {
    std::string tag, want;  // the value of key "k"
  } cases[] = {
      {R"(k:"a b c")", "a b c"},
      {R"(j:"x" k:"")", ""},
      {R"(k:"\u00c4\x41\101")", "\xc3\x84" "AA"},
      {R"(k:"bad\q")", ""},       // an escape that does not unquote
      {R"(j:x k:"v")", ""},       // unquoted value ends the scan
      {R"(j:"open k:"v")", ""},   // the first quote runs on
      {R"(k :"v")", ""},
      {R"(jk:"1" k:"2")", "2"},   // keys match exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // Indexing would create an empty entry for an absent key, so this table cannot tell absent
    // from empty; the map comparison above does.
    EXPECT_EQ(cfgopt::parseTags(c.tag, {"k"})["k"], c.want);
  }
}

}  // namespace
