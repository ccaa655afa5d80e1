// The program: components start once in dependency order (phase 1), then the main sequence
// fetches the configuration, sets up the log, checks for a running instance, mounts the routes
// and serves until the server fails (phase 2).

#include <malloc.h>

#include <chrono>
#include <cstdio>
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

void startComponents() {
  distfs::initFileTables();
  exedir::initExeDir();
  plat::rest::Registry& registry = plat::rest::Default();
  config::initConfig(registry);
  nw::registerNWControl(registry);
  ksevm::initBoardPackage(registry);
  regcompile::registerCompilerControl(registry);
}

//-----------------------------------------------------------------------------
// Phase 2

// Ends the process when an instance of the program already serves the port.
void checkRunningInstance(const config::Config& cfg, const std::string& probeBase) {
  auto resp = http::Get(probeBase + "check", kProbeTimeout);
  if (resp && resp->statusText == "200 OK") {
    log::Print("Running server detected!");
    if (cfg.Server) {
      log::Print("Attempt to start duplicate server.  Aborting");
      plat::Exit(2);
    }
    if (auto start = http::Get(probeBase + "start", kProbeTimeout); !start)
      log::Printf("Unable to start new client: {}", start.error());
    log::Print("New client startted remotely.  Exiting");
    plat::Exit(0);
  }
  log::Printf("Current server check: err={}", resp ? std::string("<nil>") : resp.error().text);
  if (resp) log::Printf("Current server check: resp={}", resp->statusText);
}

[[noreturn]] void mainSequence() {
  config::Config cfg = config::GetConfig();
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
  if (cfg.LocalFs)
    mux.Handle("/", http::FileServer(http::Dir(cfg.Root + "/app")));
  else
    mux.Handle("/", http::FileServer(std::make_shared<distfs::DistFS>()));

  if (!cfg.Server) nw::startFirstSession(cfg.Root, cfg.Port);

  (void)http::ListenAndServe(listenAddr, mux);
  plat::Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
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
    startComponents();
    mainSequence();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    plat::Exit(2);
  }
}
