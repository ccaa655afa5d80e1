/*
 * Links commands to their block, steps the block's position through them and hands the list on as
 * a span or as JSON. Append sets the back link that Execute and Encode need; both end in Advance,
 * which moves PC and the tracked address together. For JSON each command passes itself under its
 * concrete type, so that type's described fields are written, either as a value tree or straight
 * to a writer.
 */
#include "regfile/regop/regop.h"

namespace regop {

void RegCmdBlock::Append(std::unique_ptr<RegCmd> cmd) {
  cmd->Block = this;
  Cmds.push_back(std::move(cmd));
}

bool RegCmdBlock::Advance() {
  auto n = std::ssize(Cmds);
  if (PC < 0 || PC >= n) return false;
  // A null entry, a delay or a lock has no address and leaves the tracked one as it was, but PC
  // still moves on.
  if (const RegAddr* a = Cmds[PC] ? Cmds[PC]->Address() : nullptr) {
    Addr.Book = a->Book;
    Addr.Page = a->Page;
  }
  ++PC;
  return PC < n;
}

std::span<const std::unique_ptr<RegCmd>> RegCmdList::Cmds() const {
  if (!block) return {};
  return block->Cmds;
}

boost::json::value RegCmdList::ToJson() const {
  if (!block) return nullptr;
  return plat::json::ToValue(block->Cmds);
}

void RegCmdList::WriteJson(plat::json::Writer& w) const {
  if (block) w.Value(block->Cmds);
  else w.Text() += "null";
}

// Each command writes the JSON of its own described record.
boost::json::value RegCmdWrite::ToJson() const { return plat::json::ToValue(*this); }
boost::json::value RegCmdDelay::ToJson() const { return plat::json::ToValue(*this); }
boost::json::value RegCmdUpdtBits::ToJson() const { return plat::json::ToValue(*this); }
boost::json::value RegCmdWaitBits::ToJson() const { return plat::json::ToValue(*this); }
boost::json::value RegCmdLock::ToJson() const { return plat::json::ToValue(*this); }
boost::json::value RegCmdWrBurst::ToJson() const { return plat::json::ToValue(*this); }
boost::json::value RegCmdRdBurst::ToJson() const { return plat::json::ToValue(*this); }

void RegCmdWrite::WriteJson(plat::json::Writer& w) const { w.Value(*this); }
void RegCmdDelay::WriteJson(plat::json::Writer& w) const { w.Value(*this); }
void RegCmdUpdtBits::WriteJson(plat::json::Writer& w) const { w.Value(*this); }
void RegCmdWaitBits::WriteJson(plat::json::Writer& w) const { w.Value(*this); }
void RegCmdLock::WriteJson(plat::json::Writer& w) const { w.Value(*this); }
void RegCmdWrBurst::WriteJson(plat::json::Writer& w) const { w.Value(*this); }
void RegCmdRdBurst::WriteJson(plat::json::Writer& w) const { w.Value(*this); }

}  // namespace regop
