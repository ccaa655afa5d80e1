/*
 * Checks how a RegCmdBlock owns, links and steps through its commands, and how they are written as
 * JSON. Add appends a command and returns a raw pointer for the test to fill in. Advance copies
 * book and page from the command at PC into the tracked address, moves PC on and tells whether a
 * command is left. RegCmdList shares ownership of the block, which keeps the commands and their
 * back links alive after the test drops its own pointer.
 */
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "regfile/regop/fakes.h"
#include "regfile/regop/regop.h"

namespace {

using namespace regop;
using regop_test::Add;
using regop_test::Addr;

// Tracked address as the engine's reset leaves it, with the fields Advance must keep.
const RegAddr tracked{.Model = 2, .VRM = true, .Saddr = 0x4c, .VirtualRegMap = 5, .Book = 0xff, .Page = 0xff,
                      .Offset = 0xff};

TEST(RegCmdBlock, AppendLinksCommand) {
  RegCmdBlock b;
  auto* w = Add<RegCmdWrite>(b, 3);
  ASSERT_EQ(b.Cmds.size(), 1u);
  EXPECT_EQ(b.Cmds[0].get(), w);
  // Through this link a command reaches the PC and tracked address of its block; Encode and
  // Execute return an error without it.
  EXPECT_EQ(w->Block, &b);
}

TEST(RegCmdBlock, Advance) {
  struct Row {
    const char* name;
    std::function<void(RegCmdBlock&)> fill;  // the command at PC 0, then one more
    RegAddr want;                            // tracked address after one Advance
  };
  // Only Book and Page differ from tracked, so a stray copy of Model, VRM, Saddr, VirtualRegMap or
  // Offset would fail the comparison.
  auto withBookPage = [](std::uint8_t book, std::uint8_t page) {
    RegAddr a = tracked;
    a.Book = book;
    a.Page = page;
    return a;
  };
  // The arguments of Addr are device address, offset, model, book and page. Book and page are
  // copied whatever the model: model 1 with book 9 and page 3 turns 0xff/0xff into 9/3.
  const Row rows[] = {
      {"write copies book and page", [](RegCmdBlock& b) { Add<RegCmdWrite>(b, 1)->Addr = Addr(0x30, 0x10, 2, 40, 1); },
       withBookPage(40, 1)},
      {"model 0 copies its zeros", [](RegCmdBlock& b) { Add<RegCmdRdBurst>(b, 1)->Addr = Addr(0x30, 0x10); },
       withBookPage(0, 0)},
      {"model 1 copies its unused book too",
       [](RegCmdBlock& b) { Add<RegCmdUpdtBits>(b, 1)->Addr = Addr(0x30, 0x10, 1, 9, 3); }, withBookPage(9, 3)},
      {"wait bits", [](RegCmdBlock& b) { Add<RegCmdWaitBits>(b, 1)->Addr = Addr(0x98, 0x01, 2, 2, 2); },
       withBookPage(2, 2)},
      {"burst write", [](RegCmdBlock& b) { Add<RegCmdWrBurst>(b, 1)->Addr = Addr(0x30, 0x01, 1, 0, 7); },
       withBookPage(0, 7)},
      {"delay leaves the address", [](RegCmdBlock& b) { Add<RegCmdDelay>(b, 1); }, tracked},
      {"lock leaves the address", [](RegCmdBlock& b) { Add<RegCmdLock>(b, 1); }, tracked},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RegCmdBlock b;
    b.Addr = tracked;
    r.fill(b);
    // With a second command in the list, the step from PC 0 to 1 still has something to run, so
    // Advance returns true.
    Add<RegCmdDelay>(b, 2);
    EXPECT_TRUE(b.Advance());
    EXPECT_EQ(b.PC, 1);
    EXPECT_EQ(b.Addr, r.want);
  }
}

TEST(RegCmdBlock, AdvanceAtTheEnd) {
  RegCmdBlock b;
  Add<RegCmdWrite>(b, 1)->Addr = Addr(0x30, 0x10, 1, 0, 1);
  Add<RegCmdWrite>(b, 2)->Addr = Addr(0x30, 0x10, 1, 0, 2);
  EXPECT_TRUE(b.Advance());
  EXPECT_FALSE(b.Advance());  // over the last command
  // The false result does not cancel the step: PC moves to one past the last index and page 2 is
  // copied.
  EXPECT_EQ(b.PC, 2);
  EXPECT_EQ(b.Addr.Page, 2);

  // PC off the list: nothing changes.
  for (std::int64_t pc : {2, 3, -1}) {
    SCOPED_TRACE(pc);
    b.PC = pc;
    // Set again for each PC, so that a copy made in any round would show.
    b.Addr = tracked;
    EXPECT_FALSE(b.Advance());
    EXPECT_EQ(b.PC, pc);
    EXPECT_EQ(b.Addr, tracked);
  }
  RegCmdBlock empty;
  EXPECT_FALSE(empty.Advance());
  EXPECT_EQ(empty.PC, 0);
}

// Every kind of command, as the compile reply writes it: meta fields without the block link,
// then the address, then the command's own fields.
TEST(RegCmdJson, EveryKind) {
  auto block = std::make_shared<RegCmdBlock>();
  const RegAddr a{.Model = 2, .Saddr = 0x30, .Book = 1, .Page = 2, .Offset = 0x40};
  const std::string addr = R"("Addr":{"Model":2,"VRM":false,"Saddr":48,"VirtualRegMap":0,"Book":1,"Page":2,"Offset":64})";
  struct Row {
    const char* kind;
    std::string want;
  };
  std::vector<Row> rows;

  auto* w = Add<RegCmdWrite>(*block, 1);
  w->Addr = a;
  w->Value = 0xaa;
  rows.push_back({"write", R"({"Line":1,"Label":"","Loc":0,)" + addr + R"(,"Value":170})"});
  auto* d = Add<RegCmdDelay>(*block, 2);
  // The delay is written as a count of nanoseconds, so 16 ms becomes 16000000.
  d->Delay = std::chrono::milliseconds(16);
  rows.push_back({"delay", R"({"Line":2,"Label":"","Loc":0,"Delay":16000000})"});
  auto* u = Add<RegCmdUpdtBits>(*block, 3);
  u->Addr = a;
  u->Mask = 0x90;
  u->Value = 0x80;
  rows.push_back({"update bits", R"({"Line":3,"Label":"","Loc":0,)" + addr + R"(,"Mask":144,"Value":128})"});
  auto* f = Add<RegCmdWaitBits>(*block, 4);
  f->Addr = a;
  f->Mask = 0x01;
  f->Value = 0x01;
  rows.push_back({"wait bits", R"({"Line":4,"Label":"","Loc":0,)" + addr + R"(,"Mask":1,"Value":1})"});
  auto* l = Add<RegCmdLock>(*block, 5);
  l->Lock = true;
  rows.push_back({"lock", R"({"Line":5,"Label":"","Loc":0,"Lock":true})"});
  auto* wb = Add<RegCmdWrBurst>(*block, 6);
  wb->Addr = a;
  // Bytes are written in base64: 00 11 22 becomes ABEi.
  wb->Values = {0x00, 0x11, 0x22};
  rows.push_back({"burst write", R"({"Line":6,"Label":"","Loc":0,)" + addr + R"(,"Values":"ABEi"})"});
  auto* rb = Add<RegCmdRdBurst>(*block, 7);
  rb->Addr = a;
  rb->Values.assign(4, 0);
  rows.push_back({"burst read", R"({"Line":7,"Label":"","Loc":0,)" + addr + R"(,"Values":"AAAAAA=="})"});
  auto* rb0 = Add<RegCmdRdBurst>(*block, 8);
  rb0->Addr = a;
  rows.push_back({"burst read of 0", R"({"Line":8,"Label":"","Loc":0,)" + addr + R"(,"Values":""})"});

  // Rows and commands are paired by index below, so each row must be pushed in the order its
  // command was added.
  ASSERT_EQ(block->Cmds.size(), rows.size());
  std::string all = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].kind);
    EXPECT_EQ(plat::json::Serialize(block->Cmds[i]->ToJson()), rows[i].want);
    all += (i ? "," : "") + rows[i].want;
  }
  all += "]";
  // The list handed on writes the same commands, whatever holds it.
  RegCmdList list(block);
  // From here the list is the only owner, and the raw pointers above stay valid only through it.
  block.reset();
  EXPECT_EQ(plat::json::Marshal(list), all);
}

TEST(RegCmdList, KeepsItsBlock) {
  RegCmdList none;
  EXPECT_EQ(none.Block(), nullptr);
  EXPECT_TRUE(none.Cmds().empty());
  // A list without a block is null in JSON, unlike the list of an empty block, which is [].
  EXPECT_EQ(plat::json::Marshal(none), "null");

  auto block = std::make_shared<RegCmdBlock>();
  RegCmdList empty(block);
  EXPECT_EQ(plat::json::Marshal(empty), "[]");

  // Added after the list was made, yet seen through its copy, because both refer to the same
  // block.
  Add<RegCmdLock>(*block, 1);
  RegCmdList copy = empty;
  block.reset();
  // With this owner gone too, copy alone keeps the block alive.
  empty = RegCmdList();
  ASSERT_EQ(copy.Cmds().size(), 1u);
  EXPECT_EQ(copy.Cmds()[0]->Block, copy.Block());  // the link is still good
}

}  // namespace
