// The program at rest, as an operator leaves it all day: one client polls the board list every
// 500 ms (as the front end does) with 4 emulated boards attached, and the program's CPU time
// over the run is printed as a share of one core. Usage: poll_bench [seconds]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "support/bench.h"
#include "support/e2e.h"

namespace {

constexpr int kBoards = 4;
constexpr int kPollMs = 500;

int Run(int seconds) {
  std::printf("board list polled every %d ms for %d s, %d emulated boards; %s\n", kPollMs, seconds, kBoards,
              bench::Machine().c_str());
  std::fflush(stdout);
  e2e::Program p(e2e::Options{.boards = true, .env = {}});
  if (!bench::StartWithBoards(p, kBoards)) return 1;
  const int pid = bench::PidOfExe(p.Dir() + "/kscbend");
  const auto before = bench::CpuSeconds(pid);
  auto polls = bench::Wrk(fmt::format("http://127.0.0.1:{}/api/ksevm/evms", p.Port()),
                          {.threads = 1, .conns = 1, .seconds = seconds, .delayMs = kPollMs});
  const auto after = bench::CpuSeconds(pid);
  if (!polls || !before || !after) {
    std::fprintf(stderr, "the run failed (wrk missing? bench/setup installs it)\n");
    return 1;
  }
  const double cpu = *after - *before;
  bench::PrintLoad("kscbend GET /api/ksevm/evms", *polls);
  std::printf("  CPU %.2f s in %.1f s: %.3f %% of one core (goal < 1 %%), %.2f ms a poll\n", cpu, polls->seconds,
              100 * cpu / polls->seconds, polls->requests ? 1000 * cpu / static_cast<double>(polls->requests) : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::UseOwnBuild();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  try {
    return Run(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
