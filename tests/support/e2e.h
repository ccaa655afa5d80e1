// Process-level test fixture: runs the production build/kscbend from a fresh temporary
// folder (the executable's folder holds the settings and log files) on a free port, and talks
// to it over HTTP.
//
//   e2e::Program p;                       // copies build/kscbend into a temp folder
//   p.Start({"-server"});
//   ASSERT_TRUE(p.WaitReady());
//   auto a = p.Get("/api/config/settings");
//   EXPECT_EQ(a.status, 200);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Answer {
  int status = 0;                              // 0 when no answer came
  std::string statusLine;                      // "200 OK"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Request header lines beyond Host, Connection and the body's type and length.
using Headers = std::map<std::string, std::string>;

// Sends one HTTP/1.1 request to 127.0.0.1:port and reads the whole answer (Connection: close).
Answer Fetch(int port, const std::string& method, const std::string& target, const std::string& body = "",
             std::chrono::milliseconds timeout = std::chrono::seconds(10), const Headers& headers = {});

// A port nobody listens on right now.
int FreePort();

struct Options {
  bool boards = false;  // put the emulated boards in front of hidapi (board files in Dir()+"/boards")
  std::map<std::string, std::string> env;  // extra environment
  // Runs in the child just before the program is executed (limits, umask, another user).
  std::function<void()> beforeExec;
  // Another Program's folder to run its executable from (a second instance beside the first),
  // kept when this one ends; empty: a fresh folder of its own.
  std::string dir;
};

// For Options::beforeExec: first runs more (still privileged), then, when run as root, takes
// the ids of an ordinary user (its groups only those given), so that file and folder permissions
// bind the program as they bind anyone; a change that fails ends the child with status 126.
std::function<void()> AsIds(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}, std::function<void()> more = {});

class Program {
 public:
  explicit Program(Options o = {});
  ~Program();
  Program(const Program&) = delete;

  const std::string& Dir() const { return dir_; }     // the executable's folder
  std::string BoardDir() const { return dir_ + "/boards"; }
  int Port() const { return port_; }
  int Pid() const { return pid_; }  // 0 before Start

  // Starts the program with args; "-port=<Port()>" is appended unless args name a port.
  void Start(std::vector<std::string> args = {"-server"});
  // Waits until the server answers any HTTP request; false when it ended or time ran out.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for the end; the exit status, or nullopt when still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool Running();
  void Kill(int sig = 9);

  std::string Stdout() const;  // of this instance, also in a shared folder
  std::string Stderr() const;
  std::string ReadFile(const std::string& name) const;  // in Dir(); "" when missing
  void WriteFile(const std::string& name, const std::string& content) const;
  bool Exists(const std::string& name) const;

  Answer Get(const std::string& target, const Headers& headers = {}) const {
    return Fetch(port_, "GET", target, "", std::chrono::seconds(10), headers);
  }
  Answer Post(const std::string& target, const std::string& body) const { return Fetch(port_, "POST", target, body); }
  Answer Put(const std::string& target, const std::string& body) const { return Fetch(port_, "PUT", target, body); }

  // Where the build put things.
  static std::string BuildDir();
  static std::string SourceDir();

 private:
  Options opts_;
  std::string dir_;
  bool ownsDir_ = true;
  std::string outName_ = "/.stdout", errName_ = "/.stderr";
  int port_ = 0;
  int pid_ = 0;
  std::optional<int> status_;
};

}  // namespace e2e
