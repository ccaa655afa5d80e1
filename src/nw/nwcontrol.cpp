#include "nw/nwcontrol.h"

#include <chrono>
#include <memory>

#include "config/config.h"
#include "platform/exit/exit.h"
#include "platform/log/log.h"

namespace nw {

NWControl::NWControl() : Service("/api/nw/") {
  Get<std::vector<Session>>("check", "/check",
                            [this](Context&) -> plat::Result<std::vector<Session>> { return Check(); });
  Get<Session>("remoteStart", "/start", [this](Context&) { return RemoteStart(); });
  Get<Session>("remoteStop", "/stop/{Id:string}", [this](Context& c) { return RemoteStop(c, c.String("Id")); });
}

std::vector<Session> NWControl::Check() {
  std::vector<Session> list = sessions.List();
  const auto now = std::chrono::system_clock::now();
  for (Session& s : list) {
    if (s.Started.at) s.Uptime = std::chrono::duration_cast<plat::json::Duration>(now - *s.Started.at);
    s.Pid = s.cmd ? s.cmd->Pid() : 0;
  }
  return list;
}

plat::Result<Session> NWControl::RemoteStart() {
  const auto cfg = config::GetConfig();
  if (!cfg) return plat::Fail(cfg.error());
  auto sid = startSession(cfg->Root, cfg->Port);
  if (!sid && sid.error().status == kPackageLostStatus) plat::Fatal(sid.error());
  if (!sid) return plat::Fail(sid.error().error);
  return sessions.Lookup(*sid).value_or(Session{});
}

plat::Result<Session> NWControl::RemoteStop(Context& c, const std::string& id) {
  std::optional<Session> s = sessions.Lookup(id);
  if (!s) {
    c.SetStatus(404, true);
    return Session{};
  }
  if (!s->cmd) return plat::Failf("session {}: its shell has not been started", id);
  if (auto st = s->cmd->Kill(); !st) plat::log::Printf("Eror killing session {}: {}", id, st.error());
  return *s;
}

void registerNWControl(plat::rest::Registry& registry) { registry.Register(std::make_shared<NWControl>()); }

}  // namespace nw
