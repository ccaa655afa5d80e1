// Built-in files over HTTP: wrk asks the program for the largest built-in file (jquery.js) and
// for angular.js on 1 and N connections (N serving threads), each with and without pipelining,
// next to the bound of zlib inflating the same gzip member on as many threads into a ready
// buffer, in alternating rounds of the same run; libdeflate's bound is printed beside it. The
// spread of the rounds' ratios is printed (min / median / max). Usage: distfs_bench [seconds
// a round] [rounds] [N]
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "distfs/embedded.h"
#include "support/bench.h"
#include "support/e2e.h"
#include "support/stats.h"

namespace {

const std::string kFiles[] = {"/bower_components/jquery/jquery.js", "/bower_components/angular/angular.js"};
// Pipelined, the next request already waits when a serving thread has sent an answer, as the
// bound's threads never wait; without it each thread also idles through wrk's own round trip.
constexpr int kPipeline = 2;

std::span<const unsigned char> Member(const std::string& path) {
  for (const auto& m : distfs::embedded::Members())
    if (m.path == path) return {m.data, m.size};
  return {};
}

// The member's inflated length (its trailer's ISIZE), or 0 when it cannot be inflated.
std::size_t InflatedSize(std::span<const unsigned char> member) {
  if (member.size() < 18) return 0;
  const unsigned char* t = member.data() + member.size() - 4;
  return std::size_t{t[0]} | std::size_t{t[1]} << 8 | std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
}

// Calls of once per second on n threads, each with a state of its own that once reuses
// (one = false when it fails); 0 when one failed.
template <class State>
double Rate(int n, int seconds, const std::function<bool(State&)>& once) {
  std::atomic<long long> done{0};
  std::atomic<bool> failed{false};
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&] {
      State st;
      long long mine = 0;
      while (std::chrono::steady_clock::now() < end) {
        if (!once(st)) failed = true;
        ++mine;
      }
      done += mine;
    });
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return failed ? 0 : static_cast<double>(done) / elapsed;
}

struct ZState {
  z_stream zs{};
  std::vector<unsigned char> out;
  ZState() { inflateInit2(&zs, 15 + 16); }
  ~ZState() { inflateEnd(&zs); }
};

double ZlibBound(std::span<const unsigned char> member, std::size_t size, int n, int seconds) {
  return Rate<ZState>(n, seconds, [&](ZState& s) {
    s.out.resize(size);
    inflateReset(&s.zs);
    s.zs.next_in = const_cast<Bytef*>(member.data());
    s.zs.avail_in = static_cast<uInt>(member.size());
    s.zs.next_out = s.out.data();
    s.zs.avail_out = static_cast<uInt>(s.out.size());
    return inflate(&s.zs, Z_FINISH) == Z_STREAM_END && s.zs.total_out == size;
  });
}

struct DState {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::vector<unsigned char> out;
  ~DState() { libdeflate_free_decompressor(d); }
};

double LibdeflateBound(std::span<const unsigned char> member, std::size_t size, int n, int seconds) {
  return Rate<DState>(n, seconds, [&](DState& s) {
    s.out.resize(size);
    std::size_t got = 0;
    return libdeflate_gzip_decompress(s.d, member.data(), member.size(), s.out.data(), size, &got) ==
               LIBDEFLATE_SUCCESS &&
           got == size;
  });
}

int Run(int seconds, int rounds, int n) {
  std::printf("built-in files, %d alternating rounds of %d s; %s\n", rounds, seconds, bench::Machine().c_str());
  std::printf("  goal: jquery.js >= 1.5 x the zlib inflate bound on as many threads, 1 and %d connections\n", n);
  std::fflush(stdout);
  e2e::Program p;
  if (!bench::StartWithBoards(p, 0)) return 1;
  const int pid = bench::PidOfExe(p.Dir() + "/kscbend");
  for (const std::string& path : kFiles) {
    auto member = Member(path);
    const std::size_t size = InflatedSize(member);
    e2e::Answer first = p.Get(path);
    if (size == 0 || first.status != 200 || first.body.size() != size) {
      std::fprintf(stderr, "%s: unexpected answer %d, %zu bytes\n", path.c_str(), first.status, first.body.size());
      return 1;
    }
    const std::string url = fmt::format("http://127.0.0.1:{}{}", p.Port(), path);
    const std::string name = path.substr(path.rfind('/') + 1);
    std::printf("%s: member %zu bytes, %zu inflated\n", name.c_str(), member.size(), size);
    for (int conns : {1, n}) {
      std::vector<double> ratio[2], rps[2], zlib, deflate, cpuPerAnswer[2];
      for (int r = 0; r < rounds; ++r) {
        for (int piped = 0; piped < 2; ++piped) {
          // One wrk thread a connection: a wrk thread with two keeps one serving thread
          // waiting in its write while it reads the other's answer.
          const bench::WrkOptions o{.threads = conns, .conns = conns, .seconds = seconds, .pipeline = piped ? kPipeline : 1};
          const auto cpu0 = bench::CpuSeconds(pid);
          auto a = bench::Wrk(url, o);
          const auto cpu1 = bench::CpuSeconds(pid);
          if (!a || a->errors > 0) {
            std::fprintf(stderr, "wrk failed or met errors (bench/setup installs it)\n");
            return 1;
          }
          rps[piped].push_back(a->rps);
          if (cpu0 && cpu1 && a->requests > 0) cpuPerAnswer[piped].push_back((*cpu1 - *cpu0) / a->requests * 1e6);
        }
        zlib.push_back(ZlibBound(member, size, conns, seconds));
        deflate.push_back(LibdeflateBound(member, size, conns, seconds));
        if (zlib.back() <= 0 || deflate.back() <= 0) {
          std::fprintf(stderr, "inflating the member failed\n");
          return 1;
        }
        for (int piped = 0; piped < 2; ++piped) ratio[piped].push_back(rps[piped].back() / zlib.back());
      }
      std::printf("  %d connection%s:\n", conns, conns == 1 ? "" : "s");
      for (int piped = 0; piped < 2; ++piped)
        std::printf("    %-22s %-26s req/s  ratio to zlib %-18s  CPU %s us an answer\n",
                    piped ? fmt::format("GET, pipelined by {}", kPipeline).c_str() : "GET, one at a time",
                    bench::Format(bench::SpreadOf(rps[piped]), "{:.0f}").c_str(),
                    bench::Format(bench::SpreadOf(ratio[piped]), "{:.2f}").c_str(),
                    bench::Format(bench::SpreadOf(cpuPerAnswer[piped]), "{:.0f}").c_str());
      std::printf("    %-22s %-26s /s\n", "zlib inflate bound", bench::Format(bench::SpreadOf(zlib), "{:.0f}").c_str());
      std::printf("    %-22s %-26s /s\n", "libdeflate bound", bench::Format(bench::SpreadOf(deflate), "{:.0f}").c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::UseOwnBuild();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Room for the serving threads, as many wrk threads and the kernel's network work.
  int n = argc > 3 ? std::atoi(argv[3]) : 5;
  try {
    return Run(seconds, rounds, n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
