// The grammar, its line numbers and messages, and the tokenizer thread's life within parseCfg.
#include <dirent.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "regfile/cfg/internal.h"
#include "support.h"

namespace {

using cfg_test::Msg;
using cfg_test::Parse;
using Cmds = std::vector<std::string>;
using Msgs = std::vector<Msg>;

// The message for a text parsed without an inputFile parameter, hence the placeholder name.
Msg SyntaxError(std::int64_t line) { return {3, "<unknown>", line, "syntax error"}; }

TEST(ParseCfg, Grammar) {
  // A command is shown as its line, kind and operands, with registers in decimal: "r 30 10 04"
  // gives R16. In "s 30 41 1111000x" the x bit is left out of the mask, so m is 11111110 = fe and
  // v is 11110000 = f0. Two-digit delays are hex and other lengths decimal: "10" is 16 ms, "100"
  // is 100 ms. The longest delay accepted, 9223372036854 ms, is the last whole number of
  // milliseconds whose nanoseconds fit a signed 64-bit integer.
  struct Row {
    std::string text;
    Cmds cmds;             // empty with fails: no commands
    bool fails = false;    // "parse error"
    // Messages alone don't make a parse fail: after "w 30 02 00 zz" the unknown word is reported
    // and skipped, and the write stands.
    Msgs msgs = {};
  } rows[] = {
      {"", {}},
      {"# only comments\n\n   \n# and blanks", {}},
      {"r 30 10 04", {"1 r R16@0x30 n=4"}},
      {"r 30 00 00", {"1 r R0@0x30 n=0"}},
      {"r 30 00 ff", {"1 r R0@0x30 n=255"}},
      {"w 30 10 01 w 30 11 02", {"1 w R16@0x30 01", "1 w R17@0x30 02"}},
      {"w 30 10 01 02", {"1 wb R16@0x30 01 02"}},
      {"w 30 02 00 11 22", {"1 wb R2@0x30 00 11 22"}},
      {"w 30 02 00 > 11 > 22", {"1 wb R2@0x30 00 11 22"}},
      {"w 30 02 00 > 11 22 > 33 44", {"1 wb R2@0x30 00 11 22 33 44"}},
      {"d 0a", {"1 d 10ms"}},
      {"d 10", {"1 d 16ms"}},
      {"d 5", {"1 d 5ms"}},
      {"d 0", {"1 d 0ms"}},
      {"d 100", {"1 d 100ms"}},
      {"d 9223372036854", {"1 d 9223372036854ms"}},
      {"s 30 41 1111000x", {"1 s R65@0x30 m=fe v=f0"}},
      {"f 4c 41 .......1", {"1 f R65@0x4c m=01 v=01"}},
      {"w 30 02 00 zz", {"1 w R2@0x30 00"}, false, {{3, "<unknown>", 1, "cfg scanner: Unexpected token \"zz\""}}},
      // Syntax errors leave the whole text without commands.
      {"w 30 02", {}, true, {SyntaxError(1)}},
      {"w 30 02 11 >", {}, true, {SyntaxError(1)}},
      {"w 30 02 > 11", {}, true, {SyntaxError(1)}},
      {"w 30 0 1", {}, true, {SyntaxError(1)}},
      {"d 1xx0....", {}, true, {SyntaxError(1)}},
      {"s 30 41 11110000", {}, true, {SyntaxError(1)}},
      {"> 30", {}, true, {SyntaxError(1)}},
      {"d 05 d 05 r 30 10 04 05", {}, true, {SyntaxError(1)}},
      {"R 30 10 04", {}, true, {{3, "<unknown>", 1, "cfg scanner: Unexpected token \"R\""}, SyntaxError(1)}},
      // The tokenizer's refusal of a delay fails the parse with no second message.
      {"d 05\nd 9223372036855", {}, true, {{3, "<unknown>", 2, "cfg scanner: Delay too long \"9223372036855\""}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto p = Parse(r.text);
    EXPECT_EQ(p.cmds, r.cmds);
    EXPECT_EQ(p.msgs, r.msgs);
    if (r.fails) {
      // Must stop the test here, as the next line reads through Err.
      ASSERT_TRUE(p.result.Err);
      EXPECT_EQ(p.result.Err->text, "parse error");
    } else {
      EXPECT_FALSE(p.result.Err) << p.result.Err->text;
    }
    EXPECT_NE(p.result.Cmds.Block(), nullptr);  // also a failed parse has its (empty) block
  }
}

TEST(ParseCfg, LineNumbers) {
  struct Row {
    std::string name, text;
    Cmds cmds;
    Msgs msgs = {};
  } rows[] = {
      {"a write keeps its keyword's line", "# set-up\nw 30 10 11\n> 22\nd 0a\n",
       {"2 wb R16@0x30 11 22", "4 d 10ms"}},
      {"a delay keeps its line", "\n\n\n\nd 100\n\n\n\nr 30 10 01\n", {"5 d 100ms", "9 r R16@0x30 n=1"}},
      {"keyword alone on its line", "w\n30\n10\n11", {"1 w R16@0x30 11"}},
      {"syntax error after six good lines", "d 01\nd 02\nd 03\nd 04\nd 05\nd 06\nw 30 0 1\n", {}, {SyntaxError(7)}},
      {"end of text inside a command", "d 05\nd 05\nr 30 10", {}, {SyntaxError(3)}},
      {"end of text after blank lines", "d 05\nr 30 10\n\n# done\n", {}, {SyntaxError(4)}},
      {"word between two commands", "d 05\nzz\nd 0a", {"1 d 5ms", "3 d 10ms"},
       {{3, "<unknown>", 2, "cfg scanner: Unexpected token \"zz\""}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = Parse(r.text);
    EXPECT_EQ(p.cmds, r.cmds);
    EXPECT_EQ(p.msgs, r.msgs);
  }
}

TEST(ParseCfg, OverLongLineEndsTheText) {
  const std::string tooLong = "cfg scanner: line too long (more than 65535 bytes)";
  const std::string line3(70000, 'x');
  auto p = Parse("w 30 10 aa\nr 30 10 02\n" + line3 + "\nd 05\n");
  EXPECT_EQ(p.cmds, (Cmds{"1 w R16@0x30 aa", "2 r R16@0x30 n=2"}));
  EXPECT_EQ(p.msgs, (Msgs{{3, "<unknown>", 2, tooLong}}));
  // The text simply ends early, which is no error as long as the commands before it are complete.
  EXPECT_FALSE(p.result.Err);

  // A command cut off by the long line is incomplete at the end of the text.
  p = Parse("d 05\nw 30 10\n" + line3 + "\n");
  // The complete "d 05" is dropped too, since a syntax error leaves no commands at all.
  EXPECT_EQ(p.cmds, Cmds{});
  EXPECT_EQ(p.msgs, (Msgs{{3, "<unknown>", 2, tooLong}, SyntaxError(2)}));
}

TEST(ParseCfg, FileNameOfMessages) {
  struct Row {
    std::string name;
    // Missing parameters and a missing key both give "<unknown>", but an empty value counts as a
    // name and is used as it is.
    plat::json::Map<std::string> params;
    std::string file;
  } rows[] = {
      {"no parameters", std::nullopt, "<unknown>"},
      {"other parameters", std::map<std::string, std::string>{{"x", "y"}}, "<unknown>"},
      {"inputFile", std::map<std::string, std::string>{{"inputFile", "init.cfg"}}, "init.cfg"},
      {"empty inputFile", std::map<std::string, std::string>{{"inputFile", ""}}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // One message comes from the tokenizer and one from the parser, so both must take the name
    // from the same parameters.
    auto p = Parse("zz\nr", r.params);
    EXPECT_EQ(p.msgs, (Msgs{{3, r.file, 1, "cfg scanner: Unexpected token \"zz\""}, {3, r.file, 2, "syntax error"}}));
    EXPECT_EQ(p.result.Cmds.Block()->File, r.file);
  }
}

// A token source playing a script, which notes how many commands were built whenever the
// parser asked for a token.
struct ScriptedLexer : cfg::internal::cfgParserOut {
  struct Tok {
    int tok;
    std::uint8_t val = 0;
  };
  ScriptedLexer(regop::RegMsgs& m, std::vector<Tok> script) : cfgParserOut(m, "s.cfg"), script(std::move(script)) {}
  int Lex(cfg::internal::cfgSymType& v) override {
    // Noted before the token is handed over, so the count shows what the parser could finish
    // without seeing it.
    builtAtLex.push_back(built);
    // The position stays put at the end, so asking again gives the end again and curLine keeps the
    // last token's number.
    if (next == script.size()) return -1;
    v.val = script[next].val;
    // Puts each token on a line of its own, which makes the line of a syntax error tell the token
    // it was found at.
    curLine = std::int64_t(next + 1);
    return script[next++].tok;
  }
  std::vector<Tok> script;
  std::size_t next = 0;
  std::vector<std::int64_t> builtAtLex;
};

// A command completes as soon as its last token is taken; a write only on the token after
// its last data byte.
TEST(CfgParse, TakesATokenOnlyWhenItMustDecide) {
  using namespace cfg::internal;
  cfg_test::LockedMsgs sink;
  // A read and a delay, whose lengths are fixed, then a write with two data bytes, and a set that
  // breaks off after its first operand.
  ScriptedLexer lx(sink, {{READ}, {VAL, 0x30}, {VAL, 0x10}, {VAL, 4}, {DELAY}, {VAL, 5}, {WRITE}, {VAL, 0x30},
                          {VAL, 0x10}, {VAL, 0x11}, {VAL, 0x22}, {SET}, {VAL, 0x30}});
  EXPECT_EQ(cfgParse(lx), 1);
  //                                                  r  30 10 04 d  05 w  30 10 11 22 s  30 end
  EXPECT_EQ(lx.builtAtLex, (std::vector<std::int64_t>{0, 0, 0, 0, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3}));
  EXPECT_EQ(sink.Take(), (Msgs{{3, "s.cfg", 13, "syntax error"}}));
  // Three commands had been built by then, yet a failed parse leaves none of them behind.
  EXPECT_TRUE(lx.acc.empty());
}

TEST(CfgParse, UnknownTokenNumberFitsNoRule) {
  using namespace cfg::internal;
  cfg_test::LockedMsgs sink;
  // The number stands where a VAL is needed and must end in an ordinary syntax error at its own
  // line.
  ScriptedLexer lx(sink, {{DELAY}, {12345}});
  EXPECT_EQ(cfgParse(lx), 1);
  EXPECT_EQ(sink.Take(), (Msgs{{3, "s.cfg", 2, "syntax error"}}));
}

// Counts the entries of /proc/self/task, one for each thread of this process, passing over "." and
// "..".
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// parseCfg returns only after its tokenizer has ended, and nothing reaches the sink later.
TEST(ParseCfg, TokenizerNeverOutlivesTheParse) {
  std::string rest;
  // Long enough that the tokenizer still has much to read when the parser gives up early, and each
  // line holds a word that would cause a message if it were read on.
  for (int i = 0; i < 2000; ++i) rest += "zz d 05 r 30 10 01\n";
  struct Row {
    std::string name, text;
  } rows[] = {
      {"success", "d 05\n" + rest},
      {"syntax error early", "w 30 0 1\n" + rest},
      {"over-long line", "d 05\n" + std::string(70000, 'z') + "\n" + rest},
  };
  // Taken before any parse, so an equal count afterwards means that no tokenizer thread is left
  // running.
  const int before = Threads();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cfg_test::LockedMsgs sink;
    std::istringstream in(r.text);
    auto res = cfg::parseCfg(std::nullopt, in, sink);
    EXPECT_EQ(Threads(), before);
    std::size_t n = sink.Take().size();
    // Gives a late message time to arrive; without the pause the second count would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sink.Take().size(), n);
  }
}

}  // namespace
