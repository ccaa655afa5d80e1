/*
 * Checks the text and sizes that commands yield, above all the select lines put before a register
 * access. encodeAddrSwitch compares the tracked address of the block with the target, returns the
 * map, book and page lines needed and updates the tracked fields. Encode puts that prefix before
 * the command's own line and also advances the block. The text of a command therefore depends on
 * those encoded before it, and a list must be encoded in order.
 */
#include <functional>

#include <gtest/gtest.h>

#include "regfile/regop/fakes.h"
#include "regfile/regop/regop.h"

namespace {

using namespace regop;
using regop_test::Add;
using regop_test::Addr;

// The state the engine's reset leaves: model 2, nothing selected.
const RegAddr reset{.Model = 2, .Book = 0xff, .Page = 0xff, .Offset = 0xff};

// Joins the text of the commands in list order. PC is rewound because each Encode advances it,
// while the tracked address stays as the caller set it. A failed Encode is recorded as a test
// failure and adds no text, and the loop goes on.
std::string encodeAll(RegCmdBlock& b) {
  std::string out;
  b.PC = 0;
  for (auto& c : b.Cmds) {
    auto t = c->Encode("cfg");
    // The streamed message is evaluated only when the check fails, so the error is not read from a
    // good result.
    EXPECT_TRUE(t) << t.error().text;
    if (t) out += *t;
  }
  return out;
}

TEST(Encode, WorkedExample) {
  RegCmdBlock b;
  b.Addr = reset;
  auto* w = Add<RegCmdWrite>(b, 1);
  w->Addr = Addr(0x30, 0x10, 1, 0, 1);
  w->Value = 0xaa;
  auto* s = Add<RegCmdUpdtBits>(b, 2);
  s->Addr = Addr(0x30, 0x08, 2, 0x28, 1);
  s->Mask = 0x0f;
  s->Value = 0x05;

  auto t = w->Encode("cfg");
  ASSERT_TRUE(t);
  // The tracked page 0xff differs from 1, so a page line comes first. Model 1 gets no book line.
  EXPECT_EQ(*t, "w 30 00 01\nw 30 10 aa\n");
  // No book line was written, yet the advance at the end of Encode copies the command's book 0
  // over 0xff.
  EXPECT_EQ(b.Addr.Book, 0);
  EXPECT_EQ(b.Addr.Page, 1);
  t = s->Encode("cfg");
  ASSERT_TRUE(t);
  // Book 0x28 differs from the tracked 0, and the tracked page is 1. The text therefore goes to
  // page 0, writes the book through register 7f, selects page 1 again and only then updates the
  // bits, with x for the four bits outside mask 0x0f.
  EXPECT_EQ(*t, "w 30 00 00\nw 30 7f 28\nw 30 00 01\ns 30 08 xxxx0101\n");
  EXPECT_EQ(b.PC, 2);
}

TEST(Encode, Formats) {
  struct Row {
    std::string format;
    std::string text;
    std::optional<std::string> err;
  };
  // Known formats other than cfg succeed with empty text. Names are matched by case, so CFG is
  // refused as unknown.
  const Row rows[] = {
      {"cfg", "w 30 F0 05\nw 30 00 02\nw 30 10 aa\n", {}},
      {"acx", "", {}},
      {"asm", "", {}},
      {"blk", "", {}},
      {"hdr", "", {}},
      {"xfg", "", {}},
      {"CFG", "", "Unknown format \"CFG\""},
      {"", "", "Unknown format \"\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.format);
    RegCmdBlock b;
    auto* w = Add<RegCmdWrite>(b, 1);
    // The fresh block tracks map 0 and page 0, so map 5 and page 2 each need a select line under
    // cfg.
    w->Addr = {.Model = 1, .VRM = true, .Saddr = 0x30, .VirtualRegMap = 5, .Page = 2, .Offset = 0x10};
    w->Value = 0xaa;
    auto t = w->Encode(r.format);
    if (r.err) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text, *r.err);
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(*t, r.text);
    }
    EXPECT_EQ(b.PC, 1);  // advanced whatever the format
    EXPECT_EQ(b.Addr.Page, 2);
    // Only "cfg" computes the select prefix, and with it the tracked map.
    EXPECT_EQ(b.Addr.VirtualRegMap, r.format == "cfg" ? 5 : 0);
  }
}

TEST(Encode, SelectPrefix) {
  struct Row {
    const char* name;
    RegAddr tracked;
    RegAddr a;
    std::string prefix;
    RegAddr after;
  };
  const RegAddr p1{.Model = 1, .Saddr = 0x30, .Page = 1, .Offset = 0x10};
  // Lines come in the order map, book, page. A book change is written from page 0, so tracked page
  // 3 is left and selected again even when the target page is also 3. In the last row the target
  // is page 0 itself, already selected for the book, and no closing page line follows.
  const Row rows[] = {
      {"all equal", {.Model = 1, .Page = 1}, p1, "", {.Model = 1, .Page = 1}},
      {"page differs", {.Model = 0, .Page = 3}, p1, "w 30 00 01\n", {.Model = 0, .Page = 1}},
      {"model 0 writes no page, yet tracks it", {.Model = 2, .Book = 4, .Page = 3},
       {.Model = 0, .Saddr = 0x30, .Book = 1, .Page = 7}, "", {.Model = 2, .Book = 4, .Page = 7}},
      {"model 1 writes no book", {.Book = 4}, {.Model = 1, .Saddr = 0x30, .Book = 1, .Page = 0}, "", {.Book = 4}},
      {"book from page 0", {.Model = 2}, {.Model = 2, .Saddr = 0x4c, .Book = 0x8c, .Page = 2},
       "w 4c 7f 8c\nw 4c 00 02\n", {.Model = 2, .Book = 0x8c, .Page = 2}},
      {"book from page 3 to page 3", {.Page = 3}, {.Model = 2, .Saddr = 0x30, .Book = 1, .Page = 3},
       "w 30 00 00\nw 30 7f 01\nw 30 00 03\n", {.Book = 1, .Page = 3}},
      {"map", {.Saddr = 0x11}, {.Model = 0, .VRM = true, .Saddr = 0x30, .VirtualRegMap = 0x12},
       "w 30 F0 12\n", {.Saddr = 0x11, .VirtualRegMap = 0x12}},
      {"same map", {.VirtualRegMap = 2}, {.VRM = true, .Saddr = 0x30, .VirtualRegMap = 2}, "", {.VirtualRegMap = 2}},
      {"no map line without VRM", {.VirtualRegMap = 2}, {.Saddr = 0x30, .VirtualRegMap = 5}, "",
       {.VirtualRegMap = 2}},
      {"map, book and page", {.Model = 2, .Book = 0xff, .Page = 0xff, .Offset = 0xff},
       {.Model = 2, .VRM = true, .Saddr = 0x30, .VirtualRegMap = 1, .Book = 0, .Page = 0},
       "w 30 F0 01\nw 30 00 00\nw 30 7f 00\n",
       {.Model = 2, .VirtualRegMap = 1, .Book = 0, .Page = 0, .Offset = 0xff}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RegCmdBlock b;
    b.Addr = r.tracked;
    // Called without Encode, so no Advance runs and the after column shows just what the prefix
    // step tracks: page for model 0 too, book only for model 2, and the map only with VRM. Saddr
    // keeps its old value.
    EXPECT_EQ(encodeAddrSwitch(b, r.a), r.prefix);
    EXPECT_EQ(b.Addr, r.after);
  }
}

TEST(Encode, OneTrackedAddressForEveryChip) {
  RegCmdBlock b;
  b.Addr = reset;
  Add<RegCmdWrite>(b, 1)->Addr = Addr(0x30, 0x10, 1, 0, 1);
  Add<RegCmdWrite>(b, 2)->Addr = Addr(0x4c, 0x10, 1, 0, 1);  // its chip never hears of page 1
  // The device address takes no part in the comparison: the first write sets the tracked page to
  // 1, and the second finds it equal.
  EXPECT_EQ(encodeAll(b), "w 30 00 01\nw 30 10 00\nw 4c 10 00\n");
}

TEST(Encode, BitSpec) {
  struct Row {
    std::uint8_t mask, value;
    const char* want;
  };
  // The highest bit is printed first, with x where the mask is 0. Mask 0x90 covers bits 7 and 4,
  // and value 0x80 sets only bit 7, which gives 1xx0xxxx.
  const Row rows[] = {
      {0x0f, 0x05, "xxxx0101"}, {0x00, 0xff, "xxxxxxxx"}, {0xff, 0x12, "00010010"},
      {0x90, 0x80, "1xx0xxxx"}, {0x01, 0x03, "xxxxxxx1"},  // value bits outside the mask do not show
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(bitSpecString(r.mask, r.value), r.want);
  }
}

// The "cfg" text and Size of each kind, starting where the tracked address needs no selects.
TEST(Encode, TextAndSizeByKind) {
  struct Row {
    const char* name;
    std::function<RegCmd*(RegCmdBlock&)> add;
    std::string text;
    std::int64_t size;
  };
  auto burst = [](auto* c, int n) {
    c->Addr = Addr(0x30, 0x10);
    for (int i = 1; i <= n; ++i) c->Values.push_back(std::uint8_t(i));
    return c;
  };
  // The inner lambda copies n, because it runs in the loop below, long after this call has
  // returned.
  auto wr = [&](int n) { return [=](RegCmdBlock& b) { return burst(Add<RegCmdWrBurst>(b, 1), n); }; };
  auto rd = [&](int n) { return [=](RegCmdBlock& b) { return burst(Add<RegCmdRdBurst>(b, 1), n); }; };
  auto delay = [](std::int64_t ns) {
    return [=](RegCmdBlock& b) {
      auto* d = Add<RegCmdDelay>(b, 1);
      d->Delay = std::chrono::nanoseconds(ns);
      return d;
    };
  };
  auto lock = [](bool on) {
    return [=](RegCmdBlock& b) {
      auto* l = Add<RegCmdLock>(b, 1);
      l->Lock = on;
      return l;
    };
  };
  // Size does not count text lines: an empty burst write has no text but size 2. The burst sizes
  // fit 2 + (n + 2) / 4 in integer division, so 5 bytes give 3 and 6 give 4. Delays are cut to
  // whole milliseconds, 2.5 ms becoming d 2, and burst read counts are in hex.
  const Row rows[] = {
      {"write",
       [](RegCmdBlock& b) {
         auto* w = Add<RegCmdWrite>(b, 1);
         w->Addr = Addr(0x30, 0x02);
         w->Value = 0x0b;
         return w;
       },
       "w 30 02 0b\n", 1},
      {"update bits",
       [](RegCmdBlock& b) {
         auto* s = Add<RegCmdUpdtBits>(b, 1);
         s->Addr = Addr(0x30, 0x40);
         s->Mask = 0x90;
         s->Value = 0x80;
         return s;
       },
       "s 30 40 1xx0xxxx\n", 2},
      {"wait bits",
       [](RegCmdBlock& b) {
         auto* f = Add<RegCmdWaitBits>(b, 1);
         f->Addr = Addr(0x4c, 0x41);
         f->Mask = 0x01;
         f->Value = 0x01;
         return f;
       },
       "f 4c 41 xxxxxxx1\n", 2},
      {"burst write of 0 writes nothing", wr(0), "", 2},
      {"burst write of 1", wr(1), "w 30 10 01\n", 2},
      {"burst write of 3", wr(3), "w 30 10 01\n> 02\n> 03\n", 3},
      {"burst write of 5", wr(5), "w 30 10 01\n> 02\n> 03\n> 04\n> 05\n", 3},
      {"burst write of 6", wr(6), "w 30 10 01\n> 02\n> 03\n> 04\n> 05\n> 06\n", 4},
      {"burst read of 0", rd(0), "r 30 10 00\n", 2},
      {"burst read of 2", rd(2), "r 30 10 02\n", 3},
      {"burst read of 9", rd(9), "r 30 10 09\n", 4},
      {"burst read of 255", rd(255), "r 30 10 ff\n", 2 + 257 / 4},
      {"delay 0", delay(0), "d 0\n", 1},
      {"delay 2.5 ms", delay(2'500'000), "d 2\n", 1},
      {"delay 100 ms", delay(100'000'000), "d 100\n", 1},
      {"lock", lock(true), "l 1\n", 1},
      {"unlock", lock(false), "l 0\n", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RegCmdBlock b;
    RegCmd* c = r.add(b);
    EXPECT_EQ(c->Size(), r.size);
    auto t = c->Encode("cfg");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, r.text);
    // PC moves on even for the burst write that yields no text.
    EXPECT_EQ(b.PC, 1);
  }
}

TEST(Encode, UnlinkedCommand) {
  // Built on its own rather than through Add, so it has no block to advance; the error identifies
  // it by Line.
  RegCmdLock l;
  l.Line = 4;
  auto t = l.Encode("cfg");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "Instruction at line 4 is not linked to a block");
}

}  // namespace
