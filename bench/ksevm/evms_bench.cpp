// The board list under load: the program with 4 emulated boards open answers GET
// "/api/ksevm/evms" to wrk, next to nginx serving a static JSON of the same size in the same
// run, so the ratio holds for this machine. Usage: evms_bench [seconds] [connections]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "support/bench.h"
#include "support/e2e.h"

namespace {

constexpr int kBoards = 4;
constexpr int kRoundSeconds = 2;
const std::string kList = "/api/ksevm/evms";

int Run(int seconds, int conns) {
  std::printf("board list with %d emulated boards, %d connections, %d s each; %s\n", kBoards, conns, seconds,
              bench::Machine().c_str());
  std::fflush(stdout);
  e2e::Program p(e2e::Options{.boards = true, .env = {}});
  // The first list opens the boards; the load measures lists of boards already open.
  auto first = bench::StartWithBoards(p, kBoards);
  if (!first) return 1;
  bench::Nginx ref({{"evms.json", *first}});

  const int rounds = std::max(1, seconds / kRoundSeconds);
  const bench::WrkOptions o{.threads = std::min(4, conns), .conns = conns, .seconds = seconds / rounds};
  const std::string url = fmt::format("http://127.0.0.1:{}{}", p.Port(), kList);
  bench::Load ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    auto a = bench::Wrk(url, o);
    auto b = bench::Wrk(ref.URL("/evms.json"), o);
    if (!a || !b) {
      std::fprintf(stderr, "wrk failed (bench/setup installs it)\n");
      return 1;
    }
    bench::Merge(ours, *a, r);
    bench::Merge(theirs, *b, r);
  }
  std::printf("  body %zu bytes, %d alternating rounds\n", first->size(), rounds);
  bench::PrintLoad("kscbend GET /api/ksevm/evms", ours);
  bench::PrintLoad("nginx static JSON", theirs);
  std::printf("  ratio kscbend/nginx %.2f (goal >= 0.50)\n", ours.rps / theirs.rps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::UseOwnBuild();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int conns = argc > 2 ? std::atoi(argv[2]) : 64;
  try {
    return Run(seconds, conns);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
