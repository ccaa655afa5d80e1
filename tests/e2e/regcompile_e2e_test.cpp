// The compiler service of the running program: compile replies, and execute on an emulated board.
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hidemu/hidemu.h"
#include "support/e2e.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kChip = 0x30;
const std::string kCompile = "/api/regcontrol/compile";
const std::string kExecute = "/api/regcontrol/evms/QVR88B_EVM_%231/execute";
const std::string kHdr = R"({"RegModel":"","SrcFormat":"","DstFormat":"","Params":null,)";

using test_support::Has;

// A request body of source format "cfg" (the text must need no JSON escapes but "\n").
std::string Cfg(std::string text) {
  std::string esc;
  for (char c : text) esc += c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"({"SrcFormat":"cfg","Source":")" + esc + R"("})";
}

class Compiler : public ::testing::Test {
 protected:
  void SetUp() override {
    p.Start();
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  }

  // Plugs in a board with a chip at 0x30 and lists it, so that it is in the board table.
  void AttachBoard(const std::function<void(hidemu::Chip&)>& setUp = {}) {
    hidemu::Board b;
    hidemu::PutIdentity(b.AddMemory(0xa0), {"FW1", "SW1", 48000, 3});
    hidemu::Chip& chip = b.AddChip(kChip);
    if (setUp) setUp(chip);
    ASSERT_TRUE(hidemu::Attach(p.BoardDir(), "b1", b));
    e2e::Answer list = p.Get("/api/ksevm/evms");
    ASSERT_EQ(list.status, 200);
    ASSERT_TRUE(Has(list.body, R"("Id":"QVR88B_EVM_#1")")) << list.body;
  }
  hidemu::Chip Chip() {
    auto b = hidemu::Load(p.BoardDir(), "b1");
    EXPECT_TRUE(b);
    return b ? b->chips.at(kChip) : hidemu::Chip{};
  }
  std::string Log() { return p.ReadFile("logfile.txt"); }

  e2e::Program p{e2e::Options{.boards = true, .env = {}, .beforeExec = {}}};
};

TEST_F(Compiler, CompileReplies) {
  struct Row {
    std::string name, body, reply;
  } rows[] = {
      {"empty source", Cfg(""), R"("Status":"OK","Messages":[],"Instructions":[]})"},
      {"unknown format", R"({"SrcFormat":"bin","Source":"w 30 10 aa"})",
       R"("Status":"OK","Messages":[],"Instructions":null})"},
      {"syntax error", Cfg("d 01\nd 02\nd 03\nd 04\nd 05\nd 06\nw 30 0 1\n"),
       R"("Status":"parse error","Messages":["3:7: syntax error"],"Instructions":[]})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    e2e::Answer a = p.Put(kCompile, r.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "application/json");
    EXPECT_EQ(a.body, kHdr + r.reply);
  }
  EXPECT_EQ(p.Put(kCompile, R"({"SrcFormat":"asm","Source":""})").status, 500);
}

TEST_F(Compiler, CompileWritesEveryCommandKind) {
  e2e::Answer a = p.Put(kCompile, Cfg("w 30 00 00\nw 30 7f 8c\nw 30 00 02\n"
                                      "w 30 40 00 11\nw 30 50 aa\nr 30 08 02\ns 30 41 1xx0....\n"
                                      "w 30 f0 05\nf 4c 41 .......1\nd 0a\n"));
  ASSERT_EQ(a.status, 200);
  const std::string booked = R"("Model":2,"VRM":false,"Saddr":48,"VirtualRegMap":0,"Book":140,"Page":2,)";
  EXPECT_EQ(a.body, kHdr + R"("Status":"OK","Messages":[],"Instructions":[)"
                           R"({"Line":4,"Label":"","Loc":0,"Addr":{)" + booked + R"("Offset":64},"Values":"ABE="},)"
                           R"({"Line":5,"Label":"","Loc":0,"Addr":{)" + booked + R"("Offset":80},"Value":170},)"
                           R"({"Line":6,"Label":"","Loc":0,"Addr":{)" + booked + R"("Offset":8},"Values":"AAA="},)"
                           R"({"Line":7,"Label":"","Loc":0,"Addr":{)" + booked + R"("Offset":65},"Mask":144,"Value":128},)"
                           R"({"Line":9,"Label":"","Loc":0,"Addr":{"Model":2,"VRM":true,"Saddr":76,"VirtualRegMap":5,)"
                           R"("Book":140,"Page":2,"Offset":65},"Mask":1,"Value":1},)"
                           R"({"Line":10,"Label":"","Loc":0,"Delay":10000000}]})");
}

TEST_F(Compiler, ExecuteOnAnUnknownBoard) {
  e2e::Answer a = p.Post(kExecute, Cfg("w 30 10 aa"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(Has(Log(), "Got file:\n*****************************\nw 30 10 aa\n*****************************\n"));
  EXPECT_FALSE(Has(Log(), "Compiled"));
}

TEST_F(Compiler, ExecuteWritesAndReadsTheChip) {
  AttachBoard([](hidemu::Chip& c) {
    c.SetReg(0, 0, 1, 0x20, 0x01);
    c.SetReg(0, 0, 1, 0x21, 0x02);
    c.SetReg(0, 0, 1, 0x22, 0x03);
  });
  e2e::Answer a = p.Post(kExecute, Cfg("w 30 00 01\nw 30 10 aa\nr 30 20 03\n"
                                       "w 30 00 00\nw 30 7f 02\nw 30 00 03\nw 30 10 bb cc\n"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "application/json");
  EXPECT_EQ(a.body, kHdr + R"("Status":"OK","Messages":["1:3: r 30 20 01\n\u003e 02\n\u003e 03\n"],"Instructions":null})");
  hidemu::Chip chip = Chip();
  EXPECT_EQ(chip.Reg(0, 0, 1, 0x10), 0xaa);
  EXPECT_EQ(chip.Reg(0, 2, 3, 0x10), 0xbb);
  EXPECT_EQ(chip.Reg(0, 2, 3, 0x11), 0xcc);
  EXPECT_EQ(chip.Reg(0, 0, 0, 0x10), 0x00);  // nothing went to page 0
  EXPECT_TRUE(Has(Log(), "Compiled: 3 instructions"));
  EXPECT_TRUE(Has(Log(), "Executed: 3 instructions: OK"));
}

TEST_F(Compiler, ExecuteStopsAtTheFailingCommand) {
  AttachBoard();
  // No chip answers at 0x50.
  e2e::Answer a = p.Post(kExecute, Cfg("w 30 10 01\nw 50 10 02\nw 30 11 03\n"));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(Has(a.body, R"("Messages":["3:2: Could not write register R16@0x50"],"Instructions":null})")) << a.body;
  EXPECT_FALSE(Has(a.body, R"("Status":"OK")")) << a.body;
  EXPECT_FALSE(Has(a.body, R"("Status":"")")) << a.body;
  hidemu::Chip chip = Chip();
  EXPECT_EQ(chip.Reg(0, 0, 0, 0x10), 0x01);
  EXPECT_EQ(chip.Reg(0, 0, 0, 0x11), 0x00);
}

// A read-modify-write while every answer comes 0 to 250 ms late and the register changes between
// runs: a run leaves the register as it was or as the command makes it from what it held, and
// one answered "OK" has made it so. The runs go on until a few have succeeded, up to a bound.
TEST_F(Compiler, ReadModifyWriteUnderLateAnswersIsNeverWrong) {
  constexpr uint8_t kReg = 0x10;
  constexpr int kLeast = 40, kMost = 300, kSuccesses = 3;
  AttachBoard();
  std::mt19937 rng(23);
  int ok = 0, run = 0;
  std::vector<std::string> wrong;
  for (; run < kMost && (run < kLeast || ok < kSuccesses); ++run) {
    const auto before = static_cast<uint8_t>((rng() % 16) << 4 | 0x0a);  // the low bits always change
    ASSERT_TRUE(hidemu::Update(p.BoardDir(), "b1", [&](hidemu::Board& b) {
      b.chips.at(kChip).SetReg(0, 0, 0, kReg, before);
      if (b.faults.empty()) {
        hidemu::Fault lag{"lag"};
        lag.seed = 23;
        b.faults.push_back(lag);
      }
    }));
    e2e::Answer a = p.Post(kExecute, Cfg("s 30 10 xxxx0101"));
    ASSERT_EQ(a.status, 200);
    const uint8_t right = (before & 0xf0) | 0x05, now = Chip().Reg(0, 0, 0, kReg);
    const bool answeredOK = Has(a.body, R"("Status":"OK")");
    ok += answeredOK;
    if ((answeredOK && now != right) || (now != right && now != before))
      wrong.push_back(fmt::format("run {}: {:#04x} made {:#04x} ({})", run, before, now, a.body));
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_GE(ok, kSuccesses) << "some runs still succeed, in " << run;
}

// A board list asked for during a run waits until the run has ended.
TEST_F(Compiler, BoardListWaitsForALongRun) {
  AttachBoard();
  std::thread run([&] {
    e2e::Answer a = p.Post(kExecute, Cfg("d 500\nw 30 10 aa\n"));
    EXPECT_TRUE(Has(a.body, R"("Status":"OK")")) << a.body;
  });
  // The lock is held from the lookup on, so once the compile is logged the run holds it.
  for (int i = 0; i < 400 && !Has(Log(), "Compiled: 2 instructions"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(Has(Log(), "Compiled: 2 instructions"));
  e2e::Answer list = p.Get("/api/ksevm/evms");
  // The list waited for the whole run: the write after the delay is on the chip already. (The
  // run's reply may still be on its way, since the lock is given back before it is written.)
  EXPECT_EQ(Chip().Reg(0, 0, 0, 0x10), 0xaa);
  run.join();
  EXPECT_EQ(list.status, 200);
}

}  // namespace
