// One parse: the tokenizer's thread, the parser on the caller's, and the command builders.
#include <thread>

#include "regfile/cfg/cfg.h"
#include "regfile/cfg/internal.h"

namespace cfg {
namespace internal {

// Uses curLine, which belongs to the parser's thread; line is advanced by the tokenizer and may
// already be ahead.
void cfgParserOut::Error(std::string_view text) { msgs.AddMsg(regop::RegMsgError, file, curLine, text); }

int cfgParserOut::Lex(cfgSymType& lval) {
  cfgSymPkt p;
  // Recv leaves p unchanged after a Stop, so this preset keeps the current line in that case.
  // After Close, p holds the closing packet with the last line read.
  p.line = curLine;
  if (!sChan.Recv(p)) {
    curLine = p.line;
    return -1;
  }
  lval = p.lval;
  curLine = p.line;
  return p.tok;
}

namespace {

// A new command of kind C for the chip register saddr:reg; the address pass completes Addr.
template <class C>
std::unique_ptr<C> newCmd(std::int64_t& built, std::int64_t line, std::uint8_t saddr, std::uint8_t reg) {
  auto c = std::make_unique<C>();
  c->Line = line;
  c->Addr.Saddr = saddr;
  c->Addr.Offset = reg;
  // Counts every command made, so the parser can tell that a rule has completed.
  ++built;
  return c;
}

template <class C>
std::unique_ptr<C> newBitsCmd(std::int64_t& built, std::int64_t line, std::uint8_t saddr, std::uint8_t reg,
                              bitspec bits) {
  auto c = newCmd<C>(built, line, saddr, reg);
  c->Mask = bits.mask;
  c->Value = bits.value;
  return c;
}

}  // namespace

std::unique_ptr<regop::RegCmd> cfgParserOut::newRead(std::int64_t line, std::uint8_t saddr, std::uint8_t reg,
                                                     std::uint8_t count) {
  auto c = newCmd<regop::RegCmdRdBurst>(built, line, saddr, reg);
  // Makes room for the bytes to be read: a count of 3 gives three zeros.
  c->Values.assign(count, 0);
  return c;
}

std::unique_ptr<regop::RegCmd> cfgParserOut::newWrite(std::int64_t line, std::uint8_t saddr, std::uint8_t reg,
                                                      std::vector<std::uint8_t> data) {
  // One byte becomes a plain write, any other number a burst.
  if (data.size() == 1) {
    auto c = newCmd<regop::RegCmdWrite>(built, line, saddr, reg);
    c->Value = data[0];
    return c;
  }
  auto c = newCmd<regop::RegCmdWrBurst>(built, line, saddr, reg);
  // Restores text order: the bytes "aa bb" arrive as bb, aa and are stored as aa, bb.
  c->Values.assign(data.rbegin(), data.rend());
  return c;
}

std::unique_ptr<regop::RegCmd> cfgParserOut::newDelay(std::int64_t line, std::int64_t ms) {
  auto c = std::make_unique<regop::RegCmdDelay>();
  c->Line = line;
  // The duration counts nanoseconds. MaxDelayMs times 1,000,000 is 9,223,372,036,854,000,000,
  // which still fits an int64; one millisecond more would overflow, so longer delays become the
  // maximum.
  c->Delay = ms > MaxDelayMs ? plat::json::Duration::max() : plat::json::Duration(ms * 1'000'000);
  ++built;
  return c;
}

std::unique_ptr<regop::RegCmd> cfgParserOut::newUpdtBits(std::int64_t line, std::uint8_t saddr, std::uint8_t reg,
                                                         bitspec bits) {
  return newBitsCmd<regop::RegCmdUpdtBits>(built, line, saddr, reg, bits);
}

std::unique_ptr<regop::RegCmd> cfgParserOut::newWaitBits(std::int64_t line, std::uint8_t saddr, std::uint8_t reg,
                                                         bitspec bits) {
  return newBitsCmd<regop::RegCmdWaitBits>(built, line, saddr, reg, bits);
}

}  // namespace internal

ParseResult parseCfg(const plat::json::Map<std::string>& params, std::istream& src, regop::RegMsgs& msgs) {
  std::string file = "<unknown>";
  if (params)
    if (auto it = params->find("inputFile"); it != params->end()) file = it->second;
  internal::cfgParserOut out(msgs, std::move(file));

  int rc = 1;
  {
    // Stopped and joined on every way out, so the tokenizer never outlives the parse.
    struct Scanner {
      internal::cfgParserOut& out;
      std::thread t;
      ~Scanner() {
        // Stop must come before join: after a syntax error the tokenizer may be waiting in Send
        // for a receiver that no longer reads, and join would then never return. After a normal
        // end the Stop changes nothing for the tokenizer.
        out.sChan.Stop();
        t.join();
      }
    } scanner{out, std::thread([&src, &out] { internal::cfgScan(src, out); })};
    rc = internal::cfgParse(out);
  }
  // Runs after the scanner's block has ended, so the tokenizer's thread is gone and out belongs to
  // this thread alone. It also runs after a syntax error, when acc is empty, so the result still
  // gets its command list.
  internal::resolveAddrs(out);

  ParseResult r{std::move(out.resolved), std::nullopt};
  if (rc != 0) r.Err = plat::Error{"parse error"};
  return r;
}

}  // namespace cfg
