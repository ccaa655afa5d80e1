// The board list under load: the program with 4 emulated boards open answers GET
// "/api/ksevm/evms" to wrk on 1, 16, 64 and 256 connections, next to nginx serving the same
// bytes as a static JSON, in alternating rounds of the same run. At 1 and 16 connections the
// freshness rule makes nearly every request wait for an enumeration of its own, so the same
// load also asks for one board's record ("/evms/{Id}": the same lock and service, no
// enumeration); the difference of their medians is the enumeration's own cost. The spread of
// the rounds (min / median / max) is printed. Usage: evms_bench [seconds a round] [rounds]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/bench.h"
#include "support/e2e.h"
#include "support/stats.h"

namespace {

constexpr int kBoards = 4;
const std::string kList = "/api/ksevm/evms";
const std::string kOne = "/api/ksevm/evms/QVR88B_EVM_%231";

struct Series {
  std::vector<double> rps, p50ms;
  void Add(const bench::Load& l) {
    rps.push_back(l.rps);
    p50ms.push_back(l.p50us / 1000);
  }
  void Print(const std::string& label) const {
    std::printf("    %-26s %-28s req/s   p50 %s ms\n", label.c_str(), bench::Format(bench::SpreadOf(rps), "{:.0f}").c_str(),
                bench::Format(bench::SpreadOf(p50ms), "{:.3f}").c_str());
  }
};

int Run(int seconds, int rounds) {
  std::printf("board list with %d emulated boards, %d alternating rounds of %d s; %s\n", kBoards, rounds, seconds,
              bench::Machine().c_str());
  std::printf("  goal: >= 0.5 x nginx\n");
  std::fflush(stdout);
  e2e::Program p(e2e::Options{.boards = true, .env = {}});
  // The first list opens the boards; the load measures lists of boards already open.
  auto first = bench::StartWithBoards(p, kBoards);
  if (!first) return 1;
  bench::Nginx ref({{"evms.json", *first}});
  std::printf("  body %zu bytes\n", first->size());

  const std::string base = fmt::format("http://127.0.0.1:{}", p.Port());
  for (int conns : {1, 16, 64, 256}) {
    const bench::WrkOptions o{.threads = std::min(4, conns), .conns = conns, .seconds = seconds};
    const bool lookup = conns <= 16;
    Series ours, theirs, one;
    std::vector<double> ratio, enumeration;
    for (int r = 0; r < rounds; ++r) {
      auto a = bench::Wrk(base + kList, o);
      auto b = bench::Wrk(ref.URL("/evms.json"), o);
      auto c = lookup ? bench::Wrk(base + kOne, o) : a;
      if (!a || !b || !c || a->errors || b->errors || c->errors) {
        std::fprintf(stderr, "wrk failed or met errors (bench/setup installs it)\n");
        return 1;
      }
      ours.Add(*a);
      theirs.Add(*b);
      ratio.push_back(a->rps / b->rps);
      if (lookup) {
        one.Add(*c);
        enumeration.push_back((a->p50us - c->p50us) / 1000);
      }
    }
    std::printf("  %d connection%s: ratio to nginx %s\n", conns, conns == 1 ? "" : "s",
                bench::Format(bench::SpreadOf(ratio), "{:.2f}").c_str());
    ours.Print("kscbend GET /evms");
    theirs.Print("nginx, the same bytes");
    if (lookup) {
      one.Print("kscbend GET /evms/{Id}");
      std::printf("    %-26s %s ms a request (p50 of the list less p50 of one record)\n", "enumeration",
                  bench::Format(bench::SpreadOf(enumeration), "{:.3f}").c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::UseOwnBuild();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  try {
    return Run(seconds, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
