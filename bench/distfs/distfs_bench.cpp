// The front end's core library served over HTTP: wrk asks the program for
// "/bower_components/angular/angular.js" on N connections (N serving threads), next to the
// bound of zlib inflating the same gzip member on N threads into a ready buffer, in the same
// run. Usage: distfs_bench [seconds] [N]
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "distfs/embedded.h"
#include "support/bench.h"
#include "support/e2e.h"

namespace {

const std::string kPath = "/bower_components/angular/angular.js";
constexpr int kRoundSeconds = 2;
// The next request already waits when a serving thread has sent an answer, as the bound's
// threads never wait; without it each thread also idles through wrk's own round trip.
constexpr int kPipeline = 2;

std::span<const unsigned char> Member() {
  for (const auto& m : distfs::embedded::Members())
    if (m.path == kPath) return {m.data, m.size};
  return {};
}

// The member's inflated length (its trailer's ISIZE), or 0 when it cannot be inflated.
std::size_t InflatedSize(std::span<const unsigned char> member) {
  if (member.size() < 18) return 0;
  const unsigned char* t = member.data() + member.size() - 4;
  return std::size_t{t[0]} | std::size_t{t[1]} << 8 | std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
}

// Whole inflations of member per second on n threads, each with its own stream and buffer;
// 0 when one of them fails.
double InflateBound(std::span<const unsigned char> member, std::size_t size, int n, int seconds) {
  std::atomic<long long> done{0};
  std::atomic<bool> failed{false};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&] {
      std::vector<unsigned char> out(size);
      z_stream zs{};
      if (inflateInit2(&zs, 15 + 16) != Z_OK) return void(failed = true);
      long long mine = 0;
      while (std::chrono::steady_clock::now() < end) {
        inflateReset(&zs);
        zs.next_in = const_cast<Bytef*>(member.data());
        zs.avail_in = static_cast<uInt>(member.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        if (inflate(&zs, Z_FINISH) != Z_STREAM_END || zs.total_out != size) failed = true;
        ++mine;
      }
      inflateEnd(&zs);
      done += mine;
    });
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return failed ? 0 : static_cast<double>(done) / elapsed;
}

int Run(int seconds, int n) {
  std::printf("%s from the built-in tree, %d threads, %d s each; %s\n", kPath.c_str(), n, seconds,
              bench::Machine().c_str());
  std::fflush(stdout);
  auto member = Member();
  const std::size_t size = InflatedSize(member);
  if (size == 0) {
    std::fprintf(stderr, "no gzip member for %s\n", kPath.c_str());
    return 1;
  }
  e2e::Program p;
  if (!bench::StartWithBoards(p, 0)) return 1;
  e2e::Answer first = p.Get(kPath);
  if (first.status != 200 || first.body.size() != size) {
    std::fprintf(stderr, "unexpected answer: %d, %zu bytes\n", first.status, first.body.size());
    return 1;
  }

  const int rounds = std::max(1, seconds / kRoundSeconds);
  const std::string url = fmt::format("http://127.0.0.1:{}{}", p.Port(), kPath);
  // One wrk thread a connection: a wrk thread with two keeps one serving thread waiting in its
  // write while it reads the other's answer.
  const bench::WrkOptions o{.threads = n, .conns = n, .seconds = seconds / rounds, .pipeline = kPipeline};
  const int pid = bench::PidOfExe(p.Dir() + "/kscbend");
  bench::Load ours;
  double inflations = 0, cpu = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto cpu0 = bench::CpuSeconds(pid);
    auto a = bench::Wrk(url, o);
    const auto cpu1 = bench::CpuSeconds(pid);
    if (cpu0 && cpu1) cpu += *cpu1 - *cpu0;
    if (!a) {
      std::fprintf(stderr, "wrk failed (bench/setup installs it)\n");
      return 1;
    }
    bench::Merge(ours, *a, r);
    const double rate = InflateBound(member, size, n, o.seconds);
    if (rate <= 0) {
      std::fprintf(stderr, "inflating the member failed\n");
      return 1;
    }
    inflations += rate;
  }
  const double bound = inflations / rounds;
  std::printf("  member %zu bytes, %zu inflated, %d alternating rounds\n", member.size(), size, rounds);
  bench::PrintLoad(fmt::format("kscbend GET {}, pipelined by {}", kPath.substr(kPath.rfind('/') + 1), kPipeline),
                   ours, false);
  std::printf("  %-34s %10.0f inflations/s\n", "zlib inflate bound", bound);
  std::printf("  ratio kscbend/bound %.2f (goal >= 0.80)\n", ours.rps / bound);
  // Less open to what else the machine runs: the program's CPU time per answer against one
  // inflation's, both on a core of their own.
  if (pid && ours.requests > 0)
    std::printf("  CPU per answer %.0f us, per inflation %.0f us: %.2f\n", cpu / ours.requests * 1e6,
                n / bound * 1e6, (n / bound) / (cpu / ours.requests));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::UseOwnBuild();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // Room for the serving threads, as many wrk threads and the kernel's network work.
  int n = argc > 2 ? std::atoi(argv[2]) : std::max(1u, std::thread::hardware_concurrency() / 3);
  try {
    return Run(seconds, n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
