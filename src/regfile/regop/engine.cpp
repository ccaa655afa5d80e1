/*
 * Runs a block's commands against a device. EngineRun resets the block's position and calls
 * Execute on the command at PC until the list ends or one fails. Each Execute checks its block
 * link, creates a Stepper that moves PC on when the call returns, and turns a device error or a
 * short transfer into a failed status. PC and the tracked address live in the block and nothing
 * here locks them, so the caller must keep two runs of one block apart.
 */
#include <atomic>
#include <thread>

#include "platform/log/log.h"
#include "regfile/regop/internal.h"

namespace regop {
namespace {

using internal::Stepper;
using internal::UnlinkedError;

std::atomic<std::int64_t> waitBoundNs{0};  // 0: WaitBitsTimeout

std::chrono::nanoseconds waitBound() {
  std::int64_t ns = waitBoundNs.load();
  return ns ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(WaitBitsTimeout);
}

// The device's own error unchanged, else the command's error when the count falls short.
template <class... A>
plat::Status checkXfer(const RegXfer& x, std::size_t want, fmt::format_string<A...> f, A&&... a) {
  // Tested first, so that a device failure is not hidden behind the short count that may come with
  // it.
  if (x.Err) return plat::Fail(*x.Err);
  if (x.Count != std::int64_t(want)) return plat::Failf(f, std::forward<A>(a)...);
  return {};
}

}  // namespace

void SetWaitBitsTimeoutForTest(std::chrono::nanoseconds bound) { waitBoundNs.store(bound.count()); }

plat::Status RegCmdWrite::Execute(RegDevice& dev, RegMsgs& msgs) {
  if (!Block) return plat::Fail(UnlinkedError(*this));
  Stepper step(*Block);
  const std::uint8_t buf[1] = {Value};
  auto st = checkXfer(dev.Write(Addr, buf), 1, "{}:{}: Could not write register {}", Block->File, Line, Addr);
  // The failure goes to the message sink as well as to the caller; there the file and line travel
  // as separate arguments, not in the text.
  if (!st) msgs.AddMsg(RegMsgError, Block->File, Line, fmt::format("Could not write register {}", Addr));
  return st;
}

plat::Status RegCmdDelay::Execute(RegDevice&, RegMsgs&) {
  if (!Block) return plat::Fail(UnlinkedError(*this));
  Stepper step(*Block);
  // A zero or negative delay does not sleep, but the command still counts as run.
  if (Delay > Delay.zero()) std::this_thread::sleep_for(Delay);
  return {};
}

plat::Status RegCmdUpdtBits::Execute(RegDevice& dev, RegMsgs&) {
  if (!Block) return plat::Fail(UnlinkedError(*this));
  Stepper step(*Block);
  std::uint8_t buf[1] = {0};
  if (auto st = checkXfer(dev.Read(Addr, buf), 1, "{}:{}: Could not read register {}", Block->File, Line, Addr); !st)
    return st;
  // With 0xA5 read, Mask 0x0F and Value 0x03, the byte written is 0xA3. A failed read has returned
  // above, so nothing is written on top of an unknown value.
  buf[0] = std::uint8_t((buf[0] & ~Mask) | Value);
  return checkXfer(dev.Write(Addr, buf), 1, "{}:{}: Could not write register {}", Block->File, Line, Addr);
}

plat::Status RegCmdWaitBits::Execute(RegDevice& dev, RegMsgs&) {
  if (!Block) return plat::Fail(UnlinkedError(*this));
  Stepper step(*Block);
  // Polls back to back; the bound keeps a register that never matches (or a Value bit
  // outside Mask) from holding the board forever.
  auto deadline = std::chrono::steady_clock::now() + waitBound();
  for (;;) {
    std::uint8_t buf[1] = {0};
    if (auto st = checkXfer(dev.Read(Addr, buf), 1, "{}:{}: Could not read register {}", Block->File, Line, Addr);
        !st)
      return st;
    if ((buf[0] & Mask) == Value) return {};
    // The clock is checked after the comparison, so the register is read at least once and a match
    // found on a late read still succeeds.
    if (std::chrono::steady_clock::now() >= deadline)
      return plat::Failf("{}:{}: Timed out waiting for register {}", Block->File, Line, Addr);
  }
}

plat::Status RegCmdLock::Execute(RegDevice&, RegMsgs&) {
  if (!Block) return plat::Fail(UnlinkedError(*this));
  // Needed although the command does nothing: without the step, EngineRun would call it again
  // forever.
  Stepper step(*Block);
  return {};
}

plat::Status RegCmdWrBurst::Execute(RegDevice& dev, RegMsgs&) {
  if (!Block) return plat::Fail(UnlinkedError(*this));
  Stepper step(*Block);
  // An empty Values still makes a device call, and succeeds if the device reports a count of 0 and
  // no error.
  return checkXfer(dev.Write(Addr, Values), Values.size(), "{}:{}: Could not write {} bytes starting register {}",
                   Block->File, Line, Values.size(), Addr);
}

plat::Status RegCmdRdBurst::Execute(RegDevice& dev, RegMsgs& msgs) {
  if (!Block) return plat::Fail(UnlinkedError(*this));
  Stepper step(*Block);
  // The bytes land in the command itself, replacing what Values held before; its size sets how
  // many are asked for.
  RegXfer x = dev.Read(Addr, Values);
  // Reported before the outcome is judged, so a failed read shows what the buffer holds.
  if (!Values.empty()) {
    std::string text = fmt::format("r {:02x} {:02x} {:02x}\n", Addr.Saddr, Addr.Offset, Values[0]);
    for (std::size_t i = 1; i < Values.size(); ++i) text += fmt::format("> {:02x}\n", Values[i]);
    msgs.AddMsg(RegMsgInfo, Block->File, Line, text);
  }
  return checkXfer(x, Values.size(), "{}:{}: Could not read {} bytes starting register {}", Block->File, Line,
                   Values.size(), Addr);
}

plat::Status EngineRun(std::span<const std::unique_ptr<RegCmd>> cmds, RegDevice& dev, RegMsgs& msgs) {
  if (cmds.empty()) return plat::Failf("EngineRun called on zero instruction block");
  // The span only leads to the block. The loop below runs all of block->Cmds, even if cmds covers
  // just a part of it.
  RegCmdBlock* block = cmds[0] ? cmds[0]->Block : nullptr;
  if (!block) return plat::Failf("EngineRun called on unlinked instruction block");

  block->PC = 0;
  block->Addr.Model = RegModelBooked;
  block->Addr.Book = block->Addr.Page = block->Addr.Offset = 0xff;  // nothing selected yet

  while (block->PC < std::ssize(block->Cmds)) {
    RegCmd* cmd = block->Cmds[block->PC].get();
    // A command linked elsewhere would advance another block, and this loop would not end.
    if (!cmd || cmd->Block != block)
      return plat::Failf("EngineRun: instruction {} is not linked to its block", block->PC);
    plat::log::Printf("Executing instruction {}", block->PC);
    // The Stepper has already acted when a failure returns here, so PC then stands one past the
    // failed command.
    if (auto st = cmd->Execute(dev, msgs); !st) return st;
  }
  return {};
}

}  // namespace regop
