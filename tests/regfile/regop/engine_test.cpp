/*
 * Runs command lists through EngineRun against a fake device and checks the device calls,
 * messages, log lines and final block state. A run refuses an empty or unlinked list, resets PC
 * and part of the tracked address, then logs and executes the commands in order until one fails.
 * Device errors are returned unchanged, while a short count becomes an error with file and line.
 * Notes for the user go to the sink, apart from the returned status. FakeDevice keeps register
 * values, records its calls and fails the call whose index is set in faults.
 */
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "regfile/regop/fakes.h"
#include "regfile/regop/regop.h"

namespace {

using namespace regop;
using regop_test::Add;
using regop_test::Addr;
using regop_test::FakeDevice;
using regop_test::LogCapture;
using regop_test::Msg;
using regop_test::RecordingMsgs;

const RegAddr r16{.Model = 2, .Saddr = 0x30, .Book = 0, .Page = 1, .Offset = 16};  // B0_P1_R16@0x30

// Each test gets a new fixture, so block, device, sink and log start fresh. Table tests build
// their own block, device and sink for each row, so that nothing carries over between rows.
struct Engine : ::testing::Test {
  std::shared_ptr<RegCmdBlock> block = std::make_shared<RegCmdBlock>();
  FakeDevice dev;
  RecordingMsgs sink;
  LogCapture log;
  // The file name goes into sink messages and into the file:line prefix of errors.
  Engine() { block->File = "f.cfg"; }
  plat::Status Run() { return EngineRun(block->Cmds, dev, sink); }
};

TEST_F(Engine, Examples) {
  // Write a page-1 register, read it back in a burst of two, then wait for a bit.
  auto* w = Add<RegCmdWrite>(*block, 1);
  w->Addr = r16;
  w->Value = 0xaa;
  auto* r = Add<RegCmdRdBurst>(*block, 2);
  r->Addr = r16;
  // The size of Values sets how many registers are read, starting at the command's address.
  r->Values.assign(2, 0);
  auto* f = Add<RegCmdWaitBits>(*block, 3);
  f->Addr = r16;
  // The register holds 0xaa, and 0xaa & 0x0a is 0x0a, so the first read already matches.
  f->Mask = 0x0a;
  f->Value = 0x0a;

  ASSERT_TRUE(Run());
  // The second byte comes from register 17, which nothing has written; the fake device reads it as
  // 0.
  EXPECT_EQ(r->Values, (plat::json::Bytes{0xaa, 0x00}));
  // Only the burst read reports to the sink. Its 2 is the command's Line, while the log below
  // counts commands by index from 0.
  EXPECT_EQ(sink.msgs, (std::vector<Msg>{{RegMsgInfo, "f.cfg", 2, "r 30 10 aa\n> 00\n"}}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Executing instruction 0\n", "Executing instruction 1\n",
                                                  "Executing instruction 2\n"}));
  EXPECT_EQ(block->PC, 3);
}

TEST_F(Engine, EmptyList) {
  // The engine reaches the block through the links of the commands, so an empty list gives it no
  // block to reset.
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "EngineRun called on zero instruction block");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(dev.calls.empty());
  EXPECT_TRUE(sink.msgs.empty());
}

TEST_F(Engine, UnlinkedList) {
  std::vector<std::unique_ptr<RegCmd>> cmds;
  cmds.push_back(std::make_unique<RegCmdWrite>());
  auto st = EngineRun(cmds, dev, sink);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "EngineRun called on unlinked instruction block");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(dev.calls.empty());
}

TEST_F(Engine, CommandLinkedElsewhereStopsTheRun) {
  RegCmdBlock other;
  Add<RegCmdLock>(*block, 1);
  // Appended by hand because Add would link the command to this block.
  block->Cmds.push_back(std::make_unique<RegCmdLock>());
  block->Cmds.back()->Block = &other;
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "EngineRun: instruction 1 is not linked to its block");
  // The foreign block must not be advanced by a run that is not its own.
  EXPECT_EQ(other.PC, 0);
}

TEST_F(Engine, ResetsTrackedAddressAndPC) {
  block->PC = 5;
  block->Addr = {.Model = 0, .VRM = true, .Saddr = 0x4c, .VirtualRegMap = 3, .Book = 1, .Page = 2, .Offset = 3};
  Add<RegCmdLock>(*block, 1);
  ASSERT_TRUE(Run());
  EXPECT_EQ(block->PC, 1);
  // A lock leaves the address alone, so this is the reset's own result: Model, Book, Page and
  // Offset are set anew, while VRM, Saddr and VirtualRegMap survive from before the run.
  EXPECT_EQ(block->Addr, (RegAddr{.Model = 2, .VRM = true, .Saddr = 0x4c, .VirtualRegMap = 3, .Book = 0xff,
                                  .Page = 0xff, .Offset = 0xff}));
}

TEST_F(Engine, StopsAtTheFailingCommand) {
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto* w = Add<RegCmdWrite>(*block, 10 + i);
    w->Addr = Addr(0x30, i);
    w->Value = 0x40 + i;
  }
  dev.faults[1] = {0, plat::Error{"bus error"}};
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "bus error");  // the device's error unchanged
  // The third command is neither logged nor sent to the device.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Executing instruction 0\n", "Executing instruction 1\n"}));
  EXPECT_EQ(dev.calls.size(), 2u);
  EXPECT_EQ(dev.regs[Addr(0x30, 0)], 0x40);  // kept: nothing is undone
  EXPECT_EQ(sink.msgs, (std::vector<Msg>{{RegMsgError, "f.cfg", 11, "Could not write register R1@0x30"}}));
  // The failing command still advances the block, so PC is one past it.
  EXPECT_EQ(block->PC, 2);
}

// What each command makes of a failed transfer: a device error passes unchanged, a short
// count becomes the command's own error; only a write notes it in the sink.
TEST_F(Engine, FailedTransfers) {
  struct Row {
    const char* name;
    std::function<void(RegCmdBlock&)> add;
    std::size_t call;  // the device call that fails
    RegXfer fault;
    std::string want;
    std::vector<Msg> msgs;
  };
  // A count of 0 without an error is a short transfer, which the command has to notice from the
  // count alone.
  const RegXfer none{0, std::nullopt};
  const RegXfer devErr{0, plat::Error{"evm_rw failed"}};
  auto write = [](RegCmdBlock& b) { Add<RegCmdWrite>(b, 7)->Addr = r16; };
  auto updt = [](RegCmdBlock& b) { Add<RegCmdUpdtBits>(b, 7)->Addr = r16; };
  auto wait = [](RegCmdBlock& b) {
    auto* f = Add<RegCmdWaitBits>(b, 7);
    f->Addr = r16;
    f->Mask = 0x01;
    f->Value = 0x01;
  };
  auto wrBurst = [](RegCmdBlock& b) {
    auto* c = Add<RegCmdWrBurst>(b, 7);
    c->Addr = r16;
    // Three bytes, so the count of 2 in the short burst row is one too few.
    c->Values = {1, 2, 3};
  };
  auto rdBurst = [](RegCmdBlock& b) {
    auto* c = Add<RegCmdRdBurst>(b, 7);
    c->Addr = r16;
    c->Values.assign(3, 0);
  };
  const Msg writeNote{RegMsgError, "f.cfg", 7, "Could not write register B0_P1_R16@0x30"};
  // Update bits reads in call 0 and writes in call 1, so the call column picks the half that
  // fails. The short burst read still reports its whole buffer to the sink before it returns the
  // error.
  const Row rows[] = {
      {"write, count 0", write, 0, none, "f.cfg:7: Could not write register B0_P1_R16@0x30", {writeNote}},
      {"write, device error", write, 0, devErr, "evm_rw failed", {writeNote}},
      {"update bits, short read", updt, 0, none, "f.cfg:7: Could not read register B0_P1_R16@0x30", {}},
      {"update bits, short write", updt, 1, none, "f.cfg:7: Could not write register B0_P1_R16@0x30", {}},
      {"update bits, device error", updt, 1, devErr, "evm_rw failed", {}},
      {"wait bits, short read", wait, 0, none, "f.cfg:7: Could not read register B0_P1_R16@0x30", {}},
      {"wait bits, device error", wait, 0, devErr, "evm_rw failed", {}},
      {"burst write, short", wrBurst, 0, {2, std::nullopt},
       "f.cfg:7: Could not write 3 bytes starting register B0_P1_R16@0x30", {}},
      {"burst write, device error", wrBurst, 0, devErr, "evm_rw failed", {}},
      {"burst read, short", rdBurst, 0, {2, std::nullopt},
       "f.cfg:7: Could not read 3 bytes starting register B0_P1_R16@0x30",
       {{RegMsgInfo, "f.cfg", 7, "r 30 10 00\n> 00\n> 00\n"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto b = std::make_shared<RegCmdBlock>();
    b->File = "f.cfg";
    r.add(*b);
    FakeDevice d;
    d.faults[r.call] = r.fault;
    RecordingMsgs m;
    auto st = EngineRun(b->Cmds, d, m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, r.want);
    EXPECT_EQ(m.msgs, r.msgs);
    // The failed call is the last one: nothing is retried, and a failed read is not followed by a
    // write.
    EXPECT_EQ(d.calls.size(), r.call + 1);
    EXPECT_EQ(b->PC, 1);  // advanced on the failing way out too
  }
}

TEST_F(Engine, UpdateBits) {
  struct Row {
    std::uint8_t mask, value, old, want;
  };
  // The new value is (old & ~mask) | value. For old 0xa3 and mask 0x0f, the kept part is 0xa0;
  // value 0x05 gives 0xa5, and value 0x15 gives 0xb5.
  const Row rows[] = {
      {0x0f, 0x05, 0xa3, 0xa5},
      {0x0f, 0x15, 0xa3, 0xb5},  // a value bit outside the mask is set all the same
      {0x00, 0x00, 0x5a, 0x5a},
      {0xff, 0x12, 0xa3, 0x12},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("mask {:02x} value {:02x} old {:02x}", r.mask, r.value, r.old));
    auto b = std::make_shared<RegCmdBlock>();
    auto* u = Add<RegCmdUpdtBits>(*b, 1);
    u->Addr = r16;
    u->Mask = r.mask;
    u->Value = r.value;
    FakeDevice d;
    d.regs[r16] = r.old;
    RecordingMsgs m;
    ASSERT_TRUE(EngineRun(b->Cmds, d, m));
    // One read and one write, even when the mask is 0 and the register keeps its value.
    ASSERT_EQ(d.calls.size(), 2u);
    EXPECT_EQ(d.calls[1].op, 'w');
    EXPECT_EQ(d.calls[1].addr, r16);
    EXPECT_EQ(d.regs[r16], r.want);
    EXPECT_TRUE(m.msgs.empty());
  }
}

TEST_F(Engine, WaitBits) {
  auto* f = Add<RegCmdWaitBits>(*block, 4);
  f->Addr = Addr(0x4c, 0x41);
  // A read matches when read & mask equals value: 0x7f & 0x81 is 0x01, so bit 7 must be clear and
  // bit 0 set.
  f->Mask = 0x81;
  f->Value = 0x01;

  dev.regs[f->Addr] = 0x7f;  // matches at once
  ASSERT_TRUE(Run());
  EXPECT_EQ(dev.calls.size(), 1u);

  // The block can be run again because EngineRun resets PC, but the call record would keep growing
  // without this.
  dev.calls.clear();
  // Scripted values are returned in place of the register, which still holds the matching 0x7f.
  // Masked with 0x81 they give 0x80, 0x81 and 0x01, and only the last equals the wanted value.
  dev.readScript = {0x80, 0x81, 0x03};  // matches on the third read, with no pause
  ASSERT_TRUE(Run());
  EXPECT_EQ(dev.calls.size(), 3u);
  EXPECT_TRUE(sink.msgs.empty());
}

TEST_F(Engine, WaitBitsGivesUpAtTheBound) {
  // Shortens the wait, since the condition below can never be met and the command would poll until
  // its bound.
  SetWaitBitsTimeoutForTest(std::chrono::milliseconds(20));
  auto* f = Add<RegCmdWaitBits>(*block, 4);
  f->Addr = Addr(0x4c, 0x41);
  f->Mask = 0x01;
  f->Value = 0x03;  // a bit outside the mask never matches
  dev.regs[f->Addr] = 0xff;
  auto st = Run();
  // Comes before the first ASSERT, because a failed ASSERT returns from the test at once and would
  // skip this call.
  SetWaitBitsTimeoutForTest({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "f.cfg:4: Timed out waiting for register R65@0x4c");
  // More than one read shows that the command kept polling before it gave up.
  EXPECT_GT(dev.calls.size(), 1u);
  EXPECT_EQ(block->PC, 1);
}

TEST_F(Engine, BurstRead) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> regs;  // from register 0x10 on
    std::optional<plat::Error> err;
    std::vector<Msg> msgs;
  };
  // An empty read sends no message, with or without a device error, and an error does not suppress
  // the message when there are bytes to show.
  const Row rows[] = {
      {"three", {1, 2, 3}, {}, {{RegMsgInfo, "f.cfg", 9, "r 30 10 01\n> 02\n> 03\n"}}},
      {"one", {0xab}, {}, {{RegMsgInfo, "f.cfg", 9, "r 30 10 ab\n"}}},
      {"none", {}, {}, {}},
      {"none, device error", {}, plat::Error{"nak"}, {}},
      // The buffer is reported before the device's error is judged.
      {"two, device error", {5, 6}, plat::Error{"nak"}, {{RegMsgInfo, "f.cfg", 9, "r 30 10 05\n> 06\n"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto b = std::make_shared<RegCmdBlock>();
    b->File = "f.cfg";
    auto* c = Add<RegCmdRdBurst>(*b, 9);
    c->Addr = Addr(0x30, 0x10);
    c->Values.assign(r.regs.size(), 0);
    FakeDevice d;
    for (std::size_t i = 0; i < r.regs.size(); ++i) d.regs[Addr(0x30, std::uint8_t(0x10 + i))] = r.regs[i];
    // The fake device fills the buffer even when it returns this error, so the bytes are there to
    // be reported.
    if (r.err) d.faults[0] = {0, r.err};
    RecordingMsgs m;
    auto st = EngineRun(b->Cmds, d, m);
    ASSERT_EQ(d.calls.size(), 1u);  // one device call, whatever the count
    // A read of no registers still goes to the device, with an empty buffer.
    EXPECT_EQ(d.calls[0].data.size(), r.regs.size());
    if (r.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *r.err);
    } else {
      EXPECT_TRUE(st);
    }
    // The bytes stay in the command after the run, also when it ends in an error.
    EXPECT_EQ(std::vector<std::uint8_t>(c->Values.begin(), c->Values.end()), r.regs);
    EXPECT_EQ(m.msgs, r.msgs);
  }
}

TEST_F(Engine, BurstWriteIsOneCall) {
  auto* c = Add<RegCmdWrBurst>(*block, 2);
  c->Addr = Addr(0x30, 0x02);
  c->Values = {0x00, 0x11, 0x22};
  ASSERT_TRUE(Run());
  ASSERT_EQ(dev.calls.size(), 1u);
  EXPECT_EQ(dev.calls[0].data, (std::vector<std::uint8_t>{0x00, 0x11, 0x22}));
  // The burst fills consecutive registers from 0x02, so the third byte lands in 0x04.
  EXPECT_EQ(dev.regs[Addr(0x30, 0x04)], 0x22);
  EXPECT_TRUE(sink.msgs.empty());
}

TEST_F(Engine, DelayAndLockTouchNoDevice) {
  Add<RegCmdDelay>(*block, 1);  // 0: returns at once
  // A negative delay is accepted and the run goes on to the next command.
  Add<RegCmdDelay>(*block, 2)->Delay = std::chrono::milliseconds(-5);
  Add<RegCmdDelay>(*block, 3)->Delay = std::chrono::milliseconds(20);
  Add<RegCmdLock>(*block, 4)->Lock = true;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Run());
  // Only the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));  // the delay is taken
  EXPECT_TRUE(dev.calls.empty());
  EXPECT_TRUE(sink.msgs.empty());
  EXPECT_EQ(block->PC, 4);
}

TEST_F(Engine, UnlinkedCommandRunsNothing) {
  RegCmdWrite w;
  w.Line = 12;
  // Called directly, without EngineRun and its own link checks, so the command itself must refuse
  // before it touches the device.
  auto st = w.Execute(dev, sink);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Instruction at line 12 is not linked to a block");
  EXPECT_TRUE(dev.calls.empty());
}

}  // namespace
