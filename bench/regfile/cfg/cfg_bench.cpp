// Compiles generated register files of 1,000 to 1,000,000 lines through parseCfg (tokenizer
// thread and hand-off), next to the same text tokenized and parsed on one thread without the
// hand-off, so the hand-off's cost shows: once with the threads free to go to any CPU and once
// with all of them on one CPU, as on a one-core machine. The runs interleave and the spread
// (min / median / max) is printed, not the best. Usage: cfg_bench [runs] [cpu]
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "regfile/cfg/cfg.h"
#include "regfile/cfg/internal.h"
#include "support/stats.h"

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

NullMsgs sink;

bool TwoThreads(const std::string& text) {
  std::istringstream in(text);
  auto r = cfg::parseCfg(std::nullopt, in, sink);
  return !r.Err;
}

bool OneThread(const std::string& text) {
  std::istringstream in(text);
  cfgParserOut scan(sink, "bench.cfg");
  std::vector<cfgSymPkt> toks;
  auto end = scanTokens(in, scan, [&toks](const cfgSymPkt& p) {
    toks.push_back(p);
    return true;
  });
  VectorLexer lx(sink, std::move(toks), *end);
  bool ok = cfgParse(lx) == 0;
  resolveAddrs(lx);
  return ok;
}

// Microseconds a line of repeats compiles of text.
template <class F>
double PerLine(F compile, const std::string& text, int lines, int repeats) {
  auto t0 = Clock::now();
  for (int i = 0; i < repeats; ++i)
    if (!compile(text)) std::fprintf(stderr, "unexpected: the text did not compile\n");
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / (double(lines) * repeats);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int cpu = argc > 2 ? std::atoi(argv[2]) : 0;
  plat::log::SwitchToFile("/dev/null");  // a line for every text compiled
  cpu_set_t any, one;
  sched_getaffinity(0, sizeof any, &any);
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  std::printf("compile of generated register files, %d interleaved runs, us a line min / median / max; %u cores\n",
              runs, std::thread::hardware_concurrency());
  std::printf("  goals: unpinned median ratio <= 3; on one CPU <= 10 at 100000 lines; us a line flat over sizes\n");
  std::printf("  %8s  %-9s  %-24s  %-24s  %s\n", "lines", "CPUs", "parseCfg (two threads)", "one thread", "ratio");
  std::fflush(stdout);
  for (int lines : {1000, 10000, 100000, 1000000}) {
    const std::string text = Generate(lines);
    // Runs of at least some 100,000 lines, so that a small text's run is not all timer noise.
    const int repeats = std::max(1, 100000 / lines);
    std::vector<double> two[2], single[2];
    for (int r = 0; r < runs; ++r)
      for (int pinned = 0; pinned < 2; ++pinned) {
        // The tokenizer thread inherits the placement of the thread that starts it.
        sched_setaffinity(0, sizeof(cpu_set_t), pinned ? &one : &any);
        two[pinned].push_back(PerLine(TwoThreads, text, lines, repeats));
        single[pinned].push_back(PerLine(OneThread, text, lines, repeats));
      }
    sched_setaffinity(0, sizeof any, &any);
    for (int pinned = 0; pinned < 2; ++pinned) {
      auto a = bench::SpreadOf(two[pinned]), b = bench::SpreadOf(single[pinned]);
      std::printf("  %8d  %-9s  %-24s  %-24s  %.1f\n", lines, pinned ? ("CPU " + std::to_string(cpu)).c_str() : "any",
                  bench::Format(a, "{:.3f}").c_str(), bench::Format(b, "{:.3f}").c_str(), a.median / b.median);
    }
    std::fflush(stdout);
  }
  return 0;
}
