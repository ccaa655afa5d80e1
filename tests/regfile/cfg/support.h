// Helpers of the register-file language's tests: a sink safe for the tokenizer's thread, a
// one-line description of each command, and a parse of a text in one call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "regfile/cfg/cfg.h"
#include "regfile/regop/fakes.h"
#include "regfile/regop/regop.h"

namespace cfg_test {

using regop_test::LogCapture;
using regop_test::Msg;

// Messages come from the parser's thread and the tokenizer's.
struct LockedMsgs : regop::RegMsgs {
  void AddMsg(regop::RegMsgLvl lvl, std::string_view file, std::int64_t line, std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu);
    msgs.push_back({lvl, std::string(file), line, std::string(text)});
  }
  std::vector<Msg> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return msgs;
  }
  std::mutex mu;
  std::vector<Msg> msgs;
};

inline std::string Hex(const std::vector<std::uint8_t>& v) {
  std::string s;
  for (auto b : v) s += fmt::format("{}{:02x}", s.empty() ? "" : " ", b);
  return s;
}

// "<line> <kind> <address> <own fields>", e.g. "2 wb R2@0x30 00 11 22" or "5 d 100ms".
inline std::string Describe(const regop::RegCmd& c) {
  using namespace regop;
  if (auto* w = dynamic_cast<const RegCmdWrite*>(&c)) return fmt::format("{} w {} {:02x}", c.Line, w->Addr, w->Value);
  if (auto* b = dynamic_cast<const RegCmdWrBurst*>(&c)) return fmt::format("{} wb {} {}", c.Line, b->Addr, Hex(b->Values));
  if (auto* r = dynamic_cast<const RegCmdRdBurst*>(&c))
    return fmt::format("{} r {} n={}{}", c.Line, r->Addr, r->Values.size(),
                       r->Values == std::vector<std::uint8_t>(r->Values.size(), 0) ? "" : " dirty");
  if (auto* u = dynamic_cast<const RegCmdUpdtBits*>(&c))
    return fmt::format("{} s {} m={:02x} v={:02x}", c.Line, u->Addr, u->Mask, u->Value);
  if (auto* f = dynamic_cast<const RegCmdWaitBits*>(&c))
    return fmt::format("{} f {} m={:02x} v={:02x}", c.Line, f->Addr, f->Mask, f->Value);
  if (auto* d = dynamic_cast<const RegCmdDelay*>(&c)) {
    auto ns = d->Delay.count();
    return ns % 1'000'000 ? fmt::format("{} d {}ns", c.Line, ns) : fmt::format("{} d {}ms", c.Line, ns / 1'000'000);
  }
  return "?";
}

struct Parsed {
  cfg::ParseResult result;
  std::vector<std::string> cmds;  // Describe of each
  std::vector<Msg> msgs;
};

inline Parsed Parse(const std::string& text, plat::json::Map<std::string> params = std::nullopt) {
  LockedMsgs sink;
  std::istringstream in(text);
  Parsed p{cfg::parseCfg(params, in, sink), {}, {}};
  for (auto& c : p.result.Cmds.Cmds()) p.cmds.push_back(Describe(*c));
  p.msgs = sink.Take();
  return p;
}

}  // namespace cfg_test
