/*
 * Exercises RegAddr as text, as a value built from bytes, as a hash key and as JSON. Tables of
 * rows drive the checks, and SCOPED_TRACE names the row that failed. The text depends on Model and
 * VRM, while equality, the hash and JSON cover fields the model leaves unused.
 */
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "regfile/regop/regop.h"
#include "regfile/regop/fakes.h"

namespace {

using regop::NewRegAddr;
using regop::RegAddr;

TEST(RegAddr, TextForm) {
  struct Row {
    RegAddr a;
    const char* want;
  };
  // Book, page and register print in decimal and the device address in two hex digits: under model
  // 1, page 3 and offset 127 at 0x98 give P3_R127@0x98.
  const Row rows[] = {
      {{.Model = 2, .Saddr = 0x30, .Book = 0, .Page = 1, .Offset = 16}, "B0_P1_R16@0x30"},
      {{.Model = 1, .Saddr = 0x98, .Page = 3, .Offset = 127}, "P3_R127@0x98"},
      {{.Model = 0, .VRM = true, .Saddr = 0x30, .VirtualRegMap = 2, .Offset = 5}, "V2_R5@0x30"},
      {{}, "R0@0x00"},
      {{.Model = 2, .Saddr = 0xff, .Book = 255, .Page = 255, .Offset = 255}, "B255_P255_R255@0xff"},
      // Fields the model or VRM leave unused do not show.
      {{.Model = 1, .Saddr = 0x30, .Book = 9, .Page = 2, .Offset = 1}, "P2_R1@0x30"},
      {{.Model = 0, .Saddr = 0x30, .VirtualRegMap = 7, .Page = 4, .Offset = 1}, "R1@0x30"},
      {{.Model = 2, .VRM = true, .Saddr = 0x4c, .VirtualRegMap = 0, .Book = 1, .Page = 2, .Offset = 3},
       "V0_B1_P2_R3@0x4c"},
      // A model nothing builds still shows its register.
      {{.Model = 7, .Saddr = 0x30, .Page = 4, .Offset = 5}, "R5@0x30"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(r.a.String(), r.want);
    EXPECT_EQ(fmt::format("{}", r.a), r.want);
  }
}

TEST(RegAddr, NewRegAddr) {
  struct Row {
    std::vector<std::uint8_t> bytes;
    RegAddr want;
    const char* text;
  };
  // The byte count picks the model and the last byte is the offset: 0x28 0x01 0x08 gives book 40,
  // page 1, register 8. An empty or four-byte input gives the default address.
  const Row rows[] = {
      {{}, {}, "R0@0x00"},
      {{0x7f}, {.Model = 0, .Offset = 127}, "R127@0x00"},
      {{0x01, 0x10}, {.Model = 1, .Page = 1, .Offset = 16}, "P1_R16@0x00"},
      {{0x28, 0x01, 0x08}, {.Model = 2, .Book = 40, .Page = 1, .Offset = 8}, "B40_P1_R8@0x00"},
      {{0x01, 0x02, 0x03, 0x04}, {}, "R0@0x00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    RegAddr a = NewRegAddr(r.bytes);
    EXPECT_EQ(a, r.want);
    EXPECT_EQ(a.String(), r.text);
  }
  EXPECT_EQ(NewRegAddr({0}), RegAddr{});
}

TEST(RegAddr, EqualityAndHashCoverEveryField) {
  const RegAddr base{.Model = 1, .Saddr = 0x30, .Page = 1, .Offset = 0x10};
  struct Row {
    const char* field;
    RegAddr other;
  };
  // Changes a copy, so each row differs from base in one field.
  auto with = [&](auto change) {
    RegAddr a = base;
    change(a);
    return a;
  };
  const Row rows[] = {
      {"Model", with([](RegAddr& a) { a.Model = 2; })},
      {"VRM", with([](RegAddr& a) { a.VRM = true; })},
      {"Saddr", with([](RegAddr& a) { a.Saddr = 0x31; })},
      {"VirtualRegMap (unused without VRM)", with([](RegAddr& a) { a.VirtualRegMap = 3; })},
      {"Book (unused in model 1)", with([](RegAddr& a) { a.Book = 1; })},
      {"Page", with([](RegAddr& a) { a.Page = 2; })},
      {"Offset", with([](RegAddr& a) { a.Offset = 0x11; })},
  };
  std::hash<RegAddr> h;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.field);
    EXPECT_NE(r.other, base);
    // A std::hash may collide in general; for these fixed values, a difference shows that the
    // field feeds the hash.
    EXPECT_NE(h(r.other), h(base));
    std::unordered_map<RegAddr, int> table{{base, 1}, {r.other, 2}};
    EXPECT_EQ(table.size(), 2u);
  }
  RegAddr copy = base;
  EXPECT_EQ(copy, base);
  EXPECT_EQ(h(copy), h(base));
}

TEST(RegAddr, Json) {
  // Saddr 0x30 comes out as the decimal number 48.
  RegAddr a{.Model = 2, .VRM = true, .Saddr = 0x30, .VirtualRegMap = 5, .Book = 140, .Page = 2, .Offset = 64};
  EXPECT_EQ(plat::json::Marshal(a),
            R"({"Model":2,"VRM":true,"Saddr":48,"VirtualRegMap":5,"Book":140,"Page":2,"Offset":64})");
}

}  // namespace
