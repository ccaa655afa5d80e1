/*
 * Runs an executable as a child process and talks to it over loopback HTTP. The constructor
 * settles the port and folder, Start forks and executes, and Fetch makes one connection per
 * request. Running is the non-blocking check that reaps the child and records its end in status_.
 * WaitReady, Wait and Kill go through it, and the destructor reads status_ too, so an already
 * reaped pid is not signalled. Output goes to files, which Stdout and Stderr read back.
 */
#include "support/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace fs = std::filesystem;
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The lambda copies its arguments, so it outlives this call. The user id must change last: once
// root is given up, the groups and group id could no longer be set.
std::function<void()> AsIds(uid_t uid, gid_t gid, std::vector<gid_t> groups, std::function<void()> more) {
  return [=] {
    // This runs before the root check, so it takes effect for an ordinary user as well.
    if (more) more();
    if (geteuid() != 0) return;
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
      _exit(126);
  };
}

std::string Program::BuildDir() {
  const char* b = std::getenv("KSC_BUILD_DIR");
  return fs::absolute(b ? b : "build").string();
}
std::string Program::SourceDir() {
  const char* s = std::getenv("KSC_SOURCE_DIR");
  return s ? s : ".";
}

// A failed socket or connect, or a reply without a complete HTTP head, yields the default Answer
// with status 0. The timeout covers only reading the reply.
Answer Fetch(int port, const std::string& method, const std::string& target, const std::string& body,
             std::chrono::milliseconds timeout, const Headers& headers) {
  Answer a;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return a;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return a;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  // POST and PUT announce a length even for an empty body, giving "Content-Length: 0"; a GET
  // without a body sends neither line.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  req += "\r\n" + body;
  // send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an error instead
  // of a SIGPIPE that would end the test process.
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  // One deadline covers the whole reply: each poll gets only the time left, so a slow trickle of
  // bytes can't extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos) return a;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // For "HTTP/1.1 200 OK" the status line becomes "200 OK", and atoi stops at the blank, giving
  // 200.
  std::size_t sp = line.find(' ');
  a.statusLine = line.substr(sp + 1);
  a.status = std::atoi(a.statusLine.c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    a.headers[Lower(line.substr(0, c))] = v;
  }
  a.body = raw.substr(headEnd + 4);
  if (Lower(a.headers["transfer-encoding"]) == "chunked") {
    std::string out, in = a.body;
    std::size_t i = 0;
    // Each chunk is a hex size, CRLF, the data and CRLF. With "5\r\nhello\r\n0\r\n\r\n", e is 1
    // and n is 5, so "hello" is taken and i moves to 10, where size 0 ends the loop.
    while (i < in.size()) {
      std::size_t e = in.find("\r\n", i);
      if (e == std::string::npos) break;
      std::size_t n = std::stoul(in.substr(i, e - i), nullptr, 16);
      if (n == 0) break;
      out += in.substr(e + 2, n);
      i = e + 2 + n + 2;
    }
    a.body = out;
  }
  return a;
}

// Ports are drawn below the kernel's ephemeral range: a port the kernel hands out could be
// taken again as the source port of some other test's connection before the program binds it.
// Many test processes run at once, so the draw is random and the port is checked free on
// every interface, as the program binds it.
int FreePort() {
  // Mixing the process id with the clock gives test processes started together different draws.
  static std::mt19937 gen(static_cast<unsigned>(getpid()) * 2654435761u ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    int port = pick(gen);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
}

Program::Program(Options o) : opts_(std::move(o)) {
  port_ = FreePort();
  if (!opts_.dir.empty()) {
    dir_ = opts_.dir;
    ownsDir_ = false;
    // Instances sharing a folder need separate output files; port 20001 gives "/.stdout-20001".
    outName_ += "-" + std::to_string(port_);
    errName_ += "-" + std::to_string(port_);
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "kscbend-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::copy_file(BuildDir() + "/kscbend", dir_ + "/kscbend");
  fs::create_directories(BoardDir());
}

Program::~Program() {
  // Waiting after the kill reaps the child, so it has ended before its folder is removed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  if (ownsDir_) fs::remove_all(dir_, ec);
}

void Program::Start(std::vector<std::string> args) {
  bool hasPort = false;
  for (auto& a : args)
    if (a.rfind("-port", 0) == 0 || a.rfind("--port", 0) == 0) hasPort = true;
  if (!hasPort) args.push_back("-port=" + std::to_string(port_));
  std::string exe = dir_ + "/kscbend";
  std::string out = dir_ + outName_, err = dir_ + errName_;
  // Forgetting the earlier status lets Running watch the new child when a Program is started
  // again.
  status_.reset();
  pid_ = fork();
  if (pid_ == 0) {
    chdir(dir_.c_str());
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (opts_.boards) {
      setenv("LD_PRELOAD", (BuildDir() + "/tools/hidemu/libhidemu.so").c_str(), 1);
      setenv("KSC_HIDEMU_DIR", BoardDir().c_str(), 1);
    }
    // Set after the emulator's variables, so an entry of the same name in opts_.env wins.
    for (auto& [k, v] : opts_.env) setenv(k.c_str(), v.c_str(), 1);
    if (opts_.beforeExec) opts_.beforeExec();
    std::vector<char*> argv;
    argv.push_back(exe.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which must
    // not run or be flushed twice.
    _exit(127);
  }
}

bool Program::Running() {
  if (status_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal becomes 128 plus its number, as shells report it: SIGKILL gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool Program::WaitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    // Any HTTP status counts as ready, even an error one; 0 means no answer came.
    if (Fetch(port_, "GET", "/api/nw/check", "", std::chrono::seconds(2)).status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> Program::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Program::Kill(int sig) {
  if (pid_ > 0 && Running()) ::kill(pid_, sig);
}

std::string Program::Stdout() const { return Slurp(dir_ + outName_); }
std::string Program::Stderr() const { return Slurp(dir_ + errName_); }
std::string Program::ReadFile(const std::string& name) const { return Slurp(dir_ + "/" + name); }
bool Program::Exists(const std::string& name) const { return fs::exists(dir_ + "/" + name); }
void Program::WriteFile(const std::string& name, const std::string& content) const {
  std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
}

}  // namespace e2e
