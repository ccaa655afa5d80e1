// The tokenizer: word classes, bit patterns, white space, lines and its messages.
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "regfile/cfg/internal.h"
#include "support.h"

namespace {

using namespace cfg::internal;
using cfg_test::LockedMsgs;
using cfg_test::Msg;

TEST(ClassifyWord, Table) {
  // A decimal run too large for 64 bits is expected to stop at this value instead of wrapping or
  // failing.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::string word;
    int tok;
    std::int64_t value = 0;  // val, num, or mask << 8 | value of a pattern
  } rows[] = {
      // Two hexadecimal digits are always a VAL, whatever their case.
      {"00", VAL, 0}, {"09", VAL, 9}, {"10", VAL, 16}, {"ff", VAL, 255}, {"FF", VAL, 255}, {"Ab", VAL, 0xab},
      // Other runs of decimal digits are BIGVALs, also eight of 0 and 1.
      {"5", BIGVAL, 5}, {"0", BIGVAL, 0}, {"100", BIGVAL, 100}, {"010", BIGVAL, 10},
      {"11110000", BIGVAL, 11110000}, {"99999999999999999999999", BIGVAL, kMax},
      // Patterns need one of ".", "x" or "X".
      {"1xx0....", BITSPEC, 0x9080}, {"......01", BITSPEC, 0x0301}, {"xxxxxxxx", BITSPEC, 0},
      {"XXXX.0.1", BITSPEC, 0x0501}, {"1111000x", BITSPEC, 0xfef0},
      // Keywords are lower case and stand alone.
      {"r", READ}, {"w", WRITE}, {"d", DELAY}, {"s", SET}, {"f", WAIT}, {">", CONT},
      {"R", WordUnexpected}, {"W", WordUnexpected}, {"w30", WordUnexpected}, {">02", WordUnexpected},
      {"rw", WordUnexpected}, {"gg", WordUnexpected}, {"G1", WordUnexpected}, {"0x", WordUnexpected},
      {"1xx0...", WordUnexpected}, {"1xx0.....", WordUnexpected}, {"1xx0..y.", WordUnexpected},
      {"-5", WordUnexpected}, {"\xc3\xa9", WordUnexpected},
      // A comment starts only at the start of a word.
      {"#", WordComment}, {"#x", WordComment}, {"#w 30", WordComment}, {"01#x", WordUnexpected},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word);
    cfgSymType v;
    ASSERT_EQ(classifyWord(r.word, v), r.tok);
    // For keywords, comments and unexpected words just the token is compared, because those rows
    // leave the value at its default.
    if (r.tok == VAL) {
      EXPECT_EQ(v.val, r.value);
    } else if (r.tok == BIGVAL) {
      EXPECT_EQ(v.num, r.value);
    } else if (r.tok == BITSPEC) {
      // The low byte of the row is the pattern's value and the high byte its mask, so 0x9080
      // stands for value 0x80 under mask 0x90.
      EXPECT_EQ((bitspec{std::uint8_t(r.value), std::uint8_t(r.value >> 8)}), v.bits);
    }
  }
}

// The leftmost character is bit 7. In "1xx0...." bits 7 and 4 are given, so the mask is 0x80 +
// 0x10 = 0x90, and just bit 7 is one, so the value is 0x80. Words made up of eight digits work
// here too, although classifyWord takes them as decimal numbers before they get this far.
TEST(ParseBitspec, Table) {
  struct Row {
    std::string word;
    std::uint8_t mask, value;
  } rows[] = {
      {"1xx0....", 0x90, 0x80}, {"......01", 0x03, 0x01}, {"xxxxxxxx", 0, 0}, {"00000000", 0xff, 0},
      {"11111111", 0xff, 0xff}, {"0.1.X.x.", 0xa0, 0x20}, {".......1", 0x01, 0x01}, {"1.......", 0x80, 0x80},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word);
    bitspec b = parseBitspec(r.word);
    EXPECT_EQ(b.mask, r.mask);
    EXPECT_EQ(b.value, r.value);
  }
}

// What the tokenizer hands over for a text: "<line>:<token>" per token, the messages and the
// line given with the end of the text.
struct Scanned {
  std::vector<std::string> toks;
  std::vector<Msg> msgs;
  std::int64_t endLine = -1;
};

// The "#" in front of a BIGVAL keeps it apart from a VAL: the word "05" gives "05", while "5"
// gives "#5".
std::string Name(int tok, const cfgSymType& v) {
  switch (tok) {
    case VAL: return fmt::format("{:02x}", v.val);
    case BIGVAL: return fmt::format("#{}", v.num);
    case BITSPEC: return fmt::format("m{:02x}v{:02x}", v.bits.mask, v.bits.value);
    case READ: return "r";
    case WRITE: return "w";
    case DELAY: return "d";
    case SET: return "s";
    case WAIT: return "f";
    case CONT: return ">";
    case TokError: return "ERR";
  }
  // A token without a case still gets a visible text, so it shows up as a mismatch in the expected
  // list instead of vanishing.
  return fmt::format("?{}", tok);
}

Scanned Scan(const std::string& text) {
  LockedMsgs sink;
  cfgParserOut out(sink, "t.cfg");
  std::istringstream in(text);
  // The tokenizer waits for a token to be taken before it goes on, so it needs a thread of its own
  // while this one takes the tokens.
  std::thread t([&] { cfgScan(in, out); });
  Scanned s;
  for (;;) {
    cfgSymType v;
    int tok = out.Lex(v);
    // -1 marks the end of the text. The loop has to run until then, as a token left waiting would
    // keep the thread from ending and the join below from returning.
    if (tok == -1) break;
    // Line() is asked right after Lex, so it gives the line of the token just taken.
    s.toks.push_back(fmt::format("{}:{}", out.Line(), Name(tok, v)));
  }
  // Joining before the messages are collected makes sure that the tokenizer has added its last
  // one.
  t.join();
  s.msgs = sink.Take();
  s.endLine = out.Line();
  return s;
}

using Toks = std::vector<std::string>;

TEST(CfgScan, WhiteSpace) {
  struct Row {
    std::string name, text;
    Toks toks;
  } rows[] = {
      {"ascii", "w\t30\v02\f00 \r 11  ", {"1:w", "1:30", "1:02", "1:00", "1:11"}},
      {"leading", "   \t d 05", {"1:d", "1:05"}},
      {"nel and nbsp", "w\xc2\x85" "30\xc2\xa0" "02", {"1:w", "1:30", "1:02"}},
      {"ogham, mongolian", "d\xe1\x9a\x80" "05\xe1\xa0\x8e" "d", {"1:d", "1:05", "1:d"}},
      {"en quad, hair space", "d\xe2\x80\x80" "05\xe2\x80\x8a" "d", {"1:d", "1:05", "1:d"}},
      {"line, paragraph, narrow", "d\xe2\x80\xa8" "05\xe2\x80\xa9" "d\xe2\x80\xaf" "0a", {"1:d", "1:05", "1:d", "1:0a"}},
      {"math space, ideographic", "d\xe2\x81\x9f" "05\xe3\x80\x80" "d", {"1:d", "1:05", "1:d"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Scanned s = Scan(r.text);
    EXPECT_EQ(s.toks, r.toks);
    EXPECT_TRUE(s.msgs.empty());
  }
  // A zero-width space (U+200B) and a word joiner (U+2060) are not white space.
  Scanned s = Scan("d\xe2\x80\x8b" "05 \xe2\x81\xa0");
  // The zero-width space glues "d" and "05" into one unexpected word, so neither the keyword nor
  // the number is handed over.
  EXPECT_EQ(s.toks, Toks{});
  EXPECT_EQ(s.msgs, (std::vector<Msg>{{3, "t.cfg", 1, "cfg scanner: Unexpected token \"d\xe2\x80\x8b" "05\""},
                                      {3, "t.cfg", 1, "cfg scanner: Unexpected token \"\xe2\x81\xa0\""}}));
}

TEST(CfgScan, LinesAndComments) {
  struct Row {
    std::string name, text;
    Toks toks;
    // Counts line feeds, plus one for a last line that has text but no line feed: "d 05\nd" ends
    // at 2, "d\n\n05\n" at 3 and an empty text at 0. A carriage return alone does not end a line.
    // Tokens keep the line they stand on, even when a command runs over several lines.
    std::int64_t endLine;
  } rows[] = {
      {"empty", "", {}, 0},
      {"one line feed", "\n", {}, 1},
      {"last line without line feed", "d 05\nd", {"1:d", "1:05", "2:d"}, 2},
      {"no empty line after the last line feed", "d\n\n05\n", {"1:d", "3:05"}, 3},
      {"carriage returns", "d\r\n05\r\r\n\rd\r", {"1:d", "2:05", "3:d"}, 3},
      {"comment ends its line", "w 30 # 02 00\n02 #\n#w\n 00", {"1:w", "1:30", "2:02", "4:00"}, 4},
      {"command over lines", "w\n30\n\n02 11\n> 22", {"1:w", "2:30", "4:02", "4:11", "5:>", "5:22"}, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Scanned s = Scan(r.text);
    EXPECT_EQ(s.toks, r.toks);
    EXPECT_TRUE(s.msgs.empty());
    EXPECT_EQ(s.endLine, r.endLine);
  }
}

TEST(CfgScan, UnexpectedWordsAreReportedAndDropped) {
  Scanned s = Scan("w 30 02 00 zz\n01#x 05 # R\nR >02");
  EXPECT_EQ(s.toks, (Toks{"1:w", "1:30", "1:02", "1:00", "2:05"}));
  EXPECT_EQ(s.msgs, (std::vector<Msg>{{3, "t.cfg", 1, "cfg scanner: Unexpected token \"zz\""},
                                      {3, "t.cfg", 2, "cfg scanner: Unexpected token \"01#x\""},
                                      {3, "t.cfg", 3, "cfg scanner: Unexpected token \"R\""},
                                      {3, "t.cfg", 3, "cfg scanner: Unexpected token \">02\""}}));
}

TEST(CfgScan, LongestLine) {
  const std::string tooLong = "cfg scanner: line too long (more than 65535 bytes)";
  // Makes n bytes in total, with the ending counted in. padded(65535, "\r") is 65532 spaces, "05"
  // and the carriage return; padded(70000, "\n") is a line of 69999 bytes and its line feed.
  auto padded = [](std::size_t n, std::string end) { return std::string(n - 2 - end.size(), ' ') + "05" + end; };
  struct Row {
    std::string name, text;
    Toks toks;
    std::vector<Msg> msgs;
    std::int64_t endLine;
  } rows[] = {
      {"65535 bytes and a line feed", "d\n" + padded(65535, "") + "\nd", {"1:d", "2:05", "3:d"}, {}, 3},
      {"the carriage return counts", "d\n" + padded(65535, "\r") + "\nd", {"1:d", "2:05", "3:d"}, {}, 3},
      {"65536 bytes", "d\n" + padded(65536, "") + "\nd", {"1:d"}, {{3, "t.cfg", 1, tooLong}}, 1},
      {"65536 with the carriage return", "d\n" + padded(65536, "\r") + "\n", {"1:d"}, {{3, "t.cfg", 1, tooLong}}, 1},
      {"last line of 65535", "d\n" + padded(65535, ""), {"1:d", "2:05"}, {}, 2},
      {"last line of 65536", "d\n" + padded(65536, ""), {"1:d"}, {{3, "t.cfg", 1, tooLong}}, 1},
      {"first line too long", padded(70000, "\n") + "d 05", {}, {{3, "t.cfg", 0, tooLong}}, 0},
      {"70,000 bytes on line 3", "d 05\nd 0a\n" + padded(70000, "\n") + "d 05\n",
       {"1:d", "1:05", "2:d", "2:0a"}, {{3, "t.cfg", 2, tooLong}}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Scanned s = Scan(r.text);
    EXPECT_EQ(s.toks, r.toks);
    EXPECT_EQ(s.msgs, r.msgs);
    EXPECT_EQ(s.endLine, r.endLine);
  }
}

TEST(CfgScan, DelayThatDoesNotFitNanoseconds) {
  Scanned s = Scan("d 9223372036854\nd 9223372036855\nw 30 00 9223372036855");
  EXPECT_EQ(s.toks, (Toks{"1:d", "1:#9223372036854", "2:d", "2:ERR", "3:w", "3:30", "3:00", "3:#9223372036855"}));
  EXPECT_EQ(s.msgs, (std::vector<Msg>{{3, "t.cfg", 2, "cfg scanner: Delay too long \"9223372036855\""}}));
}

// Once stopped, the tokenizer abandons its pending token and reports nothing more.
TEST(CfgScan, StopsWhenTold) {
  std::string text = "d 05\n";
  // Each added line starts with a bad word, so a tokenizer that kept running after the stop would
  // leave messages behind.
  for (int i = 0; i < 10000; ++i) text += "zz d 05\n";
  LockedMsgs sink;
  cfgParserOut out(sink, "t.cfg");
  std::istringstream in(text);
  std::thread t([&] { cfgScan(in, out); });
  cfgSymType v;
  EXPECT_EQ(out.Lex(v), DELAY);
  // The stop has to come before the join, since the tokenizer is still waiting for someone to take
  // "05".
  out.sChan.Stop();
  t.join();
  // The "05" was waiting to be taken, so line 2 was never read.
  EXPECT_TRUE(sink.Take().empty());
  // The field can be read directly because the tokenizer's thread has ended.
  EXPECT_EQ(out.line, 1);
}

}  // namespace
