// Simulated boards: device selection, the page and range checks, register keys and the VRM board.
#include "ksevm/sim_internal.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

using regop::RegAddr;
using Bytes = std::vector<uint8_t>;

// A model-2 address of the simulated chips.
RegAddr At(uint8_t book, uint8_t page, uint8_t reg, uint8_t saddr = 0x30) {
  // Three numbers make a book, page and register address; further down, two make a page and
  // register one and a single number a bare register. The bus address starts at 0 and has to be
  // set separately.
  RegAddr a = regop::NewRegAddr({book, page, reg});
  a.Saddr = saddr;
  return a;
}

class SimTest : public ::testing::Test {
 protected:
  // The boards live in maps shared by the whole program, so registers written by one test would
  // show up in the next without the reset. The pause is set to zero so that writes to the VRM
  // board do not each hold the test for half a second.
  SimTest() {
    ksevm::buildSimEvms();
    ksevm::resetSimRegisters();
    ksevm::setVrmWritePauseForTest(std::chrono::milliseconds(0));
    plat::log::SetObserverForTest([this](std::string_view l) { logged.emplace_back(l); });
  }
  ~SimTest() override {
    // The observer captures this fixture and must be gone before it is destroyed.
    plat::log::SetObserverForTest({});
    // A negative pause brings back the built-in one, which VrmPause below relies on when it runs
    // after these tests.
    ksevm::setVrmWritePauseForTest(std::chrono::milliseconds(-1));
  }

  ksevm::SimEvm& zc22() { return *ksevm::simEvms.at("simZC22"); }
  ksevm::VrmEvm& vrm() { return *ksevm::vrmEvms.at("sim-uq-evm"); }

  regop::RegXfer Put(const RegAddr& a, Bytes b) { return zc22().Write(a, b); }
  // Reads n bytes from the ZC22 board; the transfer result goes to x when the caller wants it.
  Bytes Get(const RegAddr& a, std::size_t n, regop::RegXfer* x = nullptr) {
    // Filled with 0xee so that bytes the read left alone can be told from registers that read as
    // 0.
    Bytes b(n, 0xee);
    regop::RegXfer r = zc22().Read(a, b);
    if (x) *x = r;
    return b;
  }
  // Looks for text anywhere in a line, so a match may come from any line since the last clear.
  bool Logged(const std::string& text) {
    for (auto& l : logged)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> logged;
};

TEST_F(SimTest, BoardsBuiltAtStartUp) {
  // The VRM board is kept in a map of its own and does not count among these three.
  ASSERT_EQ(ksevm::simEvms.size(), 3u);
  for (auto [id, name, pfwid, dev] : {std::tuple{"simZC22", "ZC22 Simulator", "FWIDLQ9ZC22", "LQ9ZC22-SIM"},
                                      std::tuple{"simZC20", "ZC20 Simulator", "FWIDLQ9ZC20", "LQ9ZC20-SIM"},
                                      std::tuple{"simZC14", "ZC14 Simulator", "FWIDLQ9ZC14", "LQ9ZC14-SIM"}}) {
    SCOPED_TRACE(id);
    ksevm::SimEvm& b = *ksevm::simEvms.at(id);
    EXPECT_EQ(b.EvmObj().Name, name);
    EXPECT_EQ(b.EvmObj().Interface, "sim");
    EXPECT_EQ(b.EvmObj().Pfwid, pfwid);
    ASSERT_EQ(b.sdev.size(), 1u);
    // The one device of each board is filed under the board's own id.
    const ksevm::SimDevice& d = b.sdev.at(id);
    EXPECT_EQ(d.Name, dev);
    EXPECT_EQ(d.Type, "pcodec");
    EXPECT_EQ(d.Saddr, 0x30);
    EXPECT_EQ(d.validMem.size(), 20u);
  }
  ksevm::VrmEvm& v = vrm();
  EXPECT_EQ(v.EvmObj().Name, "uQ EVM Simulator");
  EXPECT_EQ(v.EvmObj().Pfwid, "sim-uq-evm");
}

TEST_F(SimTest, ValidAndReservedRegisters) {
  struct Case {
    uint8_t book, page, reg;
    bool valid;
  };
  // The cases sit on both sides of the range edges. A range runs over page and register together:
  // in book 0x14 it starts at page 1 register 8 and ends at page 0x1a register 0x4c. So page 5
  // register 0 is valid although 0 is below 8, and page 1 register 7 is not.
  const std::vector<Case> cases = {
      {0x00, 0x00, 0x00, true},  {0x03, 0xff, 0xff, true},  {0x04, 0x00, 0x7f, true},
      {0x04, 0x00, 0x80, false}, {0x14, 0x00, 0x10, false}, {0x14, 0x01, 0x07, false},
      {0x14, 0x01, 0x08, true},  {0x14, 0x05, 0x00, true},  {0x14, 0x1a, 0x4c, true},
      {0x14, 0x1a, 0x4d, false}, {0x3c, 0x00, 0x20, false}, {0x78, 0x00, 0x0f, false},
      {0x78, 0x00, 0x10, true},  {0x78, 0x00, 0x14, true},  {0x78, 0x00, 0x15, false},
      {0x78, 0x00, 0x18, true},  {0x78, 0x00, 0x31, true},  {0x78, 0x00, 0x33, false},
      {0x28, 0x00, 0x01, true},  {0x28, 0x09, 0x48, true},  {0xff, 0xff, 0xff, false},
  };
  const auto& ranges = zc22().sdev.at("simZC22").validMem;
  for (const Case& c : cases) {
    RegAddr a = At(c.book, c.page, c.reg);
    SCOPED_TRACE(a.String());
    EXPECT_EQ(ksevm::inValidMem(a, ranges), c.valid);
    a.VRM = true;  // the map flag plays no part in the test
    a.VirtualRegMap = 3;
    EXPECT_EQ(ksevm::inValidMem(a, ranges), c.valid);
  }
  // With no ranges at all, no address is valid.
  EXPECT_FALSE(ksevm::inValidMem(At(0, 0, 0), {}));
}

// A transfer goes byte by byte and stops at the first one it cannot move; Count tells how many
// were moved before that.
TEST_F(SimTest, TransferFailures) {
  struct Case {
    std::string what;
    RegAddr addr;
    std::size_t n;
    bool write;
    int64_t count;
    std::string err;
  };
  // Reading 4 bytes from register 254 moves 254 and 255, then fails, and the message names 255,
  // the last register on the page. A reserved register is named itself: 3 bytes from 0x13 move
  // 0x13 and 0x14 and fail at 0x15, printed as R21. A bus address without a device fails before
  // anything moves.
  const std::vector<Case> cases = {
      {"read over the page end", At(0, 0, 254), 4, false, 2,
       "Attempt to read beyond page boundary at B0_P0_R255@0x30 on (simZC22:LQ9ZC22-SIM).  Not currently supported"},
      {"write over the page end", At(0, 0, 255), 2, true, 1,
       "Attempt to write beyond page boundary at B0_P0_R255@0x30 on (simZC22:LQ9ZC22-SIM).  Not currently supported"},
      {"reserved", At(4, 0, 0x80), 1, true, 0,
       "Attempt to write reserved location B4_P0_R128@0x30 on (simZC22:LQ9ZC22-SIM)"},
      {"into a reserved register", At(0x78, 0, 0x13), 3, true, 2,
       "Attempt to write reserved location B120_P0_R21@0x30 on (simZC22:LQ9ZC22-SIM)"},
      {"reserved read", At(0x14, 0, 0), 1, false, 0,
       "Attempt to read reserved location B20_P0_R0@0x30 on (simZC22:LQ9ZC22-SIM)"},
      {"no such device", At(0, 0, 1, 0x31), 1, false, 0, "Slave address 0x31 not found in EVM simZC22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The size of the register map is checked for each case, so values from the case before must
    // be gone.
    ksevm::resetSimRegisters();
    Bytes buf(c.n, 0x5a);
    regop::RegXfer x = c.write ? zc22().Write(c.addr, buf) : zc22().Read(c.addr, buf);
    EXPECT_EQ(x.Count, c.count);
    ASSERT_TRUE(x.Err);
    EXPECT_EQ(x.Err->text, c.err);
    // Only the bytes counted moved.
    const auto& regs = zc22().sdev.at("simZC22").regMap;
    // Each byte written adds one entry, while reading adds none, even for the two bytes that were
    // read successfully.
    EXPECT_EQ(regs.size(), c.write ? static_cast<std::size_t>(c.count) : 0u);
  }
}

TEST_F(SimTest, TransferStopsWhereItFailsAndKeepsWhatMoved) {
  // Registers 0x13 and 0x14 take 1 and 2; the 3 meets the reserved 0x15. The bytes already written
  // are not taken back.
  regop::RegXfer w = Put(At(0x78, 0, 0x13), {1, 2, 3});
  EXPECT_EQ(w.Count, 2);
  EXPECT_EQ(zc22().sdev.at("simZC22").curReg, At(0x78, 0, 0x15));  // where it failed
  EXPECT_EQ(Get(At(0x78, 0, 0x13), 2), (Bytes{1, 2}));

  ASSERT_EQ(Put(At(0, 0, 254), {9, 8}).Count, 2);
  regop::RegXfer r;
  // The two bytes past the page end keep their fill value, so a short read leaves the rest of the
  // caller's buffer as it was.
  EXPECT_EQ(Get(At(0, 0, 254), 4, &r), (Bytes{9, 8, 0xee, 0xee}));
  EXPECT_EQ(r.Count, 2);
}

// Registers are stored under a key made from the address, and these checks show which parts of the
// address count towards it.
TEST_F(SimTest, RegisterKeys) {
  // Never written reads 0.
  regop::RegXfer x;
  EXPECT_EQ(Get(At(0, 0, 7), 1, &x), Bytes{0});
  EXPECT_EQ(x.Count, 1);
  EXPECT_FALSE(x.Err);

  // Bus address 0 and the chip's own reach the same register.
  ASSERT_EQ(Put(At(0, 1, 2, 0), {0x11}).Count, 1);
  EXPECT_EQ(Get(At(0, 1, 2, 0x30), 1), Bytes{0x11});
  EXPECT_TRUE(Logged("Slave address not set"));
  ASSERT_EQ(Put(At(0, 1, 3, 0x30), {0x22}).Count, 1);
  EXPECT_EQ(Get(At(0, 1, 3, 0), 1), Bytes{0x22});

  // Another model, or the map flag, names a register of its own.
  ASSERT_EQ(Put(At(0, 0, 5), {0x33}).Count, 1);
  // Same register number, but a bare register address instead of a book and page one, so the 0x33
  // is not found.
  EXPECT_EQ(Get(regop::NewRegAddr({5}), 1), Bytes{0});
  RegAddr mapped = At(0, 0, 5);
  mapped.VRM = true;
  EXPECT_EQ(Get(mapped, 1), Bytes{0});
  ASSERT_EQ(Put(mapped, {0x44}).Count, 1);
  EXPECT_EQ(Get(At(0, 0, 5), 1), Bytes{0x33});

  struct Case {
    RegAddr in, key;
  };
  // Fields the model does not use are filled in on purpose: paged has a book it ignores, flat a
  // book and a page.
  RegAddr paged = regop::NewRegAddr({7, 9});
  paged.Book = 4;
  paged.Saddr = 0x30;
  RegAddr flat = regop::NewRegAddr({9});
  flat.Book = 4;
  flat.Page = 7;
  // The key clears the bus address and whatever the model leaves unused. For paged, book 4 and bus
  // address 0x30 vanish and page 7, register 9 remain; for flat, register 9 alone is left.
  const std::vector<Case> cases = {
      {At(1, 2, 3), At(1, 2, 3, 0)},
      {paged, regop::NewRegAddr({7, 9})},
      {flat, regop::NewRegAddr({9})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.String());
    EXPECT_EQ(ksevm::regKey(c.in), c.key);
  }
}

TEST_F(SimTest, EmptyTransferMovesNothing) {
  regop::RegXfer x = zc22().Write(At(0, 0, 1), {});
  EXPECT_EQ(x.Count, 0);
  EXPECT_FALSE(x.Err);
  EXPECT_TRUE(Logged("SimEvmWrite(B0_P0_R1@0x30,0)"));
  // Even without bytes to move, the device's current register is set to the address given.
  EXPECT_EQ(zc22().sdev.at("simZC22").curReg, At(0, 0, 1));
}

TEST_F(SimTest, ResetForgetsEveryValue) {
  ASSERT_EQ(Put(At(0, 0, 9), {0x77}).Count, 1);
  ksevm::resetSimRegisters();
  EXPECT_EQ(Get(At(0, 0, 9), 1), Bytes{0});
}

// With two devices, bus address 0 no longer says which one is meant, so the transfer is refused
// instead of taking the first.
TEST_F(SimTest, MultiDeviceBoardNeedsABusAddress) {
  // A copy of the existing device, given its own id and bus address so that the two can be told
  // apart.
  ksevm::SimDevice second = zc22().sdev.at("simZC22");
  second.Id = "other";
  second.Saddr = 0x31;
  zc22().sdev.emplace("other", second);
  Bytes b(1);
  regop::RegXfer x = zc22().Read(At(0, 0, 1, 0), b);
  EXPECT_EQ(x.Count, 0);
  ASSERT_TRUE(x.Err);
  EXPECT_EQ(x.Err->text, "Slave address not set in a multi-device EVM");
  EXPECT_TRUE(Logged("Slave address not set in a multi-device EVM"));
  // Devices are found by bus address, not by their key in the map: 0x31 leads to "other".
  auto d = zc22().findSlave(At(0, 0, 1, 0x31));
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->Id, "other");
}

// Both kinds of board answer these calls alike. Flashing succeeds, and parameters read as an empty
// record.
TEST_F(SimTest, OtherOperationsOfBothKinds) {
  for (ksevm::EvmOps* b : {static_cast<ksevm::EvmOps*>(&zc22()), static_cast<ksevm::EvmOps*>(&vrm())}) {
    SCOPED_TRACE(b->EvmObj().Id);
    std::istringstream image("x");
    EXPECT_TRUE(b->FlashFirmware("fw", image));
    EXPECT_EQ(b->GetFWVersion().value(), "v1.0");
    auto p = b->ReadParams(0xa0);
    ASSERT_TRUE(p);
    EXPECT_EQ(plat::json::Marshal(*p), R"({"Fwid":"","Swid":"","Freq":0,"Features":0})");
    // The write reports success, and the read at 0xa4 that follows still gives the empty record.
    EXPECT_TRUE(b->WriteParams(0xa0, {"F", "S", 1, 2}));
    EXPECT_EQ(plat::json::Marshal(*b->ReadParams(0xa4)), R"({"Fwid":"","Swid":"","Freq":0,"Features":0})");
    // Of the values passed, the first arrives in Pfwid; Pswid stays empty and Sfreq stays 0.
    ASSERT_TRUE(b->SetPrimaryParams("NEWFW", "ignored", 5));
    ASSERT_TRUE(b->SetSecondaryFWID("SEC"));
    EXPECT_EQ(b->EvmObj().Pfwid, "NEWFW");
    EXPECT_EQ(b->EvmObj().Sfwid, "SEC");
    EXPECT_EQ(b->EvmObj().Pswid, "");
    EXPECT_EQ(b->EvmObj().Sfreq, 0);
  }
  EXPECT_EQ(vrm().findSlave(At(0, 0, 1, 0x30)).error().text, "Slave address 0x30 not found in EVM sim-uq-evm");
}

// Count covers the whole buffer although a single byte is stored or filled in, so a caller cannot
// tell from it that the rest was left out.
TEST_F(SimTest, VrmBoardMovesOnlyTheFirstByte) {
  RegAddr a = regop::NewRegAddr({1, 2});
  const Bytes out = {0x42, 0x43, 0x44};
  regop::RegXfer w = vrm().Write(a, out);
  EXPECT_EQ(w.Count, 3);
  EXPECT_FALSE(w.Err);
  EXPECT_TRUE(Logged("VrmEvmWrite(P1_R2@0x00,3)"));
  // The nines show what the read leaves alone: the first byte becomes 0x42 and the other two stay.
  Bytes in = {0, 9, 9};
  regop::RegXfer r = vrm().Read(a, in);
  EXPECT_EQ(r.Count, 3);
  EXPECT_EQ(in, (Bytes{0x42, 9, 9}));
  EXPECT_TRUE(Logged("VrmEvmRead(P1_R2@0x00,3)"));

  // The key is the text form: another bus address is another cell.
  RegAddr other = a;
  other.Saddr = 0x30;
  ASSERT_EQ(vrm().Read(other, in).Count, 3);
  // in[0] held 0x42 from the read before, so the 0 proves that an unwritten cell was read and put
  // there.
  EXPECT_EQ(in[0], 0);

  EXPECT_EQ(vrm().Write(a, {}).Count, 0);
  EXPECT_EQ(vrm().Read(a, {}).Count, 0);
  // The empty write and read before this must not disturb the stored byte.
  EXPECT_EQ(vrm().regs.at(a.String()), 0x42);
}

TEST_F(SimTest, VrmRegister3IsDecoded) {
  struct Case {
    RegAddr addr;
    uint8_t value;
    std::string line;
  };
  // A book, a page, a bus address and the map flag are all set, to show that register number 3
  // alone triggers the decoding.
  RegAddr booked = At(7, 1, 3, 0x40);
  booked.VRM = true;
  // The high four bits are vol, the next is mute, the next two are input and the lowest is a/b.
  // 0xa5 is 1010 0 10 1, which gives 10, 0, 2 and 1. The value is printed in hex without padding,
  // so 0x05 shows as 5.
  const std::vector<Case> cases = {
      {regop::NewRegAddr({3}), 0xa5, "REG3(a5): vol=10 mute=0 input=2 a/b=1"},
      {booked, 0x05, "REG3(5): vol=0 mute=0 input=2 a/b=1"},
      {regop::NewRegAddr({3}), 0xff, "REG3(ff): vol=15 mute=1 input=3 a/b=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    logged.clear();
    ASSERT_EQ(vrm().Write(c.addr, Bytes{c.value}).Count, 1);
    EXPECT_TRUE(Logged(c.line));
  }
  // Cleared first, because the REG3 lines of the cases above would otherwise make the next check
  // fail.
  logged.clear();
  ASSERT_EQ(vrm().Write(regop::NewRegAddr({4}), Bytes{0xa5}).Count, 1);
  EXPECT_FALSE(Logged("REG3"));
}

// Runs outside the fixture so that the built-in pause applies.
TEST(VrmPause, EveryWriteHoldsTheCallerHalfASecond) {
  ksevm::buildSimEvms();
  ksevm::VrmEvm& vrm = *ksevm::vrmEvms.at("sim-uq-evm");
  EXPECT_EQ(ksevm::kVrmWritePause, std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(vrm.Write(regop::NewRegAddr({9}), Bytes{1}).Count, 1);
  // Checks a lower bound only, since a busy machine may take longer; the steady clock is not moved
  // by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, ksevm::kVrmWritePause);
}

}  // namespace
