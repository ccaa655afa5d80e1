// The session service under "/api/nw/": list the open sessions, open another shell window,
// stop a session by killing its shell.
//
//   nw::registerNWControl(plat::rest::Default());   // start-up, after the settings service
//   GET /api/nw/check          -> [{"Sid":"..","Pid":4242,"Started":"..","Uptime":1000000000}]
//   GET /api/nw/start          -> the new session, or the empty record
//   GET /api/nw/stop/{Id}      -> the stopped session; 404 without a body for an unknown id
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "nw/session.h"
#include "platform/error.h"
#include "platform/rest/rest.h"

namespace nw {

class NWControl : public plat::rest::Service {
 public:
  NWControl();

  // Copies of the open sessions with their Uptime and the shell's Pid (0 before it starts).
  std::vector<Session> Check();
  // Starts a session; returns its record if the watcher has registered it yet, else the
  // empty record, or the Error of a package member that could not be written. A package
  // file that cannot be created or finished ends the process here (status 1).
  plat::Result<Session> RemoteStart();
  // Kills the session's shell and returns the stored record; 404 (final) for an unknown id,
  // an Error when its shell has not been started.
  plat::Result<Session> RemoteStop(Context& c, const std::string& id);
};

// Start-up: the session table is ready; registers one NWControl with registry.
void registerNWControl(plat::rest::Registry& registry);

}  // namespace nw
