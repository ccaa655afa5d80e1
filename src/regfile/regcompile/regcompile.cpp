#include "regfile/regcompile/regcompile.h"

#include <spanstream>

#include <fmt/format.h>

#include "ksevm/ksevm.h"
#include "platform/log/log.h"
#include "regfile/cfg/cfg.h"

namespace regcompile {
namespace {

namespace log = plat::log;

// Source formats that have a name but no compiler yet.
bool unimplementedFormat(const std::string& f) {
  return f == "acx" || f == "asm" || f == "blk" || f == "hdr" || f == "xfg";
}

// The failure of a format without a compiler: the operation fails with it, where a bad source
// only fails in the reply. Of its own kind, so that no parse error reads as it.
const plat::Error kUnimplemented{"unimplemented", plat::ErrorKind::Invalid};
bool isUnimplemented(const plat::Error& e) { return e == kUnimplemented; }

// The reply of a large source is many times its size: it is written straight from the records
// into the answer, in pieces, after a first pass that only counts its length so that the
// answer's buffer is made once instead of growing through copies of itself.
void writeReply(plat::rest::Context& c, const CompilerObject& reply) {
  std::size_t length = 0;
  plat::json::Writer count([&](std::string_view piece) { length += piece.size(); });
  count.Value(reply);
  count.Flush();
  c.Header().Set("Content-Type", "application/json");
  c.Header().Set("Content-Length", std::to_string(length));
  c.SetStatus(200);
  plat::json::Writer out([&](std::string_view piece) { c.Write(piece); });
  out.Value(reply);
  out.Flush();
}

}  // namespace

void CompilerObject::AddMsg(regop::RegMsgLvl lvl, std::string_view, std::int64_t line, std::string_view text) {
  std::string msg = fmt::format("{}:{}: {}", lvl, line, text);
  log::Printf("{}:{}: {}", lvl, line, log::Clip(text));
  std::lock_guard<std::mutex> lock(msgMutex);
  Messages.push_back(std::move(msg));
}

plat::Status compileRegFile(const CompilerSource& src, CompilerObject& reply) {
  reply.Messages.clear();
  if (src.SrcFormat == "cfg") {
    std::ispanstream text(src.Source);  // reads the request's text in place, no copy
    cfg::ParseResult r = cfg::parseCfg(src.Params, text, reply);
    reply.Instructions = std::move(r.Cmds);
    if (r.Err) return plat::Fail(*r.Err);
    return {};
  }
  if (unimplementedFormat(src.SrcFormat)) return plat::Fail(kUnimplemented);
  return {};
}

plat::Status executeInstructions(CompilerObject& reply, regop::RegDevice& board) {
  auto cmds = reply.Instructions.Cmds();
  if (cmds.empty()) return plat::Failf("Empty compile");
  return regop::EngineRun(cmds, board, reply);
}

CompilerControl::CompilerControl(plat::rest::Registry& registry) : Service("/api/regcontrol/"), registry(registry) {
  Put<CompilerSource>("compile", "/compile", [this](Context& c, CompilerSource& src) { return Compile(c, src); });
  Post<CompilerSource>("execute", "/evms/{EvmId:string}/execute",
                       [this](Context& c, CompilerSource& src) { return Execute(c, src); });
}

plat::Status CompilerControl::Compile(Context& c, CompilerSource& src) {
  CompilerObject reply;
  plat::Status st = compileRegFile(src, reply);
  if (!st && isUnimplemented(st.error())) return st;
  reply.Status = st ? "OK" : st.error().text;
  writeReply(c, reply);
  return {};
}

plat::Status CompilerControl::Execute(Context& c, CompilerSource& src) {
  CompilerObject reply;
  log::Printf("Got file:\n*****************************\n{}\n*****************************\n", log::Clip(src.Source));

  auto evms = registry.Find<ksevm::EVMControl>();
  if (!evms) return plat::Failf("the board service is not registered");
  // The board service holds its lock from the lookup to the end of the run.
  plat::Status failed;
  const bool found = evms->WithBoard(c.String("EvmId"), [&](regop::RegDevice* board) {
    if (!board) return false;
    if (plat::Status st = compileRegFile(src, reply); !st) {
      // An unimplemented format is the operation's failure; the reply still tells the caller.
      reply.Status = st.error().text;
      if (isUnimplemented(st.error())) failed = st;
    } else {
      auto n = reply.Instructions.Cmds().size();
      log::Printf("Compiled: {} instructions\n", n);
      plat::Status run = executeInstructions(reply, *board);
      reply.Status = run ? "OK" : run.error().text;
      log::Printf("Executed: {} instructions: {}\n", n, reply.Status);
    }
    return true;
  });
  if (!found) {
    c.SetStatus(404, true);
    return {};
  }

  reply.Instructions = regop::RegCmdList();
  writeReply(c, reply);
  return failed;
}

void registerCompilerControl(plat::rest::Registry& registry) {
  registry.Register(std::make_shared<CompilerControl>(registry));
}

}  // namespace regcompile
