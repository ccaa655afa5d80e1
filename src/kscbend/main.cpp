// The program: components start once in dependency order (phase 1), then the main sequence
// fetches the configuration, sets up the log, checks for a running instance, mounts the routes
// and serves until the server fails (phase 2). The modules return their failures; this file
// decides how the process ends.

#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "distfs/distfs.h"
#include "exedir/exedir.h"
#include "kscbend/jsonfs.h"
#include "ksevm/ksevm.h"
#include "nw/nwcontrol.h"
#include "nw/session.h"
#include "platform/exit/exit.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/os/os.h"
#include "platform/rest/rest.h"
#include "regfile/regcompile/regcompile.h"

namespace {

namespace http = plat::http;
namespace log = plat::log;

// A probe that does not answer within this bound counts as a failed probe.
constexpr auto kProbeTimeout = std::chrono::seconds(2);

//-----------------------------------------------------------------------------
// Phase 1

// A step that fails stops the start-up with its Error (status 2).
plat::Status startComponents() {
  distfs::initFileTables();
  if (auto st = exedir::initExeDir(); !st) return st;
  plat::rest::Registry& registry = plat::rest::Default();
  if (auto st = config::initConfig(registry); !st) return st;
  nw::registerNWControl(registry);
  ksevm::initBoardPackage(registry);
  regcompile::registerCompilerControl(registry);
  return {};
}

//-----------------------------------------------------------------------------
// Phase 2

// The front end's files: the shell shows them as its top page, and no other page may frame
// them and have a click inside act on the user's behalf.
http::Handler unframed(http::Handler files) {
  return [files = std::move(files)](http::ResponseWriter& w, const http::Request& r) {
    w.header().Set("X-Frame-Options", "DENY");
    w.header().Set("Content-Security-Policy", "frame-ancestors 'none'");
    files(w, r);
  };
}

// Ends the process when an instance of the program already serves the port.
void checkRunningInstance(const config::Config& cfg, const std::string& probeBase) {
  auto resp = http::Get(probeBase + "check", kProbeTimeout);
  if (resp && resp->status == 200) {
    log::Print("Running server detected!");
    if (cfg.Server) plat::Fatal({plat::Error{"Attempt to start duplicate server.  Aborting"}, 2, plat::ReportTo::Log});
    if (auto start = http::Get(probeBase + "start", kProbeTimeout); !start)
      log::Printf("Unable to start new client: {}", start.error());
    log::Print("New client startted remotely.  Exiting");
    plat::Exit(0);
  }
  log::Printf("Current server check: err={}", resp ? std::string("<nil>") : resp.error().text);
  if (resp) log::Printf("Current server check: resp={}", resp->statusText);
}

[[noreturn]] void mainSequence() {
  auto got = config::GetConfig();
  if (!got) plat::Fatal({plat::Errorf("Config Error: {}", got.error()), 1, plat::ReportTo::Log});
  const config::Config& cfg = *got;
  log::Printf("Debug={}", cfg.Debug);
  if (cfg.Debug <= 0) {
    auto folder = exedir::ExeFolder();
    log::SwitchToFile((folder ? *folder : std::string()) + "logfile.txt");
  }

  const std::string listenAddr = fmt::format(":{}", cfg.Port);
  const std::string probeBase = fmt::format("http://127.0.0.1:{}/api/nw/", cfg.Port);
  checkRunningInstance(cfg, probeBase);

  log::Print("Starting server");
  http::ServeMux mux;
  mux.Handle("/api/", plat::rest::Default().Handler());
  mux.Handle("/jsonfs/", http::FileServer(std::make_shared<kscbend::JsonFS>()));
  mux.Handle("/", unframed(http::FileServer(cfg.LocalFs ? http::Dir(cfg.Root + "/app")
                                                        : std::make_shared<distfs::DistFS>())));
  // A navigation from any page opens a window or, with the last one, ends the program.
  mux.LoopbackOnly("/api/nw/start");
  mux.LoopbackOnly("/api/nw/stop");

  if (!cfg.Server) {
    if (auto st = nw::startFirstSession(cfg.Root, cfg.Port); !st) plat::Fatal(st.error());
  }

  // Serving returns only when it fails (the port cannot be bound, say); the process then ends
  // with status 0 and logs nothing, so its error is not looked at.
  (void)http::ListenAndServe(listenAddr, mux);
  plat::Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A write past the file-size limit (a quota, ulimit -f) must fail as a write: a save then
  // answers 500 and keeps the old file, a log line is dropped, and the process lives on.
  signal(SIGXFSZ, SIG_IGN);
  // Idle connections must not use up the descriptors that new callers and boards need.
  plat::os::RaiseOpenFileLimit();
#ifdef __GLIBC__
  // Large buffers (request headers and bodies, answers) get pages of their own that go back to
  // the system when freed. glibc would raise this bound after the first such free, and the
  // buffers of many connections would then stay in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
  try {
    config::SetCommandLine(argc, argv);
    if (auto st = startComponents(); !st) plat::Fatal({st.error()});
    mainSequence();
  } catch (const std::exception& e) {
    plat::Fatal({plat::Error{e.what()}});
  }
}
