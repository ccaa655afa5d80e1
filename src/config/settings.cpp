#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "exedir/exedir.h"
#include "platform/exit/exit.h"

namespace config {

UserConfig userConfig;
std::mutex settingsMutex;

const UserConfig& defaultUserConfig() {
  static const UserConfig d = [] {
    const std::vector<std::string> names = {
        "LQ9ZC22EVM-U", "ZC34EVM-K",    "LQ9ZC11EVM-K", "LQ9ZC12EVM-U", "LQ9ZC13EVM-U", "LQ9ZC14EVM-K",
        "LQ9ZC15EVM-U", "LQ9ZC16EVM-K", "LQ9ZC17EVM-U", "LQ9ZC18EVM-U", "LQ9ZC19EVM-K", "LQ9ZC20EVM-K",
        "LQ9ZC20EVM-U", "LQ9ZC21EVM-U", "LQ9ZC22EVM-U", "LQ9ZC23EVM-U", "LQ9ZC24EVM-U", "LQ9ZC25EVM-K",
        "LQ9ZC26EVM-U", "LQ9ZC27EVM-U", "LQ9ZC28EVM-U", "LQ9ZC29EVM-K", "ZC35EVM-K",    "ZC31EVM",
        "ZC32EVM",      "ZC33EVM"};
    UserConfig u;
    u.Width = 400;
    u.Height = 850;
    u.Debug = 0;
    u.Frame = true;
    u.Fwid = "LQ9ZC22EVM-U";
    u.Swid = "LQ9ZC22EVM-U";
    u.Sfreq = 44100;
    u.Addr = 0xA0;
    u.FP = 0;
    u.Addrs = std::vector<std::int64_t>{0xA0, 0xA2, 0xA4, 0xA6, 0xA8, 0xAA, 0xAC, 0xAE};
    u.Sfreqs = std::vector<std::int64_t>{192000, 96000, 48000, 44100, 32000, 24000,
                                         22050,  16000, 12000, 11025, 8000,  -1};
    u.FWIDs = names;
    u.SWIDs = names;
    return u;
  }();
  return d;
}

UserConfig CurrentSettings() {
  std::lock_guard<std::mutex> lock(settingsMutex);
  return userConfig;
}

std::expected<std::string, plat::Error> settingsPath() {
  auto folder = exedir::ExeFolder();
  if (!folder) {
    auto st = checkErr(folder.error(), "Unable to detect exe folder");
    return std::unexpected(st.error());
  }
  return *folder + "zorvik_settings.json";
}

namespace {

// Writes bytes to a new file beside path and renames it over path, so a failed or interrupted
// save leaves the old file whole.
plat::Status replaceFile(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return checkErr(plat::Errorf("open {}: {}", path, std::strerror(errno)), "Error opening file {}", path);
  fchmod(fd, 0644);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  int err = errno;
  if (ok && fsync(fd) != 0) ok = false, err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    return checkErr(plat::Errorf("write {}: {}", path, std::strerror(err)), "Error writing file {}", path);
  }
  return {};
}

// The file write; the caller holds settingsMutex.
plat::Status writeSettingsLocked() {
  std::string bytes = plat::json::MarshalIndent(userConfig, "    ");
  auto path = settingsPath();
  if (!path) return plat::Fail(path.error());
  return replaceFile(*path, bytes);
}

}  // namespace

plat::Status writeSettings() {
  std::lock_guard<std::mutex> lock(settingsMutex);
  return writeSettingsLocked();
}

plat::Status readSettings() {
  auto path = settingsPath();
  if (!path) return plat::Fail(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    {
      std::lock_guard<std::mutex> lock(settingsMutex);
      userConfig = defaultUserConfig();
    }
    return writeSettings();
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  UserConfig u;
  if (auto st = plat::json::DecodeFirst(text, u); !st) return checkErr(st.error(), "Error decoding settings file");
  std::lock_guard<std::mutex> lock(settingsMutex);
  userConfig = std::move(u);
  return {};
}

UploadService::UploadService() : Service("/api/config/") {
  Post<UserConfig>("saveUserConfig", "/settings",
                   [this](Context&, UserConfig& posted) { return SaveUserConfig(std::move(posted)); });
  Get<UserConfig>("loadUserConfig", "/settings",
                  [this](Context&) -> std::expected<UserConfig, plat::Error> { return LoadUserConfig(); });
}

plat::Status UploadService::SaveUserConfig(UserConfig posted) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  userConfig = std::move(posted);
  return writeSettingsLocked();
}

UserConfig UploadService::LoadUserConfig() { return CurrentSettings(); }

void initConfig(plat::rest::Registry& registry) {
  registry.Register(std::make_shared<UploadService>());
  if (auto st = readSettings(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    plat::Exit(2);
  }
}

}  // namespace config
