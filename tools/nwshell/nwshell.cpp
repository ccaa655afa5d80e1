// nw: the stand-in desktop shell for Linux. Given a session's package, it opens the page's
// target address in a Chromium app window of the manifest's size, with a fresh profile (so
// the cache starts empty), and ends when the window closes or when it is killed. Without a
// display or a Chromium it prints the address to open in a browser and stays until killed,
// so the session still lives as long as its caller wants. Chromium has no frameless app
// window, so the manifest's frame is left to the window manager; the front end shows its own
// exit button either way.
//
//   nw /tmp/KSC_NW123456789
//   NWSHELL_CHROMIUM=/opt/chromium/chrome nw /tmp/KSC_NW123456789

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <zip.h>

#include "nw/rxutil/rxutil.h"
#include "platform/error.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

template <class T>
using Result = plat::Result<T, std::string>;

//-----------------------------------------------------------------------------
// The package

struct Window {
  std::int64_t width = 800, height = 600;
  std::string target;  // where the first page sends the shell
};

Result<std::string> readMember(zip_t* za, const char* name) {
  zip_stat_t st;
  zip_file_t* f = nullptr;
  if (zip_stat(za, name, 0, &st) != 0 || !(f = zip_fopen(za, name, 0)))
    return std::unexpected(fmt::format("{}: {}", name, zip_strerror(za)));
  std::string text(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_fread(f, text.data(), text.size());
  zip_fclose(f);
  if (n != static_cast<zip_int64_t>(text.size())) return std::unexpected(fmt::format("{}: short read", name));
  return text;
}

std::int64_t sizeOf(const bj::object& w, const char* key, std::int64_t fallback) {
  const bj::value* v = w.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : fallback;
}

Result<Window> readPackage(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = fmt::format("{}: {}", path, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return std::unexpected(text);
  }
  auto manifest = readMember(za, "package.json");
  auto page = manifest ? readMember(za, "redirect.html") : manifest;
  zip_discard(za);
  if (!page) return std::unexpected(page.error());

  Window win;
  boost::system::error_code ec;
  bj::value m = bj::parse(*manifest, ec);
  const bj::object* w = nullptr;
  if (!ec && m.is_object())
    if (const bj::value* v = m.as_object().if_contains("window"); v && v->is_object()) w = &v->as_object();
  if (!w) return std::unexpected("package.json: no window object");
  win.width = sizeOf(*w, "width", win.width);
  win.height = sizeOf(*w, "height", win.height);

  auto href = rxutil::findSubmatch(*page, R"re(self\.location\.href\s*=\s*["']([^"']*)["'])re");
  if (href.size() < 2) return std::unexpected("redirect.html: no target address");
  win.target = href[1];
  return win;
}

//-----------------------------------------------------------------------------
// Chromium

bool isExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The setting NWSHELL_CHROMIUM, else "chromium" or "chromium-browser" on PATH.
std::optional<std::string> findChromium() {
  if (const char* set = std::getenv("NWSHELL_CHROMIUM"); set && *set) {
    if (isExecutable(set)) return std::string(set);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    for (const char* name : {"chromium", "chromium-browser"})
      if (std::string p = (dir.empty() ? "." : dir) + "/" + name; isExecutable(p)) return p;
  return std::nullopt;
}

bool haveDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(var); v && *v) return true;
  return false;
}

struct ProcState {
  char state = 0;  // 'Z' for a zombie
  pid_t group = 0;
};

// The state and process group of the process whose /proc folder is dir, if it is there.
std::optional<ProcState> procState(const fs::path& dir) {
  std::ifstream stat(dir / "stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t paren = line.rfind(')');  // state, parent and group follow the name
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(paren + 1));
  ProcState st;
  pid_t parent = 0;
  if (!(rest >> st.state >> parent >> st.group)) return std::nullopt;
  return st;
}

// Whether the process has ended: gone, or a zombie that nobody has reaped yet (once we are
// gone the browser's reaper may be slow).
bool hasEnded(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  auto st = procState(fmt::format("/proc/{}", pid));
  return st && st->state == 'Z';
}

// Whether a process other than a zombie is in the process group.
bool groupLives(pid_t group) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto st = procState(it->path()); st && st->group == group && st->state != 'Z') return true;
  }
  return false;
}

// Once this process is gone, however it went, waits for the browser to end (10 s at most)
// and removes the profile. It learns of our end from the pipe, whose other end only we hold.
// The browser's helpers may live on and write into the profile after it ended; they share
// its process group, so what is left of the group is killed before the removal. A child
// that joins the group and stays a zombie until then keeps the group's id from being
// given to anyone else.
void startProfileCleaner(const std::string& profile, pid_t browser, int pipeRead, int pipeWrite) {
  if (fork() != 0) return;
  close(pipeWrite);
  signal(SIGINT, SIG_IGN);  // a Ctrl-C of the terminal ends the shell, not the clean-up
  signal(SIGHUP, SIG_IGN);
  const pid_t anchor = fork();
  if (anchor == 0) _exit(setpgid(0, browser) == 0 ? 0 : 1);
  char c;
  while (read(pipeRead, &c, 1) < 0 && errno == EINTR) {
  }
  constexpr auto kPause = std::chrono::milliseconds(100);
  for (int i = 0; i < 100 && !hasEnded(browser); ++i) std::this_thread::sleep_for(kPause);
  // Without the anchor in it the group is empty already, or its id may be someone else's.
  siginfo_t joined{};
  const bool anchored = anchor > 0 && waitid(P_PID, anchor, &joined, WEXITED | WNOWAIT) == 0 &&
                        joined.si_code == CLD_EXITED && joined.si_status == 0;
  for (int i = 0; i < 200; ++i) {
    if (anchored) kill(-browser, SIGKILL);
    if (!anchored || !groupLives(browser)) {
      std::error_code ec;
      fs::remove_all(profile, ec);
      if (!ec && !fs::exists(profile, ec)) break;
    }
    std::this_thread::sleep_for(kPause);
  }
  _exit(0);
}

// Runs the browser in an app window until it ends; returns its exit status.
Result<int> runWindow(const std::string& chromium, const Window& win) {
  std::string profile = (fs::temp_directory_path() / "nwshell-profile-XXXXXX").string();
  if (!mkdtemp(profile.data())) return std::unexpected(fmt::format("mkdtemp: {}", std::strerror(errno)));
  int lifeline[2];
  if (pipe2(lifeline, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));

  std::vector<std::string> args = {
      chromium,
      "--app=" + win.target,
      fmt::format("--window-size={},{}", win.width, win.height),
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--password-store=basic",
  };
  // Chromium refuses to run as root inside its sandbox. Without its sandbox it lays a warning
  // bar over the top of the page, which a window of fixed size cannot spare; the test-run
  // switch keeps that bar away.
  if (geteuid() == 0) {
    args.push_back("--no-sandbox");
    args.push_back("--test-type");
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t self = getpid();
  const pid_t browser = fork();
  if (browser < 0) return std::unexpected(fmt::format("fork: {}", std::strerror(errno)));
  if (browser == 0) {
    // A group of its own, which its helpers inherit, so the clean-up can find them all. Out
    // of the terminal's foreground group now, it may still write to the terminal.
    setpgid(0, 0);
    signal(SIGTTOU, SIG_IGN);
    // Killed, the shell takes its window with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != self) _exit(1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(browser, browser);  // on both sides, so the group is there whichever runs first
  startProfileCleaner(profile, browser, lifeline[0], lifeline[1]);
  close(lifeline[0]);

  int status = 0;
  while (waitpid(browser, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Tells where to look when no window can be opened; the caller may have given us no
// standard streams, so the terminal hears it too.
void announce(const std::string& target, const char* why) {
  const std::string line = fmt::format("nw: {}; open {} in a browser\n", why, target);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (isatty(STDERR_FILENO)) return;
  if (int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC); tty >= 0) {
    (void)!write(tty, line.data(), line.size());
    close(tty);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <package>\n", argv[0]);
    return 2;
  }
  auto win = readPackage(argv[1]);
  if (!win) {
    std::fprintf(stderr, "nw: %s\n", win.error().c_str());
    return 1;
  }
  std::optional<std::string> chromium = findChromium();
  if (haveDisplay() && chromium) {
    auto status = runWindow(*chromium, *win);
    if (status) return *status;
    std::fprintf(stderr, "nw: %s\n", status.error().c_str());
    return 1;
  }
  announce(win->target, chromium ? "no display" : "no Chromium found");
  for (;;) pause();
}
