// Shell sessions through the whole program, with a fake shell under the root's nw/ folder
// that records each start, checks its package and lives until it is killed.
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/text.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using e2e::Program;

using test_support::Has;

// Polls cond every 20 ms for up to 10 s.
bool Eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Writes "<pid> <package> ok" (or "bad" when the package is not a ZIP holding exactly the
// manifest and the page, in that order) and waits to be killed.
const char* kFakeShell = R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")/../.." && pwd)
ok=bad
if [ "$(ziptool "$1" get_num_entries 0 2>/dev/null)" = "2 entries in archive" ] &&
   ziptool "$1" name_locate package.json 0 name_locate redirect.html 0 2>/dev/null |
     tr '\n' ' ' | grep -q "'package.json' .* index 0 .*'redirect.html' .* index 1"; then
  ok=ok
fi
echo "$$ $1 $ok" >> "$here/calls"
exec sleep 1000000
)sh";

// Takes its package away and ends at once, with status 0.
const char* kPackageTakingShell = R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")/../.." && pwd)
echo "$$ $1 ok" >> "$here/calls"
rm -f "$1"
)sh";

// Records its soft open-file limit in place of the package check and waits to be killed.
const char* kLimitShell = R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")/../.." && pwd)
echo "$$ $1 $(ulimit -Sn)" >> "$here/calls"
exec sleep 1000000
)sh";

struct Call {
  int pid = 0;
  std::string package, check;
};

// A root with the fake shell installed, and a temporary folder for the packages.
class FakeShellRoot {
 public:
  explicit FakeShellRoot(bool install = true, const char* script = kFakeShell) {
    std::string tmpl = (fs::temp_directory_path() / "nw-e2e-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directory(Tmp());
    if (!install) return;
    const std::string dir = root_ + "/nw/node-webkit-v0.0.1-linux-x64";
    fs::create_directories(dir);
    std::ofstream(dir + "/nw") << script;
    fs::permissions(dir + "/nw", fs::perms::owner_all);
  }
  ~FakeShellRoot() {
    for (const Call& c : Calls()) kill(c.pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const std::string& Root() const { return root_; }
  std::string Tmp() const { return root_ + "/tmp"; }

  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    std::ifstream in(root_ + "/calls");
    for (Call c; in >> c.pid >> c.package >> c.check;) calls.push_back(c);
    return calls;
  }

 private:
  std::string root_;
};

// A program that logs to standard error and puts its packages in the root's tmp/ folder.
std::unique_ptr<Program> ProgramFor(const FakeShellRoot& shell) {
  auto p = std::make_unique<Program>(e2e::Options{.env = {{"TMPDIR", shell.Tmp()}}, .beforeExec = {}});
  p->WriteFile("zorvik_settings.json", R"({"Width": 400, "Height": 850, "Debug": 1, "Frame": true})");
  return p;
}

bj::array Sessions(const Program& p) {
  auto a = p.Get("/api/nw/check");
  EXPECT_EQ(a.status, 200);
  boost::system::error_code ec;
  bj::value v = bj::parse(a.body, ec);
  return !ec && v.is_array() ? v.as_array() : bj::array{};
}

std::string SidOf(const bj::value& session) { return std::string(session.at("Sid").as_string()); }

// Whether the stop of the last session was answered as done. Its end ends the process, which
// may come before the answer is written: then no answer (0) is all the caller gets.
bool StoppedLast(int status) { return status == 200 || status == 0; }

TEST(Sessions, FirstWindowListStartStopAndLastExit) {
  FakeShellRoot shell;
  auto p = ProgramFor(shell);
  p->Start({"-root=" + shell.Root()});
  ASSERT_TRUE(p->WaitReady()) << p->Stderr();
  ASSERT_TRUE(Eventually([&] { return shell.Calls().size() == 1 && Sessions(*p).size() == 1; })) << p->Stderr();
  const Call first = shell.Calls()[0];
  EXPECT_EQ(first.check, "ok");
  EXPECT_TRUE(first.package.starts_with(shell.Tmp() + "/KSC_NW")) << first.package;

  // The list shows the shell's real process id and an uptime that grows.
  ASSERT_TRUE(Eventually([&] {
    bj::array s = Sessions(*p);
    return s.size() == 1 && s[0].at("Pid").as_int64() != 0;
  }));
  bj::value before = Sessions(*p)[0];
  std::this_thread::sleep_for(std::chrono::seconds(1));
  bj::value after = Sessions(*p)[0];
  const std::string sid1 = SidOf(before);
  EXPECT_EQ(sid1.size(), 16u);
  EXPECT_EQ(before.at("Pid").as_int64(), first.pid);
  EXPECT_EQ(SidOf(after), sid1);
  EXPECT_GE(after.at("Uptime").as_int64() - before.at("Uptime").as_int64(), 990'000'000);

  // Another window on request.
  auto started = p->Get("/api/nw/start");
  EXPECT_EQ(started.status, 200);
  EXPECT_TRUE(bj::parse(started.body).as_object().contains("Sid")) << started.body;
  ASSERT_TRUE(Eventually([&] { return shell.Calls().size() == 2 && Sessions(*p).size() == 2; }));
  const Call second = shell.Calls()[1];
  EXPECT_EQ(second.check, "ok");
  EXPECT_NE(second.package, first.package);

  // The front end's exit path has a doubled slash: the redirect leads to the stop.
  auto moved = p->Get("/api//nw/stop/" + sid1);
  EXPECT_EQ(moved.status, 301);
  ASSERT_EQ(moved.headers["location"], "/api/nw/stop/" + sid1);
  auto stopped = p->Get(moved.headers["location"]);
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(SidOf(bj::parse(stopped.body)), sid1);
  ASSERT_TRUE(Eventually([&] { return Has(p->Stderr(), "NW 1 sessions still open\n"); })) << p->Stderr();
  EXPECT_TRUE(Has(p->Stderr(), "NW sid(" + sid1 + ") exited: signal: killed\n")) << p->Stderr();
  EXPECT_FALSE(fs::exists(first.package));
  EXPECT_TRUE(fs::exists(second.package));
  ASSERT_EQ(Sessions(*p).size(), 1u);

  auto unknown = p->Get("/api/nw/stop/Unknown");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");

  // The last session's end ends the program.
  const std::string sid2 = SidOf(Sessions(*p)[0]);
  EXPECT_TRUE(StoppedLast(p->Get("/api/nw/stop/" + sid2).status));
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_TRUE(Has(p->Stderr(), "No sessions open.  Exiting\n")) << p->Stderr();
  EXPECT_FALSE(fs::exists(second.package));
}

// The program raises its own open-file limit for its connections; the shell gets the limit
// that the program was started with.
TEST(Sessions, ShellGetsTheOpenFileLimitTheProgramStartedWith) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 1100) GTEST_SKIP() << "hard open-file limit " << lim.rlim_max;
  const rlimit before = lim;
  lim.rlim_cur = 1000;
  FakeShellRoot shell(true, kLimitShell);
  auto p = ProgramFor(shell);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  p->Start({"-root=" + shell.Root()});
  setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(p->WaitReady()) << p->Stderr();
  ASSERT_TRUE(Eventually([&] { return shell.Calls().size() == 1; })) << p->Stderr();
  EXPECT_EQ(shell.Calls()[0].check, "1000");

  std::ifstream limits("/proc/" + std::to_string(p->Pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream(line.substr(std::string_view("Max open files").size())) >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(lim.rlim_max)) << line;
  EXPECT_EQ(hard, soft) << line;
}

TEST(Sessions, SecondStartHandsOverToTheRunningOne) {
  FakeShellRoot shell;
  auto p = ProgramFor(shell);
  p->Start({"-root=" + shell.Root()});
  ASSERT_TRUE(p->WaitReady()) << p->Stderr();
  ASSERT_TRUE(Eventually([&] { return shell.Calls().size() == 1; }));

  const std::string port = "-port=" + std::to_string(p->Port());
  Program again;
  again.WriteFile("zorvik_settings.json", R"({"Debug": 1})");
  again.Start({port});
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_TRUE(Has(again.Stderr(), "Running server detected!\n")) << again.Stderr();
  EXPECT_TRUE(Has(again.Stderr(), "New client startted remotely.  Exiting\n")) << again.Stderr();
  EXPECT_TRUE(Eventually([&] { return shell.Calls().size() == 2 && Sessions(*p).size() == 2; })) << p->Stderr();

  Program duplicate;
  duplicate.WriteFile("zorvik_settings.json", R"({"Debug": 1})");
  duplicate.Start({"-server", port});
  EXPECT_EQ(duplicate.Wait(), 2);
  EXPECT_TRUE(Has(duplicate.Stderr(), "Attempt to start duplicate server.  Aborting\n")) << duplicate.Stderr();
  EXPECT_EQ(shell.Calls().size(), 2u);
}

TEST(Sessions, ServerOnlyOpensNoWindowUntilAsked) {
  FakeShellRoot shell;
  auto p = ProgramFor(shell);
  p->Start({"-server", "-root=" + shell.Root()});
  ASSERT_TRUE(p->WaitReady()) << p->Stderr();
  EXPECT_EQ(p->Get("/api/nw/check").body, "[]");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(p->Running());
  EXPECT_TRUE(shell.Calls().empty());
  EXPECT_FALSE(Has(p->Stderr(), "Starting webkit"));

  // A window opened on request is a session like any other: its end is the program's end.
  EXPECT_EQ(p->Get("/api/nw/start").status, 200);
  // A session is listed before its shell runs; only a running shell can be stopped.
  ASSERT_TRUE(Eventually([&] {
    bj::array s = Sessions(*p);
    return s.size() == 1 && s[0].at("Pid").as_int64() != 0;
  }));
  EXPECT_TRUE(StoppedLast(p->Get("/api/nw/stop/" + SidOf(Sessions(*p)[0])).status));
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_TRUE(Has(p->Stderr(), "No sessions open.  Exiting\n"));
}

// The manifest of a running session's package.
bj::object Manifest(const std::string& package) {
  std::string text;
  if (FILE* f = popen(("ziptool '" + package + "' cat 0").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    pclose(f);
  }
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  return !ec && v.is_object() ? v.at("window").as_object() : bj::object{};
}

// The window's size comes from the settings, saved ones included, unless -local-fs is given.
TEST(Sessions, WindowSizeFromSettingsUnlessLocalFs) {
  {
    FakeShellRoot shell;
    auto p = ProgramFor(shell);
    p->Start({"-width=800", "-root=" + shell.Root()});
    ASSERT_TRUE(p->WaitReady()) << p->Stderr();
    ASSERT_TRUE(Eventually([&] { return shell.Calls().size() == 1; }));
    bj::object w = Manifest(shell.Calls()[0].package);
    EXPECT_EQ(w["width"], 400);
    EXPECT_EQ(w["max-height"], 850);

    // A saved width is the next window's width.
    EXPECT_EQ(p->Post("/api/config/settings", R"({"Width":600,"Height":500,"Debug":1})").status, 202);
    EXPECT_EQ(p->Get("/api/nw/start").status, 200);
    ASSERT_TRUE(Eventually([&] { return shell.Calls().size() == 2; }));
    w = Manifest(shell.Calls()[1].package);
    EXPECT_EQ(w["width"], 600);
    EXPECT_EQ(w["min-width"], 600);
    EXPECT_EQ(w["height"], 500);
    EXPECT_EQ(w["frame"], false);
  }
  {
    FakeShellRoot shell;
    auto p = ProgramFor(shell);
    p->Start({"-local-fs", "-width=800", "-debug=1", "-root=" + shell.Root()});
    ASSERT_TRUE(p->WaitReady()) << p->Stderr();
    ASSERT_TRUE(Eventually([&] { return shell.Calls().size() == 1; }));
    bj::object w = Manifest(shell.Calls()[0].package);
    EXPECT_EQ(w["width"], 800);
    EXPECT_EQ(w["height"], 970);
    EXPECT_EQ(w["toolbar"], true);
  }
}

// A package that cannot be removed after the shell ended is reported once, in the log.
TEST(Sessions, PackageNotRemovableEndsWithStatus2) {
  FakeShellRoot shell(true, kPackageTakingShell);
  auto p = ProgramFor(shell);
  p->Start({"-root=" + shell.Root()});
  EXPECT_EQ(p->Wait(), 2) << p->Stderr();
  ASSERT_EQ(shell.Calls().size(), 1u);
  const std::string pkg = shell.Calls()[0].package;
  const std::string err = p->Stderr();
  EXPECT_TRUE(Has(err, ") exited: <nil>\n")) << err;
  EXPECT_TRUE(Has(err, "Error: Unable to delete " + pkg + "\n")) << err;
  const std::string cause = "remove " + pkg + ": No such file or directory\n";
  EXPECT_TRUE(Has(err, "\t" + cause)) << err;
  // The log on standard error has the report; the error text itself follows it before the end.
  EXPECT_NE(err.find(cause), err.rfind(cause)) << err;
  EXPECT_FALSE(Has(err, "No sessions open")) << err;
}

TEST(Sessions, NoShellInstalledEndsWithStatus2) {
  struct Case {
    const char* name;
    bool makeNwFolder;
    std::string text;  // on standard error; "<root>" stands for the root
  };
  const Case cases[] = {
      {"empty nw folder", true, "No node-webkit installation found\n"},
      {"no nw folder", false, R"(Unable to open directory "<root>/nw":open <root>/nw: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShellRoot shell(false);
    if (c.makeNwFolder) fs::create_directory(shell.Root() + "/nw");
    auto p = ProgramFor(shell);
    p->Start({"-root=" + shell.Root()});
    EXPECT_EQ(p->Wait(), 2);
    std::string text = c.text;
    for (std::size_t at; (at = text.find("<root>")) != std::string::npos;) text.replace(at, 6, shell.Root());
    EXPECT_TRUE(Has(p->Stderr(), text)) << p->Stderr();
  }
}

}  // namespace
