#include "nw/nwcontrol.h"

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/http/fakes.h"
#include "platform/log/log.h"
#include "platform/os/os.h"

namespace {

namespace bj = boost::json;
using nw::sessions;

// The service over the process-wide session table, which each test leaves empty.
class Service : public ::testing::Test {
 protected:
  Service() { registry_.Register(std::make_shared<nw::NWControl>()); }
  ~Service() override {
    for (const auto& s : sessions.List()) {
      if (s.cmd) (void)s.cmd->Kill();
      sessions.RemoveAndCount(s.Sid);
    }
    plat::log::SetObserverForTest({});
  }

  httptest::Recorder Get(const std::string& path) {
    httptest::Recorder w;
    registry_.Serve(w, httptest::MakeRequest("GET", path));
    return w;
  }

  // Registers a session as the watcher does, with a shell when one is given.
  void Register(const std::string& sid, std::shared_ptr<plat::os::Process> shell) {
    sessions.Insert(nw::Session{sid, 0, plat::json::Time{std::chrono::system_clock::now()}, {}, nullptr});
    if (shell) sessions.SetShell(sid, std::move(shell));
  }

  static std::shared_ptr<plat::os::Process> Sleeper() {
    auto p = plat::os::StartProcess("/bin/sleep", {"30"});
    EXPECT_TRUE(p) << p.error().text;
    return p ? std::shared_ptr<plat::os::Process>(std::move(*p)) : nullptr;
  }

  plat::rest::Registry registry_;
};

TEST_F(Service, CheckListsSessionsWithPidAndGrowingUptime) {
  auto empty = Get("/api/nw/check");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  auto shell = Sleeper();
  ASSERT_TRUE(shell);
  Register("00000000000000A1", shell);
  Register("00000000000000B2", nullptr);  // registered, shell not started yet

  auto first = Get("/api/nw/check");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto later = Get("/api/nw/check");
  ASSERT_EQ(first.status, 200);
  bj::array a = bj::parse(first.body).as_array(), b = bj::parse(later.body).as_array();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const bj::object &s = a[i].as_object(), &t = b[i].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : s) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Sid", "Pid", "Started", "Uptime"}));
    const bool started = s.at("Sid").as_string() == "00000000000000A1";
    EXPECT_EQ(s.at("Pid").as_int64(), started ? shell->Pid() : 0);
    EXPECT_GE(t.at("Uptime").as_int64() - s.at("Uptime").as_int64(), 200'000'000);
    EXPECT_EQ(s.at("Started"), t.at("Started"));
  }
  // The table itself keeps Pid and Uptime at 0.
  EXPECT_EQ(sessions.Lookup("00000000000000A1")->Pid, 0);
}

TEST_F(Service, StopKillsTheShellAndAnswersTheStoredRecord) {
  auto shell = Sleeper();
  ASSERT_TRUE(shell);
  Register("00000000000000C3", shell);
  auto w = Get("/api/nw/stop/00000000000000C3");
  EXPECT_EQ(w.status, 200);
  bj::object rec = bj::parse(w.body).as_object();
  EXPECT_EQ(rec.at("Sid"), "00000000000000C3");
  EXPECT_EQ(rec.at("Pid"), 0);
  EXPECT_EQ(rec.at("Uptime"), 0);
  auto how = shell->Wait();
  ASSERT_TRUE(how);
  EXPECT_EQ(how->Text(), "signal: killed");
  // Only the watcher drops the session, once it has seen the shell end.
  EXPECT_TRUE(sessions.Lookup("00000000000000C3"));
}

TEST_F(Service, StopFailures) {
  // The shell has ended and been waited for, but the watcher has not dropped it yet.
  auto shell = Sleeper();
  ASSERT_TRUE(shell);
  (void)shell->Kill();
  (void)shell->Wait();
  Register("00000000000000D4", shell);
  std::vector<std::string> lines;
  plat::log::SetObserverForTest([&](std::string_view line) { lines.emplace_back(line); });
  auto ended = Get("/api/nw/stop/00000000000000D4");
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(bj::parse(ended.body).at("Sid"), "00000000000000D4");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" Eror killing session 00000000000000D4: os: process already finished\n"))
      << lines[0];

  // Not in the table: 404 with no body.
  auto unknown = Get("/api/nw/stop/Unknown");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");

  // Registered, shell not started: nothing to kill, the request fails.
  Register("00000000000000E5", nullptr);
  auto early = Get("/api/nw/stop/00000000000000E5");
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, "");
}

using ServiceDeathTest = Service;

// A package file that cannot be created ends the process from inside the request: its text
// in the log alone, status 1, no answer.
TEST_F(ServiceDeathTest, StartEndsTheProcessWhenThePackageCannotBeCreated) {
  EXPECT_EXIT(
      {
        setenv("TMPDIR", "/nonexistent-nwcontrol-test", 1);
        char prog[] = "kscbend";
        char* argv[] = {prog};
        config::SetCommandLine(1, argv);
        (void)Get("/api/nw/start");
      },
      testing::ExitedWithCode(1),
      "[0-9]{2}:[0-9]{2}:[0-9]{2} open /nonexistent-nwcontrol-test/KSC_NW[0-9]{9}: No such file or directory\n$");
}

}  // namespace
