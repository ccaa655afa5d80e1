// Request framing, the single exchange and the link handshake.
#include <chrono>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "emu_fixture.h"

namespace evmtest {
namespace {

using hidemu::Fault;

class RequestTest : public EmuTest {
 protected:
  // A board whose chip holds 0xAA at register 0x10 and 0xBB at 0x20 of page 0.
  static hidemu::Board WithRegs() {
    hidemu::Board b = Plain();
    b.chips[kChip].SetReg(0, 0, 0, 0x10, 0xAA);
    b.chips[kChip].SetReg(0, 0, 0, 0x20, 0xBB);
    return b;
  }

  // Reads one register of kChip with a single exchange; value gets what came back.
  static int ReadReg(evm_handle* h, uint8_t reg, uint8_t& value) {
    Bytes t = Target(kChip), d = RegData(3, reg, {0});
    uint8_t* segs[] = {t.data(), d.data(), nullptr};
    int r = evm_xfer(h, EVM_CHAN_DEVICE, segs);
    value = d[4];
    return r;
  }

  std::string Kinds(const std::string& name) {
    std::string k;
    for (auto& e : hidemu::Log(dir, name)) k += e.kind;
    return k;
  }
};

TEST_F(RequestTest, ReportIsNumberZeroRequestAndZerosToTheReportLength) {
  struct Case {
    int report;
  } cases[] = {{64}, {32}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto b = Plain();
    b.report = c.report;
    std::string name = "r" + std::to_string(c.report);
    Attach(name, b);
    evm_handle* h = Open(name);
    ASSERT_NE(h, nullptr);
    Bytes t = Target(kChip), d = RegData(3, 0x10, {});
    uint8_t* segs[] = {t.data(), d.data(), nullptr};
    EXPECT_EQ(evm_xfer(h, EVM_CHAN_DEVICE, segs), 0);

    Bytes req = Dev({Target(kChip), RegData(3, 0x10, {})});
    ASSERT_EQ(req.size(), 12u);
    Bytes want = {0};
    want.insert(want.end(), req.begin(), req.end());
    want.resize(1 + c.report, 0);
    auto log = hidemu::Log(dir, name);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].kind, 'w');
    EXPECT_EQ(log[0].bytes, want);
  }
}

TEST_F(RequestTest, SixtyFourBytesAtMost) {
  auto b = WithRegs();
  b.report = 128;  // a device that would take more: the limit is the layer's own
  Attach("b", b);
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);

  // Header 4 + target 4 + register read 4 + 52 data bytes = 64.
  Bytes t = Target(kChip), d = RegData(3, 0x10, Bytes(52, 0));
  uint8_t* segs[] = {t.data(), d.data(), nullptr};
  EXPECT_EQ(evm_xfer(h, EVM_CHAN_DEVICE, segs), 0);
  EXPECT_EQ(d[4], 0xAA);  // the answer's data is copied back into the segment
  EXPECT_EQ(d[4 + 0x10], 0xBB);
  ASSERT_EQ(Requests("b").size(), 1u);
  EXPECT_EQ(Requests("b")[0].size(), 64u);

  Bytes big = RegData(3, 0x10, Bytes(53, 0));
  uint8_t* over[] = {t.data(), big.data(), nullptr};
  EXPECT_EQ(evm_xfer(h, EVM_CHAN_DEVICE, over), -1);
  EXPECT_EQ(Kinds("b"), "wr") << "nothing is written for 65 bytes";
}

TEST_F(RequestTest, HandshakeSetsTheNextLinkNumber) {
  struct Case {
    uint8_t board, next;
  } cases[] = {{0, 1}, {7, 8}, {255, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.board));
    auto b = Plain();
    b.link = c.board;
    std::string name = "l" + std::to_string(c.board);
    Attach(name, b);
    evm_handle* h = evm_open_raw(PathOf(name).c_str());
    ASSERT_NE(h, nullptr);
    opened.push_back(h);
    uint8_t v;
    EXPECT_EQ(ReadReg(h, 0x10, v), 0);
    EXPECT_EQ(Requests(name), (std::vector<Bytes>{Link(GetLink()), Link(SetLink(c.next)),
                                                  Dev({Target(kChip), RegData(3, 0x10, {0})}, c.next)}));
    EXPECT_EQ(Now(name).link, c.next);
  }
}

TEST_F(RequestTest, OpenFails) {
  // A board that never answers fails at its first get-link exchange: one write, one wait.
  auto silent = Plain();
  silent.faults.push_back({"silent"});
  Attach("silent", silent);
  EXPECT_EQ(evm_open_raw(PathOf("silent").c_str()), nullptr);
  EXPECT_EQ(Kinds("silent"), "owtc");

  // Link control answered 0xff: no further attempt either.
  auto refused = Plain();
  refused.faults.push_back({"refuse"});
  Attach("refused", refused);
  EXPECT_EQ(evm_open_raw(PathOf("refused").c_str()), nullptr);
  EXPECT_EQ(Kinds("refused"), "owrc");

  EXPECT_EQ(evm_open_raw("/dev/hidemu/none"), nullptr);
  EXPECT_EQ(evm_open_raw(nullptr), nullptr);
}

TEST_F(RequestTest, LinkMismatchRunsTheHandshakeAndSendsAgain) {
  struct Case {
    const char* name;
    std::function<void(hidemu::Board&)> change;
    uint8_t next;  // the link number it gets
  } cases[] = {
      {"fault", [](hidemu::Board& b) { b.faults.push_back({"mismatch", -1, 0, 1}); }, 2},
      {"reset", [](hidemu::Board& b) { b.link = 0x40; }, 0x41},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(c.name, WithRegs());
    evm_handle* h = Open(c.name);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(hidemu::Update(dir, c.name, c.change));
    uint8_t v = 0;
    EXPECT_EQ(ReadReg(h, 0x10, v), 0);
    EXPECT_EQ(v, 0xAA);
    EXPECT_EQ(Requests(c.name),
              (std::vector<Bytes>{Dev({Target(kChip), RegData(3, 0x10, {0})}, 1), Link(GetLink()),
                                  Link(SetLink(c.next)), Dev({Target(kChip), RegData(3, 0x10, {0})}, c.next)}));
  }
}

TEST_F(RequestTest, LinkMismatchGivesUpAfterThreeHandshakes) {
  Attach("b", WithRegs());
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  AddFault("b", {"mismatch"});
  uint8_t v;
  EXPECT_EQ(ReadReg(h, 0x10, v), -1);
  auto reqs = Requests("b");
  ASSERT_EQ(reqs.size(), 4u + 3 * 2);
  int device = 0;
  for (auto& r : reqs) device += r[2] == EVM_CHAN_DEVICE;
  EXPECT_EQ(device, 4);
  EXPECT_EQ(reqs.back()[1], 4) << "the last request carries the third new link number";
}

TEST_F(RequestTest, LinkControlStatusIsReturnedAsItIs) {
  Attach("b");
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  AddFault("b", {"refuse"});
  Bytes get = GetLink();
  uint8_t* segs[] = {get.data(), nullptr};
  EXPECT_EQ(evm_xfer(h, EVM_CHAN_LINK, segs), 0xff);
  EXPECT_EQ(Requests("b").size(), 1u) << "no handshake from inside link control";

  // A mismatch whose handshake is refused fails the exchange.
  AddFault("b", {"mismatch", -1, 0, 1});
  uint8_t v;
  EXPECT_EQ(ReadReg(h, 0x10, v), -1);
}

TEST_F(RequestTest, SetLinkEchoThatNeverMatches) {
  // Ten attempts, each followed by its pause: about 50 s with the real pause.
  constexpr int kPauseMs = 40;
  evm_set_sync_pause_ms(kPauseMs);
  auto b = Plain();
  b.faults.push_back({"echo"});
  Attach("b", b);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(evm_open_raw(PathOf("b").c_str()), nullptr);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(EVM_SYNC_ATTEMPTS * kPauseMs));
  auto reqs = Requests("b");
  ASSERT_EQ(reqs.size(), 2u * EVM_SYNC_ATTEMPTS);
  for (std::size_t i = 0; i < reqs.size(); i += 2) {
    EXPECT_EQ(reqs[i], Link(GetLink()));
    EXPECT_EQ(reqs[i + 1], Link(SetLink(1)));
  }
  EXPECT_EQ(hidemu::Log(dir, "b").back().kind, 'c') << "the device is closed again";
}

TEST_F(RequestTest, SetLinkEchoThatMatchesLate) {
  auto b = Plain();
  b.faults.push_back({"echo", -1, 0, 3});
  Attach("b", b);
  evm_handle* h = evm_open_raw(PathOf("b").c_str());
  ASSERT_NE(h, nullptr);
  opened.push_back(h);
  EXPECT_EQ(Requests("b").size(), 8u);
  EXPECT_EQ(h->link, 1);
}

TEST_F(RequestTest, ReportNotWritten) {
  auto small = Plain();
  small.report = 20;  // the 64-byte request does not fit its output report
  Attach("small", small);
  evm_handle* h = Open("small");
  ASSERT_NE(h, nullptr);
  Bytes t = Target(kChip), d = RegData(3, 0x10, Bytes(52, 0));
  uint8_t* segs[] = {t.data(), d.data(), nullptr};
  EXPECT_EQ(evm_xfer(h, EVM_CHAN_DEVICE, segs), -1);

  Attach("b");
  h = Open("b");
  ASSERT_NE(h, nullptr);
  AddFault("b", {"write", -1, 0, 1});
  uint8_t v;
  EXPECT_EQ(ReadReg(h, 0x10, v), -1);
  ASSERT_TRUE(hidemu::Detach(dir, "b"));
  EXPECT_EQ(ReadReg(h, 0x10, v), -1) << "a detached board";
}

TEST_F(RequestTest, NoAnswerReadsAsNotAcknowledgedWithSegmentsUnchanged) {
  Attach("b", WithRegs());
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  AddFault("b", {"silent", -1, 0, 1});
  Bytes t = Target(kChip), d = RegData(3, 0x10, {0x5A});
  uint8_t* segs[] = {t.data(), d.data(), nullptr};
  EXPECT_EQ(evm_xfer(h, EVM_CHAN_DEVICE, segs), 1);
  EXPECT_EQ(d, RegData(3, 0x10, {0x5A}));
}

TEST_F(RequestTest, LateAnswerIsNotTakenForTheNextOne) {
  Attach("b", WithRegs());
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  AddFault("b", {"late", -1, 0, 1});
  uint8_t v = 0;
  EXPECT_EQ(ReadReg(h, 0x10, v), 1) << "its answer comes after the wait";
  EXPECT_EQ(ReadReg(h, 0x20, v), 0);
  EXPECT_EQ(v, 0xBB) << "and is dropped before the next request";
  EXPECT_EQ(Kinds("b"), "wtrwr");
}

TEST(RequestSegment, RegisterWriteSegment) {
  uint8_t* seg = evm_reg_write_seg(0x40, 0xF2, 0x07);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(Bytes(seg, seg + 5), (Bytes{5, 2, 0x40, 0xF2, 0x07}));
  std::free(seg);
}

TEST(RequestFatal, WritesTheErrorAndEndsWithStatusTwo) {
  EXPECT_EXIT(evm_fatal("Unable to lookup {} in device enumeration", "/dev/x"), testing::ExitedWithCode(2),
              "^error: Unable to lookup /dev/x in device enumeration\n$");
}

}  // namespace
}  // namespace evmtest
