// Request framing, the single exchange and the link handshake.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "emu_fixture.h"

namespace evmtest {
namespace {

using hidemu::Fault;

// Looks at the exchange from both sides: the status and segments the caller gets back, and the
// events the emulated board logs. Most tests open a board, add a fault, run one or two exchanges
// and compare the order of events.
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
    // Target segment, then a read segment with one placeholder byte. evm_xfer takes the segments
    // as an array that ends with a null pointer and writes the answer into them.
    Bytes t = Target(kChip), d = RegData(3, reg, {0});
    uint8_t* segs[] = {t.data(), d.data(), nullptr};
    int r = evm_xfer(h, EVM_CHAN_DEVICE, segs);
    // The data starts after the four header bytes. Without an answer this is still the placeholder
    // 0, so the status has to be checked before the value is used.
    value = d[4];
    return r;
  }

  // The log as one letter per event: o opened, w report written, x report not written, r report
  // read, t wait ended without a report, c closed. "wr" is thus a complete exchange and "wt" an
  // unanswered one.
  std::string Kinds(const std::string& name) {
    std::string k;
    for (auto& e : hidemu::Log(dir, name)) k += e.kind;
    return k;
  }
};

TEST_F(RequestTest, EveryReportIsNumberZeroTheRequestAndZerosTo65Bytes) {
  Attach("b", WithRegs());
  // Opened directly and not through Open, which would empty the log and lose the two handshake
  // reports counted below.
  evm_handle* h = evm_open_raw(PathOf("b").c_str());  // two 8-byte link requests
  ASSERT_NE(h, nullptr);
  opened.push_back(h);
  uint8_t v;
  EXPECT_EQ(ReadReg(h, 0x10, v), 0);  // 13 bytes
  Bytes t = Target(kChip), d = RegData(3, 0x10, Bytes(52, 0));
  uint8_t* segs[] = {t.data(), d.data(), nullptr};
  EXPECT_EQ(evm_xfer(h, EVM_CHAN_DEVICE, segs), 0);  // 64 bytes

  std::vector<std::size_t> lengths;
  for (auto& e : hidemu::Log(dir, "b")) {
    if (e.kind != 'w') continue;
    ASSERT_EQ(e.bytes.size(), 65u);
    EXPECT_EQ(e.bytes[0], 0) << "report number";
    // The request follows the report number, so byte 1 is its first byte, its own length. For 13
    // the request takes bytes 1 to 13, and the 51 bytes from 14 on must be zero.
    const std::size_t len = e.bytes[1];
    lengths.push_back(len);
    EXPECT_EQ(Bytes(e.bytes.begin() + 1 + len, e.bytes.end()), Bytes(64 - len, 0)) << "padding";
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{8, 8, 13, 64}));

  // A device with shorter reports takes none of them: its handshake is never written.
  auto small = Plain();
  small.report = 32;
  Attach("small", small);
  EXPECT_EQ(evm_open_raw(PathOf("small").c_str()), nullptr);
  EXPECT_EQ(Kinds("small"), "oxc");
}

TEST_F(RequestTest, SixtyFourBytesAtMost) {
  Attach("b", WithRegs());
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);

  // Header 4 + target 4 + register read 4 + 52 data bytes = 64.
  Bytes t = Target(kChip), d = RegData(3, 0x10, Bytes(52, 0));
  uint8_t* segs[] = {t.data(), d.data(), nullptr};
  EXPECT_EQ(evm_xfer(h, EVM_CHAN_DEVICE, segs), 0);
  EXPECT_EQ(d[4], 0xAA);  // the answer's data is copied back into the segment
  // One read covers consecutive registers: data byte 0 is register 0x10, so data byte 0x10 is
  // register 0x20.
  EXPECT_EQ(d[4 + 0x10], 0xBB);
  ASSERT_EQ(Requests("b").size(), 1u);
  EXPECT_EQ(Requests("b")[0].size(), 64u);

  // One data byte more makes 65. The length is checked before anything is written, so the caller
  // gets -1 and the log still shows just the first exchange.
  Bytes big = RegData(3, 0x10, Bytes(53, 0));
  uint8_t* over[] = {t.data(), big.data(), nullptr};
  EXPECT_EQ(evm_xfer(h, EVM_CHAN_DEVICE, over), -1);
  EXPECT_EQ(Kinds("b"), "wr") << "nothing is written for 65 bytes";
}

TEST_F(RequestTest, HandshakeSetsTheNextLinkNumber) {
  // The new number is the board's own plus one in a single byte, so 255 is followed by 0, and 0 is
  // a valid link number like the others.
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
    // Get-link has to come first, as the number to set is derived from its answer. The first
    // device request then already carries the new number.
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
  // The open handle and its board are at link number 1. A single mismatch leads to 2; a board
  // whose number has become 0x40 leads to 0x41, because the handshake starts from the board's
  // number and not from the handle's.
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
    // The caller sees one successful exchange, while the board gets four requests: the rejected
    // one, the two of the handshake, and the same request again with the new number.
    EXPECT_EQ(Requests(c.name),
              (std::vector<Bytes>{Dev({Target(kChip), RegData(3, 0x10, {0})}, 1), Link(GetLink()),
                                  Link(SetLink(c.next)), Dev({Target(kChip), RegData(3, 0x10, {0})}, c.next)}));
  }
}

TEST_F(RequestTest, LinkMismatchGivesUpAfterThreeHandshakes) {
  Attach("b", WithRegs());
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  // Without a count the fault stays, so each repeated request is rejected as well.
  AddFault("b", {"mismatch"});
  uint8_t v;
  EXPECT_EQ(ReadReg(h, 0x10, v), -1);
  auto reqs = Requests("b");
  // The first request and three repeats make 4, and each repeat has a handshake of two requests
  // before it: 10 in all, with link numbers 1, 2, 3 and 4 on the device requests.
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
  // The status goes to the caller unchanged. A handshake started from here would use link control
  // itself and be refused again.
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
  evmSetSyncPauseForTest(kPauseMs);
  auto b = Plain();
  b.faults.push_back({"echo"});
  Attach("b", b);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(evm_open_raw(PathOf("b").c_str()), nullptr);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The pause also follows the last failed attempt, so there are as many pauses as attempts. Only
  // a lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(elapsed, std::chrono::milliseconds(EVM_SYNC_ATTEMPTS * kPauseMs));
  auto reqs = Requests("b");
  ASSERT_EQ(reqs.size(), 2u * EVM_SYNC_ATTEMPTS);
  for (std::size_t i = 0; i < reqs.size(); i += 2) {
    EXPECT_EQ(reqs[i], Link(GetLink()));
    // The number asked for stays 1, because the board reports 0 again at each attempt.
    EXPECT_EQ(reqs[i + 1], Link(SetLink(1)));
  }
  EXPECT_EQ(hidemu::Log(dir, "b").back().kind, 'c') << "the device is closed again";
}

TEST_F(RequestTest, SetLinkEchoThatMatchesLate) {
  auto b = Plain();
  // Three wrong echoes, then a right one: four attempts of two requests each make the 8 below.
  b.faults.push_back({"echo", -1, 0, 3});
  Attach("b", b);
  evm_handle* h = evm_open_raw(PathOf("b").c_str());
  ASSERT_NE(h, nullptr);
  opened.push_back(h);
  EXPECT_EQ(Requests("b").size(), 8u);
  EXPECT_EQ(h->link, 1);
}

TEST_F(RequestTest, ReportNotWritten) {
  Attach("b");
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  AddFault("b", {"write", -1, 0, 1});
  uint8_t v;
  // A report that can't be written gives -1, unlike the 1 for a request that went out and got no
  // answer.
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
  // The 0x5A sent as placeholder is still there: the segments change only when an answer has been
  // taken.
  EXPECT_EQ(d, RegData(3, 0x10, {0x5A}));
}

// A report found before the next request (an answer that came after its wait, or a copy of one
// already taken) is dropped, and the handshake comes before that request.
TEST_F(RequestTest, ReportLeftOverPutsTheHandleOutOfStep) {
  // In both cases the extra "r" is the leftover report being dropped before the next request.
  // "wrwr" is the handshake it causes, and the last "wr" the request itself. A late answer has
  // already cost its own exchange a "t"; a copy follows a normal "wr".
  struct Case {
    std::string fault;  // the board's name too
    int first;          // the first exchange's status
    std::string kinds;
  } cases[] = {
      {"late", 1, "wtr" "wrwr" "wr"},
      {"twice", 0, "wr" "r" "wrwr" "wr"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Attach(c.fault, WithRegs());
    evm_handle* h = Open(c.fault);
    ASSERT_NE(h, nullptr);
    AddFault(c.fault, {c.fault, -1, 0, 1});
    uint8_t v = 0;
    EXPECT_EQ(ReadReg(h, 0x10, v), c.first);
    EXPECT_EQ(ReadReg(h, 0x20, v), 0);
    EXPECT_EQ(v, 0xBB);
    EXPECT_EQ(Kinds(c.fault), c.kinds);
    EXPECT_EQ(Requests(c.fault).back(), Dev({Target(kChip), RegData(3, 0x20, {0})}, 2)) << "the new link number";
  }
}

// After an exchange without its answer nothing tells the late answer from this request's own but
// the link number: the handshake moves it on before the request goes out.
TEST_F(RequestTest, LateAnswerToAnIdenticalRequestIsNeverTaken) {
  // The first exchange ends without its answer, which arrives only during the second. The second
  // is built so that taking the old answer would show: the register has a new value by then, or
  // the new write is not acknowledged while the old one was.
  struct Case {
    std::string name;  // of the board, too
    std::function<void(evm_handle*)> second;
  } cases[] = {
      {"read-again",
       [&](evm_handle* h) {
         ASSERT_TRUE(hidemu::Update(dir, "read-again",
                                    [](hidemu::Board& b) { b.chips[kChip].SetReg(0, 0, 0, 0x10, 0xCC); }));
         uint8_t v = 0;
         EXPECT_EQ(ReadReg(h, 0x10, v), 0);
         EXPECT_EQ(v, 0xCC) << "not the value from before";
       }},
      {"write-not-acknowledged",
       [&](evm_handle* h) {
         AddFault("write-not-acknowledged", {"nak", -1, 0, 1});  // link control is not refused
         Bytes t = Target(kChip), d = RegData(2, 0x10, {0x22});
         uint8_t* segs[] = {t.data(), d.data(), nullptr};
         EXPECT_EQ(evm_xfer(h, EVM_CHAN_DEVICE, segs), 1) << "the earlier write's answer is no answer to this one";
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(c.name, WithRegs());
    evm_handle* h = Open(c.name);
    ASSERT_NE(h, nullptr);
    AddFault(c.name, {"delay", -1, 0, 1});
    // Kind 3 reads the register and kind 2 writes it, so the first request has the same kind and
    // register as the one in the case's second step.
    Bytes t = Target(kChip), d = RegData(c.name == "read-again" ? 3 : 2, 0x10, {0x11});
    uint8_t* segs[] = {t.data(), d.data(), nullptr};
    EXPECT_EQ(evm_xfer(h, EVM_CHAN_DEVICE, segs), 1) << "no answer within the wait";
    c.second(h);
    // The first exchange is "wt". Get-link then reads two reports, the late answer it drops and
    // its own; set-link and the request follow with one each.
    EXPECT_EQ(Kinds(c.name), "wt" "wrr" "wr" "wr") << "the late answer comes during the get-link wait";
    auto reqs = Requests(c.name);
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3][1], 2) << "the request goes out with the new link number";
  }
}

TEST_F(RequestTest, BoardThatStopsAnsweringGetsNoRequestBeyondTheHandshake) {
  Attach("b", WithRegs());
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  AddFault("b", {"silent"});
  uint8_t v = 0;
  // Just the first call sends the register read. The next two begin with a handshake whose
  // get-link gets no answer, and they return 1 without sending the read, so it can't pile up at a
  // silent board.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadReg(h, 0x10, v), 1) << "no answer, as the first time";
  EXPECT_EQ(Requests("b"), (std::vector<Bytes>{Dev({Target(kChip), RegData(3, 0x10, {0})}), Link(GetLink()),
                                               Link(GetLink())}));
  EXPECT_EQ(Kinds("b"), "wtwtwt");

  // Answering again: in step after one handshake.
  ASSERT_TRUE(hidemu::Update(dir, "b", [](hidemu::Board& b) { b.faults.clear(); }));
  hidemu::ClearLog(dir, "b");
  EXPECT_EQ(ReadReg(h, 0x10, v), 0);
  EXPECT_EQ(v, 0xAA);
  EXPECT_EQ(ReadReg(h, 0x10, v), 0);
  // One handshake serves both reads. It sets 2 because the unanswered get-links left the board at
  // 1.
  EXPECT_EQ(Requests("b"), (std::vector<Bytes>{Link(GetLink()), Link(SetLink(2)),
                                               Dev({Target(kChip), RegData(3, 0x10, {0})}, 2),
                                               Dev({Target(kChip), RegData(3, 0x10, {0})}, 2)}));
}


TEST_F(RequestTest, AnswerIsTakenOnlyWithTheRequestsShape) {
  Attach("b", WithRegs());
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  // Positions in a whole request, as used by the changes below: 0 length, 1 link, 2 channel, 3
  // status, 4 to 7 the target segment, and from 8 the second segment. Register data starts at 12,
  // memory data at 14 after a four-byte address at 10 to 13.
  const std::vector<Bytes> reg = {Target(kChip), RegData(3, 0x10, {0, 0})};
  const std::vector<Bytes> mem = {Target(EVM_PRIMARY_PARAMS), MemData(5, 0x1FE0, {0, 0})};
  const std::vector<Bytes> link = {GetLink()};
  struct Case {
    const char* name;
    uint8_t channel;
    std::vector<Bytes> segs;
    std::vector<std::pair<std::size_t, uint8_t>> changes;  // to the request, with status 0, the only report
    bool taken;
  } cases[] = {
      {"the request's shape, with data", EVM_CHAN_DEVICE, reg, {{12, 0x11}, {13, 0x22}}, true},
      {"another status", EVM_CHAN_DEVICE, reg, {{3, 2}}, true},
      {"another length", EVM_CHAN_DEVICE, reg, {{0, 15}}, false},
      {"another link number", EVM_CHAN_DEVICE, reg, {{1, 2}}, false},
      {"another channel", EVM_CHAN_DEVICE, reg, {{2, EVM_CHAN_LINK}}, false},
      {"another target length", EVM_CHAN_DEVICE, reg, {{4, 60}}, false},
      {"another target kind", EVM_CHAN_DEVICE, reg, {{5, 1}}, false},
      {"another target byte 2", EVM_CHAN_DEVICE, reg, {{6, 1}}, false},
      {"another bus address", EVM_CHAN_DEVICE, reg, {{7, kChip + 1}}, false},
      {"another segment length", EVM_CHAN_DEVICE, reg, {{8, 5}}, false},
      {"another segment kind", EVM_CHAN_DEVICE, reg, {{9, 2}}, false},
      {"other flags", EVM_CHAN_DEVICE, reg, {{10, 0x40}}, false},
      {"another register", EVM_CHAN_DEVICE, reg, {{11, 0x11}}, false},
      {"a memory answer with data", EVM_CHAN_DEVICE, mem, {{14, 'F'}, {15, 'W'}}, true},
      {"another memory address, high byte", EVM_CHAN_DEVICE, mem, {{10, 1}}, false},
      {"another memory address, low byte", EVM_CHAN_DEVICE, mem, {{13, 0xC0}}, false},
      {"a link number answered", EVM_CHAN_LINK, link, {{7, 9}}, true},
      {"link control with another link byte", EVM_CHAN_LINK, link, {{1, 1}}, false},
      {"link control of another kind", EVM_CHAN_LINK, link, {{5, 0}}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(evm_sync(h), 0) << "in step after the case before, whose report was no answer";
    std::vector<Bytes> segs = c.segs;
    // Built by hand just as evm_xfer frames it, to know the bytes an answer is compared with. Link
    // control uses 0xff as its link byte; for the device channel h->link is read after evm_sync,
    // which may have changed it.
    Bytes request = {0, c.channel == EVM_CHAN_LINK ? uint8_t{0xff} : h->link, c.channel, 1};
    for (auto& seg : segs) request.insert(request.end(), seg.begin(), seg.end());
    request[0] = static_cast<uint8_t>(request.size());
    Bytes report = request;
    report[3] = 0;
    for (auto [at, value] : c.changes) report[at] = value;
    // The board's own answer is held back, so the prepared report alone decides whether the wait
    // ends with an answer.
    AddFault("b", {"silent", -1, 0, 1});
    AddFault("b", {"stray", -1, 0, 1, report});
    hidemu::ClearLog(dir, "b");

    std::vector<uint8_t*> ptrs;
    for (auto& seg : segs) ptrs.push_back(seg.data());
    ptrs.push_back(nullptr);
    const int r = evm_xfer(h, c.channel, ptrs.data());
    const Bytes& want = c.taken ? report : request;  // no answer: the segments as they were sent
    // The status is not part of the shape: a report with status 2 is taken and 2 is returned. A
    // rejected report leaves the result at 1, as if nothing had come.
    EXPECT_EQ(r, c.taken ? report[3] : 1);
    // Segment i starts after the four header bytes and the segments before it. A taken answer must
    // show in the caller's bytes, a rejected one must leave no trace.
    for (std::size_t i = 0, at = 4; i < segs.size(); at += segs[i].size(), ++i)
      EXPECT_EQ(segs[i], Slice(want, at, c.segs[i].size())) << "segment " << i;
    EXPECT_EQ(Kinds("b"), c.taken ? "wr" : "wrt") << "a report that is no answer does not end the wait";
  }
}

TEST_F(RequestTest, ReportsBeforeTheAnswerAreDropped) {
  Attach("b", WithRegs());
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  // What the board would answer to a read of register 0x20, then the answer to this one.
  AddFault("b", {"stray", -1, 0, 1, Dev({Target(kChip), RegData(3, 0x20, {0xBB})})});
  uint8_t v = 0;
  EXPECT_EQ(ReadReg(h, 0x10, v), 0);
  EXPECT_EQ(v, 0xAA);
  // Two reads for one write and no handshake: a wrong report during the wait is skipped, while one
  // found before a request puts the handle out of step.
  EXPECT_EQ(Kinds("b"), "wrr");
}

TEST_F(RequestTest, LateAnswerArrivingDuringTheNextWait) {
  Attach("b", WithRegs());
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  AddFault("b", {"delay", -1, 0, 1});
  uint8_t v = 0;
  EXPECT_EQ(ReadReg(h, 0x10, v), 1) << "no answer within the wait";
  hidemu::ClearLog(dir, "b");
  // The get-link exchange that comes first drops it: its shape is another.
  Bytes get = GetLink();
  uint8_t* gets[] = {get.data(), nullptr};
  EXPECT_EQ(evm_xfer(h, EVM_CHAN_LINK, gets), 0);
  // The last byte is the board's link number, still 1 from the opening handshake.
  EXPECT_EQ(get, (Bytes{4, 1, 0, 1}));
  EXPECT_EQ(Kinds("b"), "wrr");
  EXPECT_EQ(ReadReg(h, 0x20, v), 0);
  EXPECT_EQ(v, 0xBB);
}

TEST_F(RequestTest, DeviceIsGoneOnlyWhenHidapiFails) {
  // Silence and a missing acknowledgement both give 1 and leave the handle usable. A failed write
  // or a lost device gives -1 and marks the handle as gone, and a board attached again under the
  // same name does not bring an open handle back.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> fault;
    int status;
    bool gone;
  } cases[] = {
      {"no answer", [&](const std::string& n) { AddFault(n, {"silent"}); }, 1, false},
      {"not acknowledged", [&](const std::string& n) { AddFault(n, {"nak"}); }, 1, false},
      {"write fails", [&](const std::string& n) { AddFault(n, {"write", -1, 0, 1}); }, -1, true},
      {"unplugged", [&](const std::string& n) { ASSERT_TRUE(hidemu::Detach(dir, n)); }, -1, true},
      {"plugged back", [&](const std::string& n) { Attach(n, WithRegs()); }, -1, true},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A board of its own for each case, because some of the faults stay in force.
    const std::string name = "g" + std::to_string(i++);
    Attach(name, WithRegs());
    evm_handle* h = Open(name);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(evm_is_gone(h));
    c.fault(name);
    uint8_t v;
    EXPECT_EQ(ReadReg(h, 0x10, v), c.status);
    EXPECT_EQ(evm_is_gone(h), c.gone);
  }
  EXPECT_FALSE(evm_is_gone(nullptr));
}

TEST(RequestCopy, SegmentsComeBackFromTheirOwnPositions) {
  // The answer's length bytes are not the request's: the walk follows the request's.
  Bytes t = Target(kChip), d = RegData(3, 0x10, {0, 0});
  auto answer = std::make_unique<uint8_t[]>(EVM_MAX_REQUEST);  // on the heap: a walk past it shows
  // The target's length byte says 60 in the answer and 4 in the request. A walk by the answer
  // would look for the second segment at 64, while it starts at 8. The copy also overwrites the
  // caller's length byte, so the length is needed before the segment is copied.
  const Bytes bytes = {14, 1, 5, 0, 60, 0, 0, kChip, 0xff, 3, 0, 0x10, 0x11, 0x22};
  std::copy(bytes.begin(), bytes.end(), answer.get());
  uint8_t* segs[] = {t.data(), d.data(), nullptr};
  evm_copy_answer(segs, answer.get());
  EXPECT_EQ(t, (Bytes{60, 0, 0, kChip}));
  EXPECT_EQ(d, (Bytes{0xff, 3, 0, 0x10, 0x11, 0x22}));
}

// Both forms give the same five bytes: length, kind 2, flags, register and value. The first is a
// block the caller has to free, the second a vector that frees itself.
TEST(RequestSegment, RegisterWriteSegment) {
  uint8_t* seg = evm_reg_write_seg(0x40, 0xF2, 0x07);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(Bytes(seg, seg + 5), (Bytes{5, 2, 0x40, 0xF2, 0x07}));
  std::free(seg);
  EXPECT_EQ(evm_reg_write(0x40, 0xF2, 0x07), (Bytes{5, 2, 0x40, 0xF2, 0x07}));
}

TEST(RequestFatal, WritesTheErrorAndEndsWithStatusTwo) {
  // The call runs in a child process, so its exit does not end the test program. The pattern is
  // anchored at both ends: the error line must be all that is written to standard error.
  EXPECT_EXIT(evm_fatal("Unable to lookup {} in device enumeration", "/dev/x"), testing::ExitedWithCode(2),
              "^error: Unable to lookup /dev/x in device enumeration\n$");
}

}  // namespace
}  // namespace evmtest
