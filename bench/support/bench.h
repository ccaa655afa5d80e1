// Helpers shared by the HTTP benchmarks: the program started with emulated boards, wrk runs
// against loopback, an nginx of our own as the yardstick, a process's CPU time and the machine
// they ran on. Figures are printed, never judged here.
//
//   bench::Nginx ref({{"evms.json", body}});
//   auto load = bench::Wrk(ref.URL("/evms.json"), {.threads = 4, .conns = 64, .seconds = 10});
//   if (load) bench::PrintLoad("nginx", *load);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/e2e.h"

namespace bench {

// "15 cores, AMD EPYC": nproc and the first model name of /proc/cpuinfo.
std::string Machine();

// Points the process-level fixture at the build these benchmarks belong to, unless
// KSC_BUILD_DIR names one already.
void UseOwnBuild();

struct WrkOptions {
  int threads = 4;
  int conns = 64;
  int seconds = 10;
  int delayMs = 0;   // > 0: each connection waits this long between requests
  int pipeline = 1;  // requests sent together on a connection, each answered in turn
};

struct Load {
  std::int64_t requests = 0;
  double seconds = 0;
  double rps = 0;
  double p50us = 0, p99us = 0;
  std::int64_t errors = 0;  // socket errors, time-outs and answers other than 2xx/3xx
};

// Runs wrk against url (loopback only). Returns its figures, or nullopt when wrk is missing or
// failed (its output goes to standard error then).
std::optional<Load> Wrk(const std::string& url, const WrkOptions& o);

// Adds a round to a total: counts and time add up, percentiles are averaged over the rounds.
// Benchmarks alternate short rounds of the things they compare, so that a change in what
// else the machine runs weighs on both alike.
void Merge(Load& total, const Load& round, int roundsBefore);

// Prints one line: label, requests/s, p50 and p99 in ms (unless latency is false: wrk's
// percentiles do not hold for pipelined requests), errors.
void PrintLoad(const std::string& label, const Load& l, bool latency = true);

// An nginx started on a free loopback port, serving files from a folder of its own; stopped
// with the object. Throws std::runtime_error when it cannot be started.
class Nginx {
 public:
  // files: name -> content, served as application/json for ".json" names.
  explicit Nginx(const std::map<std::string, std::string>& files);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string URL(const std::string& path) const;

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = 0;
};

// utime + stime of a process from /proc, in seconds; nullopt when it is gone.
std::optional<double> CpuSeconds(int pid);

// The pid of the running process whose executable is exe (an absolute path), or 0.
int PidOfExe(const std::string& exe);

// Plugs n emulated boards into p's board folder (two parameter memories and a chip each),
// starts p as a server and lists the boards once, so that they are open. Returns that list's
// body, or nullopt with the reason on standard error.
std::optional<std::string> StartWithBoards(e2e::Program& p, int n);

}  // namespace bench
