// The address pass: selection writes folded into the addresses after them, and the block.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using cfg_test::LogCapture;
using cfg_test::Msg;
using cfg_test::Parse;
using Cmds = std::vector<std::string>;
using Msgs = std::vector<Msg>;

// Page selection only.
TEST(ResolveAddrs, WorkedExamplePages) {
  LogCapture log;
  auto p = Parse(
      "w 30 10 ff\n"
      "w 30 00 01\n"
      "w 30 10 aa\n"
      "r 4c 20 04\n"
      "w 30 00 00\n"
      "s 30 00 ......1.\n");
  EXPECT_EQ(p.cmds, (Cmds{"1 w R16@0x30 ff", "3 w P1_R16@0x30 aa", "4 r P1_R32@0x4c n=4", "6 s P0_R0@0x30 m=02 v=02"}));
  EXPECT_EQ(p.msgs, Msgs{});
  EXPECT_FALSE(p.result.Err);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Model=1\n"});
}

// Book, a refused book, and a map.
TEST(ResolveAddrs, WorkedExampleBooksAndMap) {
  LogCapture log;
  auto p = Parse(
      "w 30 00 00\n"
      "w 30 7f 8c\n"
      "w 30 00 02\n"
      "w 30 40 00 11 > 22 33\n"
      "w 30 7f 01\n"
      "f 30 41 .......1\n"
      "d 0a\n"
      "w 30 f0 05\n"
      "r 30 08 02\n",
      std::map<std::string, std::string>{{"inputFile", "books.cfg"}});
  EXPECT_EQ(p.cmds, (Cmds{"4 wb B140_P2_R64@0x30 00 11 22 33", "6 f B140_P2_R65@0x30 m=01 v=01", "7 d 10ms",
                          "9 r V5_B140_P2_R8@0x30 n=2"}));
  EXPECT_EQ(p.msgs, (Msgs{{3, "books.cfg", 5, "Attempt to set book without changing to page 0"}}));
  EXPECT_FALSE(p.result.Err);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Model=2\n"});
}

TEST(ResolveAddrs, TrackedAddress) {
  struct Row {
    std::string name, text;
    Cmds cmds;
    // Without a selection the model is 0, with pages it is 1, and a book write makes it 2 even
    // when the book is refused.
    std::string model;
  } rows[] = {
      {"nothing selected", "w 30 10 01", {"1 w R16@0x30 01"}, "Model=0"},
      {"book first, from page 0", "w 30 11 01\nw 30 7f 03\nw 30 11 02", {"1 w R17@0x30 01", "3 w B3_P0_R17@0x30 02"},
       "Model=2"},
      {"selection registers in other commands",
       "w 30 00 01 02\nf 30 7f ........\nr 30 f0 01\ns 30 00 ......1.",
       {"1 wb R0@0x30 01 02", "2 f R127@0x30 m=00 v=00", "3 r R240@0x30 n=1", "4 s R0@0x30 m=02 v=02"}, "Model=0"},
      {"one tracked address for every chip", "w 30 00 03\nw 4c 10 01", {"2 w P3_R16@0x4c 01"}, "Model=1"},
      {"a page after a book keeps model 2", "w 30 7f 01\nw 30 00 04\nw 30 10 01", {"3 w B1_P4_R16@0x30 01"},
       "Model=2"},
      {"a refused book still sets model 2", "w 30 00 04\nw 30 7f 01\nw 30 10 01", {"3 w B0_P4_R16@0x30 01"},
       "Model=2"},
      {"the map stays selected", "w 30 f0 02\nw 30 10 01\nw 30 00 01\nw 30 10 02",
       {"2 w V2_R16@0x30 01", "4 w V2_P1_R16@0x30 02"}, "Model=1"},
      {"a failed parse resolves nothing", "w 30 00 01\nw 30 10", {}, "Model=0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    auto p = Parse(r.text);
    EXPECT_EQ(p.cmds, r.cmds);
    EXPECT_EQ(log.lines, std::vector<std::string>{r.model + "\n"});
  }
}

TEST(ResolveAddrs, EveryCommandLinksToTheBlock) {
  auto p = Parse("w 30 00 01\nw 30 10 01\nd 05\nr 30 10 02\n");
  regop::RegCmdBlock* b = p.result.Cmds.Block();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->File, "<unknown>");
  EXPECT_EQ(b->PC, 0);
  EXPECT_EQ(b->Addr.String(), "P1_R0@0x00");  // the tracked address after the last selection
  ASSERT_EQ(b->Cmds.size(), 3u);
  for (auto& c : b->Cmds) EXPECT_EQ(c->Block, b);
}

// The text format's own example, line by line.
TEST(ParseCfg, Example) {
  auto p = Parse(
      "# board set-up\n"
      "w 30 02 00 11\n"
      "> 22\n"
      "r 30 10 04\n"
      "d 100 s 30 40 1xx0....\n"
      "f 4c 41 .......1 # ready\n");
  EXPECT_EQ(p.cmds, (Cmds{"2 wb R2@0x30 00 11 22", "4 r R16@0x30 n=4", "5 d 100ms", "5 s R64@0x30 m=90 v=80",
                          "6 f R65@0x4c m=01 v=01"}));
  EXPECT_EQ(p.msgs, Msgs{});
  EXPECT_FALSE(p.result.Err);
}

}  // namespace
