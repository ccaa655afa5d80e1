// The address pass: selection writes become the page, book and map of the commands after them.
#include "platform/log/log.h"
#include "regfile/cfg/internal.h"

namespace cfg::internal {

void resolveAddrs(cfgParserOut& out) {
  auto block = std::make_shared<regop::RegCmdBlock>();
  block->File = out.file;
  block->Addr = regop::NewRegAddr({0});
  block->Cmds.reserve(out.acc.size());
  regop::RegAddr& t = block->Addr;

  for (auto& cmd : out.acc) {
    // Only a one-byte write selects; its bus address plays no part.
    if (auto* w = dynamic_cast<regop::RegCmdWrite*>(cmd.get())) {
      switch (w->Addr.Offset) {
        case regop::PageSelectReg:
          if (t.Model != regop::RegModelBooked) t.Model = regop::RegModelPaged;
          t.Page = w->Value;
          continue;
        case regop::BookSelectReg:
          // The chip takes a book only on page 0.
          if (t.Page != 0)
            out.msgs.AddMsg(regop::RegMsgError, block->File, w->Line, "Attempt to set book without changing to page 0");
          else
            t.Book = w->Value;
          t.Model = regop::RegModelBooked;
          continue;
        case regop::MapSelectReg:
          t.VRM = true;
          t.VirtualRegMap = w->Value;
          continue;
      }
    }
    if (regop::RegAddr* a = cmd->Address()) {
      a->Model = t.Model;
      a->VRM = t.VRM;
      a->VirtualRegMap = t.VirtualRegMap;
      a->Book = t.Book;
      a->Page = t.Page;
    }
    block->Append(std::move(cmd));
  }
  out.acc.clear();
  plat::log::Printf("Model={}", t.Model);
  out.resolved = regop::RegCmdList(std::move(block));
}

}  // namespace cfg::internal
