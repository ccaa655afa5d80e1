#include "nw/session.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <zip.h>

#include "config/config.h"
#include "nw/findnw.h"
#include "platform/exit/exit.h"
#include "platform/log/log.h"
#include "platform/os/os.h"

namespace nw {

namespace log = plat::log;

SessionTable sessions;

//-----------------------------------------------------------------------------
// The session table

void SessionTable::Insert(Session s) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string sid = s.Sid;
  bySid_.insert_or_assign(std::move(sid), std::move(s));
}

std::optional<Session> SessionTable::Lookup(const std::string& sid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = bySid_.find(sid);
  if (it == bySid_.end()) return std::nullopt;
  return it->second;
}

std::vector<Session> SessionTable::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Session> out;
  out.reserve(bySid_.size());
  for (const auto& [sid, s] : bySid_) out.push_back(s);
  return out;
}

bool SessionTable::SetShell(const std::string& sid, std::shared_ptr<plat::os::Process> shell) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = bySid_.find(sid);
  if (it == bySid_.end()) return false;
  it->second.cmd = std::move(shell);
  return true;
}

std::size_t SessionTable::RemoveAndCount(const std::string& sid) {
  std::lock_guard<std::mutex> lock(mu_);
  bySid_.erase(sid);
  return bySid_.size();
}

//-----------------------------------------------------------------------------
// Session ids and the package's texts

namespace {

// The process-wide generator behind session ids (it has its own lock).
plat::os::Random sidRandom;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string sessionIdOf(std::int64_t draw) { return fmt::format("{:016X}", draw); }

std::string newSessionId() {
  sidRandom.Seed(nowNanos());
  return sessionIdOf(sidRandom.Int63());
}

std::string manifestText(std::int64_t debug, bool frame, std::int64_t width, std::int64_t height) {
  // The window can be neither shrunk nor enlarged.
  boost::json::object window;
  window["icon"] = "favicon.ico";
  window["show"] = true;
  window["toolbar"] = debug > 0;
  window["frame"] = frame;
  window["position"] = "center";
  window["width"] = width;
  window["height"] = height;
  window["min-width"] = width;
  window["min-height"] = height;
  window["max-width"] = width;
  window["max-height"] = height;
  boost::json::object m;
  m["name"] = "ksc3g-demo";
  m["main"] = "redirect.html";
  m["description"] = "Kestrum Console Demo";
  m["version"] = "0.0.1";
  m["window"] = std::move(window);
  return plat::json::Serialize(m, "  ") + "\n";
}

std::string pageText(std::int64_t port, const std::string& sid) {
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kestrum&trade; Console</title>
</head>
<body>
<script language="javascript">
var gui = require('nw.gui');
gui.App.clearCache();
self.location.href = "http://127.0.0.1:{}/#{}";
</script>
</body>
</html>
)",
                     port, sid);
}

//-----------------------------------------------------------------------------
// The package file

namespace {

// Names the package files; apart from the session ids, so those stay the only draws there.
plat::os::Random nameRandom;
std::once_flag nameSeeded;

// Creates the package file under a fresh name; an existing file is never reused.
plat::Result<std::pair<int, std::string>> createPackageFile() {
  std::call_once(nameSeeded, [] { nameRandom.Seed(static_cast<std::int64_t>(std::random_device{}())); });
  const std::string dir = plat::os::TempDir();
  for (int attempt = 0;; ++attempt) {
    std::string path = fmt::format("{}/KSC_NW{:09d}", dir, nameRandom.Intn(1000000000));
    auto fd = plat::os::CreateTempExclusive(path);
    if (fd) return std::pair{*fd, std::move(path)};
    if (access(path.c_str(), F_OK) != 0 || attempt >= 10000) return std::unexpected(fd.error());
  }
}

plat::Error zipError(zip_error_t* ze) { return plat::Error{zip_error_strerror(ze)}; }

// The archive built in memory: libzip would otherwise write a temporary file and rename it
// over ours, losing the exclusive 0600 creation.
struct ZipBuffer {
  zip_source_t* src = nullptr;
  ~ZipBuffer() {
    if (src) zip_source_free(src);
  }
};

plat::Result<std::string> readAll(zip_source_t* src) {
  if (zip_source_open(src) < 0) return std::unexpected(zipError(zip_source_error(src)));
  std::string out;
  char buf[16384];
  zip_int64_t n;
  while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(src);
  if (n < 0) return std::unexpected(zipError(zip_source_error(src)));
  return out;
}

// A package file that cannot be created or finished: its text goes to the log alone.
std::unexpected<plat::ExitError> packageLost(plat::Error err) {
  return std::unexpected(plat::ExitError{std::move(err), kPackageLostStatus, plat::ReportTo::Log});
}

}  // namespace

plat::Result<std::string, plat::ExitError> writePackage(const std::vector<PackageMember>& members) {
  auto file = createPackageFile();
  if (!file) return packageLost(file.error());
  const auto& [fd, path] = *file;
  // The file is left behind; the caller ends the process.
  auto unfinished = [&](plat::Error err) {
    close(fd);
    return packageLost(std::move(err));
  };

  zip_error_t ze;
  zip_error_init(&ze);
  ZipBuffer buffer;
  buffer.src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!buffer.src) return unfinished(zipError(&ze));
  zip_source_keep(buffer.src);  // it outlives the archive: the bytes are read after zip_close
  zip_t* za = zip_open_from_source(buffer.src, ZIP_TRUNCATE, &ze);
  if (!za) return unfinished(zipError(&ze));

  // A member that fails leaves the partly written file behind, for the report to point at.
  auto abandon = [&](std::string_view what, const std::string& name) {
    plat::Error err = zipError(zip_get_error(za));
    zip_discard(za);
    close(fd);
    return std::unexpected(plat::ExitError{plat::checkErr(err, "Unable to {} {}", what, name).error()});
  };
  // Each member's bytes are read from its text at zip_close, so the texts outlive za.
  for (const PackageMember& m : members) {
    zip_source_t* text = zip_source_buffer(za, m.text.data(), m.text.size(), 0);
    if (!text) return abandon("write", m.name);
    zip_int64_t index = zip_file_add(za, m.name.c_str(), text, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(text);
    if (index < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0)
      return abandon("create", m.name);
  }

  if (zip_close(za) < 0) {
    plat::Error err = zipError(zip_get_error(za));
    zip_discard(za);
    return unfinished(err);
  }
  auto bytes = readAll(buffer.src);
  if (!bytes) return unfinished(bytes.error());
  if (auto st = plat::os::WriteAll(fd, *bytes, path); !st) return unfinished(st.error());
  close(fd);  // the bytes are written; a failing close changes nothing for the shell
  return path;
}

//-----------------------------------------------------------------------------
// Sessions

plat::Result<std::string, plat::ExitError> startSession(const std::string& root, std::int64_t port) {
  const auto cfg = config::GetConfig();
  if (!cfg) return std::unexpected(plat::ExitError{cfg.error()});
  const std::string sid = newSessionId();
  auto pkg = writePackage({{"package.json", manifestText(cfg->Debug, cfg->Frame, cfg->Width, cfg->Height)},
                           {"redirect.html", pageText(port, sid)}});
  if (!pkg) return std::unexpected(pkg.error());
  std::thread(runSession, sid, *pkg).detach();
  return sid;
}

plat::Result<void, plat::ExitError> startFirstSession(const std::string& root, std::int64_t port) {
  log::Print("Starting webkit");
  if (auto sid = startSession(root, port); !sid) return std::unexpected(sid.error());
  return {};
}

// The top of the watcher thread: its failures end the process here.
void runSession(const std::string& sid, const std::string& pkgPath) {
  const auto exe = findNodeWebkit();
  if (!exe) plat::Fatal({exe.error()});
  sessions.Insert(Session{sid, 0, plat::json::Time{std::chrono::system_clock::now()}, {}, nullptr});
  auto started = plat::os::StartProcess(*exe, {pkgPath}, true);
  if (!started) plat::Fatal({started.error()});
  std::shared_ptr<plat::os::Process> shell = std::move(*started);
  sessions.SetShell(sid, shell);

  auto outcome = shell->Wait();
  const std::string how = !outcome ? outcome.error().text : outcome->Success() ? "<nil>" : outcome->Text();
  log::Printf("NW sid({}) exited: {}", sid, how);

  if (std::remove(pkgPath.c_str()) != 0) {
    const int e = errno;
    auto err = plat::checkErr(plat::os::ErrnoErrorf(e, "remove {}", pkgPath), "Unable to delete {}", pkgPath);
    plat::Fatal({err.error()});
  }
  const std::size_t left = sessions.RemoveAndCount(sid);
  if (left == 0) {
    log::Print("No sessions open.  Exiting");
    plat::Exit(0);
  }
  log::Printf("NW {} sessions still open", left);
}

}  // namespace nw
