// Shell sessions: one window of the desktop shell per session. startSession writes the
// shell's package into the temporary folder and leaves the rest to a watcher thread, which
// starts the shell, waits for it, removes the package and, after the last session, ends the
// process.
//
//   auto sid = nw::startSession(cfg.Root, cfg.Port);   // "3F0C2A9B71D4E805"
//   if (!sid) ...the request fails (500), or the process ends (kPackageLostStatus)...
//   if (auto st = nw::startFirstSession(cfg.Root, cfg.Port); !st) plat::Fatal(st.error());
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "platform/error.h"
#include "platform/exit/exit.h"
#include "platform/json/json.h"
#include "platform/os/os.h"

namespace nw {

// One open session. Pid and Uptime are 0 in the table; the session list fills them in.
struct Session {
  std::string Sid;  // 16 upper-case hexadecimal digits
  std::int64_t Pid = 0;
  plat::json::Time Started;
  plat::json::Duration Uptime{0};
  std::shared_ptr<plat::os::Process> cmd;  // the shell; null until it has been started
};
BOOST_DESCRIBE_STRUCT(Session, (), (Sid, Pid, Started, Uptime))

// The exit status of a package file that cannot be created or finished: that failure ends
// the process wherever it happens, inside a REST request too, with its text in the log.
constexpr int kPackageLostStatus = 1;

// Writes the package, starts the session's watcher and returns the new session id; the
// watcher registers the session later. (The shell lookup reads the root from the
// configuration, which is where both callers take it from.) Returns the failure with the
// way it ends the process at start-up; inside a request only kPackageLostStatus ends it,
// any other failure fails the request.
plat::Result<std::string, plat::ExitError> startSession(const std::string& root, std::int64_t port);

// The main sequence's first window: logs "Starting webkit" and starts a session. Returns
// startSession's failure, which ends the process (a member's: text on standard error, 2).
plat::Result<void, plat::ExitError> startFirstSession(const std::string& root, std::int64_t port);

// End of public API.  Implementation details follow.

// The session table; every access takes its lock.
class SessionTable {
 public:
  void Insert(Session s);  // replaces a record under the same id
  std::optional<Session> Lookup(const std::string& sid) const;
  std::vector<Session> List() const;
  // Gives the registered session its started shell; false when the id is not there.
  bool SetShell(const std::string& sid, std::shared_ptr<plat::os::Process> shell);
  // Removes the session and returns how many remain, in one hold of the lock.
  std::size_t RemoveAndCount(const std::string& sid);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Session> bySid_;
};
extern SessionTable sessions;

// The watcher thread's body: find the shell, register, start, wait, clean up. A failure,
// and the end of the last session (status 0), ends the process.
void runSession(const std::string& sid, const std::string& pkgPath);

// A session id from one draw of the process-wide generator, reseeded with the time.
std::string newSessionId();
// The id of a drawn non-negative 63-bit number: "%016X".
std::string sessionIdOf(std::int64_t draw);

// The package's manifest (a toolbar only above debug level 0) and its first page.
std::string manifestText(std::int64_t debug, bool frame, std::int64_t width, std::int64_t height);
std::string pageText(std::int64_t port, const std::string& sid);

// One named member of the package.
struct PackageMember {
  std::string name, text;
};
// Writes the members, deflated, into a new ZIP file "KSC_NW" + nine digits in the temporary
// folder (exclusive, 0600) and returns its path. A creation or finishing failure comes back
// unreported, with kPackageLostStatus and its text for the log; a member that fails is
// reported with checkErr and comes back with status 2, the file left behind.
plat::Result<std::string, plat::ExitError> writePackage(const std::vector<PackageMember>& members);

}  // namespace nw
