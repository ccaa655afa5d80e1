// Register transfers: selection writes, chunking and the NAK retry.
#include <numeric>

#include <gtest/gtest.h>

#include "emu_fixture.h"

namespace evmtest {
namespace {

// Drives evm_read and evm_write and compares the exact requests they put on the wire. The mode
// byte picks the selections in front of the data: the low bits say whether book and page, page
// alone or nothing is written, and 0x80 adds a register map selection and sends each selection as
// its own exchange. Selections shrink the room for data, so they also set the chunk size. The
// error tests plant faults at chosen exchanges and count the requests that follow, since retries
// depend on the mode and on the bus address.
constexpr uint8_t kRead = 3, kWrite = 2;
// The bus address that gets release writes to register 0xF2 after a refusal; kChip stands for an
// address that does not.
constexpr uint8_t kStuck = 0x38;

// Counts up from from + 1, wrapping in a byte. It starts at 1 by default, so written data differs
// from untouched zeros, and a chunk taken from the wrong offset shows.
Bytes Pattern(std::size_t n, std::size_t from = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), static_cast<uint8_t>(from + 1));
  return b;
}
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

class TransferTest : public EmuTest {
 protected:
  void SetUp() override {
    EmuTest::SetUp();
    auto b = Plain();
    b.AddChip(kStuck);
    Attach("b", b);
    h = Open("b");
    ASSERT_NE(h, nullptr);
  }

  // The next exchange's number on the board, for faults that must hit one exchange.
  uint64_t Next(uint64_t after = 1) { return Now("b").exchanges + after; }

  evm_handle* h = nullptr;
};

TEST_F(TransferTest, RequestsOfEachMode) {
  // The register word 0x12340010 splits into book 0x12, page 0x34 and register 0x10. A book
  // selection takes three writes: page 0, then the book into 0x7F, then the wanted page.
  const Bytes T = Target(kChip), P0 = RegWrite(0x00, 0), B = RegWrite(0x7F, 0x12), P = RegWrite(0x00, 0x34);
  const Bytes V = RegWrite(0xF0, 3);
  const Bytes pat = Pattern(100);
  struct Case {
    const char* name;
    uint8_t mode, op;
    uint32_t reg, len;
    // Chunk sizes follow from the 64-byte limit: 64 less header 4, target 4 and register segment
    // header 4 leaves 52, and each 5-byte selection in the same request takes its share, giving 47
    // with page and 37 with book and page. Map modes use one byte less, 51, 46 and 36, although
    // their selections travel separately. The register advances in 8 bits: 0xF0 + 52 gives 0x24
    // and no carry into the page.
    std::vector<Bytes> want;
  } cases[] = {
      {"read 100 from 0xC0, register only", 0x02, kRead, 0x123400C0, 100,
       {Dev({T, RegData(kRead, 0xC0, Zeros(52))}), Dev({T, RegData(kRead, 0xF4, Zeros(48))})}},
      {"register number wraps, page stays", 0x02, kRead, 0x123400F0, 100,
       {Dev({T, RegData(kRead, 0xF0, Zeros(52))}), Dev({T, RegData(kRead, 0x24, Zeros(48))})}},
      {"write 40 with book and page", 0x00, kWrite, 0x12340010, 40,
       {Dev({T, P0, B, P, RegData(kWrite, 0x10, Slice(pat, 0, 37))}),
        Dev({T, P0, B, P, RegData(kWrite, 0x35, Slice(pat, 37, 3))})}},
      {"read 48 with page", 0x01, kRead, 0x12340010, 48,
       {Dev({T, P, RegData(kRead, 0x10, Zeros(47))}), Dev({T, P, RegData(kRead, 0x3F, Zeros(1))})}},
      {"write 51 with map", 0x82, kWrite, 0x12340010, 51, {Dev({T, V}), Dev({T, RegData(kWrite, 0x10, Slice(pat, 0, 51))})}},
      {"write 52 with map", 0x82, kWrite, 0x12340010, 52,
       {Dev({T, V}), Dev({T, RegData(kWrite, 0x10, Slice(pat, 0, 51))}), Dev({T, V}),
        Dev({T, RegData(kWrite, 0x43, Slice(pat, 51, 1))})}},
      {"read 47 with map and page", 0x81, kRead, 0x12340010, 47,
       {Dev({T, V}), Dev({T, P}), Dev({T, RegData(kRead, 0x10, Zeros(46))}), Dev({T, V}), Dev({T, P}),
        Dev({T, RegData(kRead, 0x3E, Zeros(1))})}},
      {"write 37 with map, book and page", 0x80, kWrite, 0x12340010, 37,
       {Dev({T, V}), Dev({T, P0}), Dev({T, B}), Dev({T, P}), Dev({T, RegData(kWrite, 0x10, Slice(pat, 0, 36))}),
        Dev({T, V}), Dev({T, P0}), Dev({T, B}), Dev({T, P}), Dev({T, RegData(kWrite, 0x34, Slice(pat, 36, 1))})}},
      {"zero length", 0x02, kRead, 0x10, 0, {Dev({T, RegData(kRead, 0x10, {})})}},
      {"zero length with map", 0x82, kWrite, 0x10, 0, {Dev({T, V}), Dev({T, RegData(kWrite, 0x10, {})})}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hidemu::ClearLog(dir, "b");
    Bytes buf = c.op == kWrite ? Slice(pat, 0, c.len) : Zeros(c.len);
    // Map 3 is passed in every case, yet register 0xF0 is written just in the modes with 0x80.
    int r = c.op == kWrite ? evm_write(h, c.mode, kChip, 3, c.reg, buf.data(), c.len)
                           : evm_read(h, c.mode, kChip, 3, c.reg, buf.data(), c.len);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Requests("b"), c.want);
  }
  // The first request of the book-and-page write is exactly the 64-byte limit.
  EXPECT_EQ(cases[2].want[0].size(), 64u);
}

TEST_F(TransferTest, DataReachesTheSelectedRegisters) {
  struct Case {
    const char* name;
    uint8_t mode, map;
    // Both lengths exceed one chunk (37 and 36 bytes), so the selections and the register have to
    // be right for the second chunk as well.
    uint32_t len;
  } cases[] = {{"book and page", 0x00, 0, 40}, {"map, book and page", 0x80, 3, 60}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = Pattern(c.len, c.mode);
    ASSERT_EQ(evm_write(h, c.mode, kChip, c.map, 0x12340010, data.data(), c.len), 0);
    auto chip = Now("b").chips[kChip];
    for (uint32_t i = 0; i < c.len; ++i) ASSERT_EQ(chip.Reg(c.map, 0x12, 0x34, 0x10 + i), data[i]) << i;
    Bytes back(c.len);
    ASSERT_EQ(evm_read(h, c.mode, kChip, c.map, 0x12340010, back.data(), c.len), 0);
    EXPECT_EQ(back, data);
  }
}

TEST_F(TransferTest, AFailedExchangeEndsTheTransfer) {
  struct Case {
    const char* name;
    uint8_t mode;
    hidemu::Fault fault;  // from is relative: 1 is the transfer's first exchange
    int want;
    // Requests up to the end of a 100-byte read. In mode 0x82 that is two chunks of two exchanges
    // each, so one repeated selection makes 2 + 1 + 2 = 5. Without the map flag a refusal or
    // silence ends the transfer at once with 1; with it the exchange is tried once more, and a
    // second failure gives -1. A lost link costs 4 tries and 3 handshakes of 2 requests, 10 in
    // all.
    std::size_t requests;
  } cases[] = {
      {"not acknowledged at once", 0x00, {"nak", -1, 1, 1}, 1, 1},
      {"no answer to the second chunk", 0x02, {"silent", -1, 2, 1}, 1, 2},
      {"report not written", 0x01, {"write", -1, 1, 1}, -1, 0},
      {"map mode retries a NAK once", 0x82, {"nak", -1, 1, 1}, 0, 2 + 1 + 2},
      {"map mode NAK twice", 0x82, {"nak", -1, 1, 2}, -1, 2},
      {"map mode, no answer twice", 0x81, {"silent", -1, 2, 2}, -1, 3},
      {"link lost for good", 0x02, {"mismatch", -1, 1, -1}, -1, 10},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hidemu::Fault f = c.fault;
    f.from = Next(f.from);
    AddFault("b", f);
    hidemu::ClearLog(dir, "b");
    Bytes buf = Zeros(100);
    EXPECT_EQ(evm_read(h, c.mode, kChip, 0, 0x10, buf.data(), 100), c.want);
    EXPECT_EQ(Requests("b").size(), c.requests);
    // The cases share one handle, so the fault is removed and the handshake run again before the
    // next case starts.
    ASSERT_TRUE(hidemu::Update(dir, "b", [](hidemu::Board& b) { b.faults.clear(); }));
    ASSERT_EQ(evm_sync(h), 0);
  }
}

TEST_F(TransferTest, ModeOutsideTheSixIsRefused) {
  uint8_t buf[4] = {};
  // Valid are 0x00 to 0x02 and the same three with 0x80. Other values are turned down before
  // anything is written.
  EXPECT_EQ(evm_read(h, 0x03, kChip, 0, 0x10, buf, 4), -1);
  EXPECT_EQ(evm_write(h, 0x83, kChip, 0, 0x10, buf, 4), -1);
  EXPECT_TRUE(Requests("b").empty());
}

TEST_F(TransferTest, StuckBusAddressIsReleasedByRegisterF2) {
  const Bytes T = Target(kStuck), V = RegWrite(0xF0, 0), release = Dev({T, RegWrite(0xF2, 0)});
  Bytes data = Pattern(10);

  // First exchange and five release writes not acknowledged, the sixth is.
  AddFault("b", {"nak", kStuck, 0, 6});
  EXPECT_EQ(evm_write(h, 0x82, kStuck, 0, 0x10, data.data(), 10), 0);
  std::vector<Bytes> want = {Dev({T, V})};
  want.insert(want.end(), 6, release);
  want.push_back(Dev({T, V}));
  want.push_back(Dev({T, RegData(kWrite, 0x10, data)}));
  EXPECT_EQ(Requests("b"), want);

  // Released, but the exchange again not acknowledged: -1 without a message.
  hidemu::ClearLog(dir, "b");
  // Both numbers are taken before the transfer: exchange 1 is the map selection, 2 the release,
  // which passes, and 3 the repeated selection. That second refusal ends the transfer, with no
  // second round of releases.
  AddFault("b", {"nak", kStuck, Next(), 1});
  AddFault("b", {"nak", kStuck, Next(3), 1});
  testing::internal::CaptureStderr();
  EXPECT_EQ(evm_write(h, 0x82, kStuck, 0, 0x10, data.data(), 10), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Requests("b"), (std::vector<Bytes>{Dev({T, V}), release, Dev({T, V})}));

  // Never released: 200 writes, then the message.
  hidemu::ClearLog(dir, "b");
  AddFault("b", {"nak", kStuck});
  testing::internal::CaptureStderr();
  EXPECT_EQ(evm_write(h, 0x82, kStuck, 0, 0x10, data.data(), 10), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "evm_rw: NAK NAK\n");
  auto reqs = Requests("b");
  // The refused selection at index 0 and 200 releases behind it; the selection is not tried again.
  ASSERT_EQ(reqs.size(), 1u + 200);
  EXPECT_EQ(reqs[200], release);
}

TEST_F(TransferTest, OtherBusAddressesAreRetriedWithoutRelease) {
  // The refused selection is simply sent once more, with no write to 0xF2 in between.
  AddFault("b", {"nak", kChip, 0, 1});
  Bytes data = Pattern(4);
  EXPECT_EQ(evm_write(h, 0x82, kChip, 0, 0x10, data.data(), 4), 0);
  const Bytes T = Target(kChip), V = RegWrite(0xF0, 0);
  EXPECT_EQ(Requests("b"), (std::vector<Bytes>{Dev({T, V}), Dev({T, V}), Dev({T, RegData(kWrite, 0x10, data)})}));
}

}  // namespace
}  // namespace evmtest
