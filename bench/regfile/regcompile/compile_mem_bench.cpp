// The compile's peak memory: whole compile requests (PUT "/api/regcontrol/compile") of 1, 5
// and 15 MB register-file sources through the server, each measured as the program's peak
// resident memory during the request less its resident memory before it (the peak is reset
// through /proc/<pid>/clear_refs first), each in a program started for it. Sizes interleave
// over the runs; the spread (min / median / max) is printed. Usage: compile_mem_bench [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/bench.h"
#include "support/e2e.h"
#include "support/stats.h"

namespace {

const std::string kCompile = "/api/regcontrol/compile";

// A register file of mb megabytes (as decoded), of the commands the compiler benchmark uses,
// escaped for a JSON string.
std::string Source(int mb) {
  static const char* kLines[] = {
      "w 30 00 01", "w 30 10 aa", "w 30 40 00 11 > 22 33", "r 30 08 02", "s 30 41 1xx0....",
      "f 4c 41 .......1", "d 0", "# a comment line", "w 30 7f 00", "w 4c 20 01 02 03 04 05 06 07 08",
  };
  std::string text;
  const std::size_t want = std::size_t(mb) << 20;
  for (std::size_t i = 0, decoded = 0; decoded < want; ++i) {
    const std::string_view line = kLines[i % std::size(kLines)];
    (text += line) += "\\n";
    decoded += line.size() + 1;
  }
  return text;
}

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"), or nullopt.
std::optional<double> StatusMiB(int pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024;  // kB
  return std::nullopt;
}

bool ResetPeak(int pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  return bool(out.flush());
}

int Run(int runs) {
  std::printf("compile peak memory: PUT %s through the server, %d interleaved runs; %s\n", kCompile.c_str(), runs,
              bench::Machine().c_str());
  std::fflush(stdout);
  const int sizes[] = {1, 5, 15};
  std::vector<std::string> bodies;
  for (int mb : sizes) bodies.push_back(R"({"SrcFormat":"cfg","Source":")" + Source(mb) + "\"}");
  std::vector<double> peak[3], secs[3];
  std::size_t replyBytes[3] = {};
  int status[3] = {};
  for (int r = 0; r < runs; ++r)
    for (int i = 0; i < 3; ++i) {
      // A program of its own for each request: memory that an earlier request left to the
      // allocator would hide part of the next one's.
      e2e::Program p;
      if (!bench::StartWithBoards(p, 0)) return 1;
      const int pid = bench::PidOfExe(p.Dir() + "/kscbend");
      if (!pid) return std::fprintf(stderr, "no process\n"), 1;
      if (!ResetPeak(pid)) return std::fprintf(stderr, "cannot reset the peak (clear_refs)\n"), 1;
      const auto before = StatusMiB(pid, "VmRSS");
      const auto t0 = std::chrono::steady_clock::now();
      e2e::Answer a = e2e::Fetch(p.Port(), "PUT", kCompile, bodies[i], std::chrono::seconds(300));
      secs[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      const auto hwm = StatusMiB(pid, "VmHWM");
      if (!before || !hwm) return std::fprintf(stderr, "the program is gone\n"), 1;
      peak[i].push_back(*hwm - *before);
      replyBytes[i] = a.body.size();
      status[i] = a.status;
    }
  std::printf("  %-8s %-9s %-26s %-22s %s\n", "source", "request", "peak RSS delta, MiB", "seconds", "reply");
  for (int i = 0; i < 3; ++i)
    std::printf("  %2d MB    %5.1f MB  %-26s %-22s status %d, %.1f MB\n", sizes[i], bodies[i].size() / 1048576.0,
                bench::Format(bench::SpreadOf(peak[i]), "{:.0f}").c_str(),
                bench::Format(bench::SpreadOf(secs[i]), "{:.2f}").c_str(), status[i], replyBytes[i] / 1048576.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::UseOwnBuild();
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  try {
    return Run(runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
