/*
 * Measures servers on this machine for the benchmarks by driving outside programs and reading
 * /proc. A load run goes from a Lua script written to a temporary folder, through a forked wrk
 * with its output piped back, to one marked line parsed into figures. The nginx to compare with is
 * forked too, but stays alive as long as its object, which owns both the process and the folder it
 * serves. Boards are attached before the program under test starts, and its pid can be looked up
 * only once it runs; CPU time is then the difference of two readings around a load.
 */
#include "support/bench.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "hidemu/hidemu.h"

namespace bench {
namespace fs = std::filesystem;
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string TempDir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / fmt::format("{}-XXXXXX", stem)).string();
  // mkdtemp writes the chosen name over the six X's, so it needs the string's own buffer, and it
  // creates the folder with access for its owner alone.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Runs argv to its end with its standard output captured. Returns the output, or nullopt
// when it could not be started or did not exit with 0.
std::optional<std::string> Capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, so a missing program looks like any non-zero exit. _exit
    // rather than exit, or the child would flush its copy of the parent's unwritten stdio buffers.
    _exit(127);
  }
  // While the parent holds a write end itself, the read loop below would never see the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Read to the end before waiting: a child that fills the pipe blocks until someone drains it,
  // and waitpid would then never return.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fputs(out.c_str(), stderr);
    return std::nullopt;
  }
  return out;
}

// wrk's own summary, one line the bench can read: requests, duration (us), error counts,
// p50 and p99 (us).
constexpr char kWrkScript[] = R"(
local wait = tonumber(os.getenv("BENCH_DELAY_MS") or "0")
if wait > 0 then
  delay = function() return wait end
end
local depth = tonumber(os.getenv("BENCH_PIPELINE") or "1")
if depth > 1 then
  init = function(args)
    local r = {}
    for i = 1, depth do r[i] = wrk.format() end
    batch = table.concat(r)
  end
  request = function() return batch end
end
done = function(s, latency, requests)
  local e = s.errors
  io.write(string.format("bench-result %d %d %d %d %d\n", s.requests, s.duration,
    e.connect + e.read + e.write + e.timeout + e.status,
    latency:percentile(50), latency:percentile(99)))
end
)";

}  // namespace

std::string Machine() {
  std::string model = "unknown CPU";
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon != std::string::npos) model = line.substr(line.find_first_not_of(' ', colon + 1));
    break;
  }
  return fmt::format("{} cores, {}", std::thread::hardware_concurrency(), model);
}

// The last argument 0 keeps a value that is already set.
void UseOwnBuild() { setenv("KSC_BUILD_DIR", KSC_BENCH_BUILD_DIR, 0); }

std::optional<Load> Wrk(const std::string& url, const WrkOptions& o) {
  const std::string dir = TempDir("bench-wrk");
  const std::string script = dir + "/report.lua";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before wrk loads it.
  std::ofstream(script) << kWrkScript;
  // The script reads both settings from the environment that wrk inherits. They stay set in this
  // process, so each call overwrites both, defaults included, lest a run pick up the previous
  // one's.
  setenv("BENCH_DELAY_MS", std::to_string(o.delayMs).c_str(), 1);
  setenv("BENCH_PIPELINE", std::to_string(o.pipeline).c_str(), 1);
  auto out = Capture({"wrk", fmt::format("-t{}", o.threads), fmt::format("-c{}", o.conns),
                      fmt::format("-d{}s", o.seconds), "--timeout", "10s", "-s", script, url});
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!out) return std::nullopt;

  auto at = out->find("bench-result ");
  if (at == std::string::npos) return std::nullopt;
  // 13 is the length of the marker with its space. A rest of "20000 2000000 0 150 900" gives 20000
  // requests in 2 s, so 10000 req/s, no errors, p50 150 us and p99 900 us.
  std::istringstream line(out->substr(at + 13));
  Load l;
  double durationUs = 0;
  line >> l.requests >> durationUs >> l.errors >> l.p50us >> l.p99us;
  if (!line || durationUs <= 0) return std::nullopt;
  l.seconds = durationUs / 1e6;
  l.rps = static_cast<double>(l.requests) / l.seconds;
  return l;
}

// roundsBefore is the number of rounds already in total, 0 for the first, whose percentiles then
// replace the initial ones. With a p50 of 100 us after 2 rounds, a round of 160 us gives (100 * 2
// + 160) / 3 = 120 us. The rate is recomputed from the summed counts and times, so longer rounds
// weigh more.
void Merge(Load& total, const Load& round, int roundsBefore) {
  const double k = roundsBefore;
  total.p50us = (total.p50us * k + round.p50us) / (k + 1);
  total.p99us = (total.p99us * k + round.p99us) / (k + 1);
  total.requests += round.requests;
  total.errors += round.errors;
  total.seconds += round.seconds;
  total.rps = total.seconds > 0 ? static_cast<double>(total.requests) / total.seconds : 0;
}

void PrintLoad(const std::string& label, const Load& l, bool latency) {
  std::string times = latency ? fmt::format("p50 {:7.3f} ms   p99 {:7.3f} ms", l.p50us / 1000, l.p99us / 1000)
                              : std::string(30, ' ');
  std::printf("  %-34s %10.0f req/s   %s   %lld requests, %lld errors\n", label.c_str(), l.rps, times.c_str(),
              static_cast<long long>(l.requests), static_cast<long long>(l.errors));
  std::fflush(stdout);
}

//-----------------------------------------------------------------------------
// nginx

Nginx::Nginx(const std::map<std::string, std::string>& files) : dir_(TempDir("bench-nginx")) {
  // The workers drop root for nobody, who must reach the files.
  chmod(dir_.c_str(), 0755);
  fs::create_directories(dir_ + "/www");
  fs::create_directories(dir_ + "/logs");
  for (const auto& [name, content] : files) std::ofstream(dir_ + "/www/" + name, std::ios::binary) << content;
  port_ = e2e::FreePort();
  // Doubled braces are fmt's escape for single ones. "daemon off" keeps the master in the forked
  // process, so that pid_ is the one to signal and wait for.
  std::ofstream(dir_ + "/nginx.conf") << fmt::format(
      R"(daemon off;
worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/logs/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  types {{ application/json json; application/javascript js; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
  }}
}}
)",
      dir_, port_);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    // Any HTTP status proves that nginx is listening, even an error for "/", which has no index
    // file; 0 counts as no answer yet.
    if (e2e::Fetch(port_, "GET", "/", "", std::chrono::seconds(1)).status != 0) return;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = 0;
      throw std::runtime_error("nginx ended at start:\n" + Slurp(dir_ + "/logs/error.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("nginx did not answer");
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);  // the master stops its workers
    int st;
    // Wait for the master to end before its folder, with the logs and pid file, is removed.
    waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Nginx::URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

//-----------------------------------------------------------------------------
// Processes and boards

std::optional<double> CpuSeconds(int pid) {
  std::string stat = Slurp(fmt::format("/proc/{}/stat", pid));
  // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it. Searching from the right matters because a
  // command name may itself contain spaces and parentheses.
  std::istringstream in(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) in >> skip;
  long long utime = 0, stime = 0;
  in >> utime >> stime;
  if (!in) return std::nullopt;
  // The counters are in clock ticks: 150 + 50 ticks at 100 a second are 2 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int PidOfExe(const std::string& exe) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (dirent* e = readdir(proc)) {
    int pid = std::atoi(e->d_name);
    // Entries that are not processes, such as "self", convert to 0.
    if (pid <= 0) continue;
    std::error_code ec;
    // The link of a process that has ended or may not be inspected yields an empty path and is
    // passed over. The link is fully resolved, so exe must not go through symbolic links.
    if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == exe) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

std::optional<std::string> StartWithBoards(e2e::Program& p, int n) {
  for (int i = 1; i <= n; ++i) {
    hidemu::Board b;
    hidemu::PutIdentity(b.AddMemory(0xa0), {fmt::format("FWID{}", i), fmt::format("SWID{}", i), 48000, 3});
    b.AddMemory(0xa4);
    b.AddChip(0x4c);
    if (!hidemu::Attach(p.BoardDir(), fmt::format("b{}", i), b)) {
      std::fprintf(stderr, "cannot plug board %d in\n", i);
      return std::nullopt;
    }
  }
  p.Start({"-server"});
  if (!p.WaitReady()) {
    std::fprintf(stderr, "the program did not start:\n%s", p.Stderr().c_str());
    return std::nullopt;
  }
  e2e::Answer list = p.Get("/api/ksevm/evms");
  int listed = 0;
  // Counts the quoted key, so longer keys that end in Id do not match; each board is expected to
  // contribute exactly one. With n = 0 the list must hold none.
  for (auto at = list.body.find("\"Id\""); at != std::string::npos; at = list.body.find("\"Id\"", at + 1)) ++listed;
  if (list.status != 200 || listed != n) {
    std::fprintf(stderr, "unexpected board list: %d %s\n", list.status, list.body.c_str());
    return std::nullopt;
  }
  return list.body;
}

}  // namespace bench
