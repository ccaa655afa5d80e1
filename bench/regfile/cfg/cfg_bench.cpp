// Compiles a generated 100,000-line register file and prints lines per second, next to the
// same text tokenized and parsed on one thread without the hand-off, so the hand-off's cost
// shows. Usage: cfg_bench [lines] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "regfile/cfg/cfg.h"
#include "regfile/cfg/internal.h"

namespace {

using namespace cfg::internal;
using Clock = std::chrono::steady_clock;

struct NullMsgs : regop::RegMsgs {
  void AddMsg(regop::RegMsgLvl, std::string_view, std::int64_t, std::string_view) override {}
};

std::string Generate(int lines) {
  static const char* kLines[] = {
      "w 30 00 01", "w 30 10 aa", "w 30 40 00 11 > 22 33", "r 30 08 02", "s 30 41 1xx0....",
      "f 4c 41 .......1", "d 0", "# a comment line", "w 30 7f 00", "w 4c 20 01 02 03 04 05 06 07 08",
  };
  std::string text;
  for (int i = 0; i < lines; ++i) (text += kLines[i % std::size(kLines)]) += '\n';
  return text;
}

// Plays tokens collected beforehand.
struct VectorLexer : cfgParserOut {
  VectorLexer(regop::RegMsgs& m, std::vector<cfgSymPkt> toks, cfgSymPkt end)
      : cfgParserOut(m, "bench.cfg"), toks(std::move(toks)), end(end) {}
  int Lex(cfgSymType& v) override {
    const cfgSymPkt& p = next < toks.size() ? toks[next++] : end;
    if (p.tok > 0) v = p.lval;
    curLine = p.line;
    return p.tok;
  }
  std::vector<cfgSymPkt> toks;
  cfgSymPkt end;
  std::size_t next = 0;
};

template <class F>
double Best(int runs, F f) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string text = Generate(lines);
  NullMsgs sink;
  std::size_t cmds = 0;

  double twoThreads = Best(runs, [&] {
    std::istringstream in(text);
    auto r = cfg::parseCfg(std::nullopt, in, sink);
    cmds = r.Cmds.Cmds().size();
    if (r.Err) std::fprintf(stderr, "unexpected: %s\n", r.Err->text.c_str());
  });

  double oneThread = Best(runs, [&] {
    std::istringstream in(text);
    cfgParserOut scan(sink, "bench.cfg");
    std::vector<cfgSymPkt> toks;
    auto end = scanTokens(in, scan, [&toks](const cfgSymPkt& p) {
      toks.push_back(p);
      return true;
    });
    VectorLexer lx(sink, std::move(toks), *end);
    if (cfgParse(lx) != 0) std::fprintf(stderr, "unexpected syntax error\n");
    resolveAddrs(lx);
  });

  std::printf("%d lines, %zu commands, best of %d runs\n", lines, cmds, runs);
  std::printf("parseCfg (tokenizer thread, hand-off): %10.0f lines/s  %.3f s\n", lines / twoThreads, twoThreads);
  std::printf("one thread, no hand-off:               %10.0f lines/s  %.3f s\n", lines / oneThread, oneThread);
  return 0;
}
