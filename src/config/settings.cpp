#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "exedir/exedir.h"
#include "platform/exit/exit.h"
#include "platform/os/os.h"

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

plat::Result<std::string> settingsPath() {
  auto folder = exedir::ExeFolder();
  if (!folder) {
    auto st = checkErr(folder.error(), "Unable to detect exe folder");
    return std::unexpected(st.error());
  }
  return *folder + "zorvik_settings.json";
}

namespace {

namespace fs = std::filesystem;

// The file that a save writes: through a symbolic link at path (and a chain of them) to its
// target, so the link stays and its target gets the record.
std::string resolveLinks(const std::string& path) {
  std::string p = path;
  for (int i = 0; i < 40; ++i) {  // the kernel's own bound; a longer chain then fails to open
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target.string() : (fs::path(p).parent_path() / target).string();
  }
  return p;
}

plat::Status openFailed(const std::string& path, const std::string& file, int err) {
  return checkErr(plat::Errorf(plat::ErrnoKind(err), "open {}: {}", file, std::strerror(err)), "Error opening file {}", path);
}
std::unexpected<plat::Error> writeError(const std::string& file, int err) {
  return plat::Failf(plat::ErrnoKind(err), "write {}: {}", file, std::strerror(err));
}
plat::Status writeFailed(const std::string& path, const plat::Error& err) {
  return checkErr(err, "Error writing file {}", path);
}

// Creates the file or empties it, then writes bytes into it: an interrupted write leaves it torn.
plat::Status writeInPlace(const std::string& path, const std::string& file, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return openFailed(path, file, errno);
  plat::Status st = plat::os::WriteAll(fd, bytes, file);
  if (::close(fd) != 0 && st) st = writeError(file, errno);
  if (!st) return writeFailed(path, st.error());
  return {};
}

// A new file beside file, created exclusively with mode 0644 less the umask; its descriptor
// and name, or -1 with errno set.
int createTempBeside(const std::string& file, std::string& tmp) {
  std::random_device rd;
  for (int tries = 0; tries < 100; ++tries) {
    tmp = fmt::format("{}.tmp-{:06x}", file, rd() & 0xFFFFFF);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Stores bytes at path so that a failed or interrupted save leaves the old file whole: a new
// file beside it, renamed over it. The replacement keeps the old file's permission bits and,
// where the process may set it, its owner.
plat::Status replaceFile(const std::string& path, const std::string& bytes) {
  const std::string file = resolveLinks(path);
  struct stat old{};
  bool exists = false;
  // What the in-place write could not open (another user's file, a read-only one) is never
  // replaced either.
  if (int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    exists = ::fstat(fd, &old) == 0;
    ::close(fd);
  } else if (errno != ENOENT) {
    return openFailed(path, file, errno);
  }
  // A device or a pipe is written, never replaced by a regular file.
  if (exists && !S_ISREG(old.st_mode)) return writeInPlace(path, file, bytes);

  std::string tmp;
  int fd = createTempBeside(file, tmp);
  if (fd < 0) {
    const int err = errno;
    // A folder that this user may not write while the file is writable: the in-place write
    // still works there, so it is the one way left (it is not safe against a cut-short save).
    if (err == EACCES || err == EPERM) return writeInPlace(path, file, bytes);
    return openFailed(path, tmp, err);
  }
  if (exists) {
    (void)!::fchown(fd, old.st_uid, old.st_gid);  // refused unless privileged: the new owner stays
    (void)::fchmod(fd, old.st_mode & 07777);
  }
  plat::Status st = plat::os::WriteAll(fd, bytes, file);
  if (st && ::fsync(fd) != 0) st = writeError(file, errno);
  if (::close(fd) != 0 && st) st = writeError(file, errno);
  if (st && std::rename(tmp.c_str(), file.c_str()) != 0) st = writeError(file, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return writeFailed(path, st.error());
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
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    {
      std::lock_guard<std::mutex> lock(settingsMutex);
      userConfig = defaultUserConfig();
    }
    return writeSettings();
  }
  // A path that opens but does not read (a folder, an I/O error) is a file that does not decode.
  std::string text;
  int err = 0;
  for (char buf[1 << 16];;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0)
    return checkErr(plat::Errorf(plat::ErrnoKind(err), "read {}: {}", *path, std::strerror(err)), "Error decoding settings file");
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
                  [this](Context&) -> plat::Result<UserConfig> { return LoadUserConfig(); });
}

plat::Status UploadService::SaveUserConfig(UserConfig posted) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  userConfig = std::move(posted);
  return writeSettingsLocked();
}

UserConfig UploadService::LoadUserConfig() { return CurrentSettings(); }

plat::Status initConfig(plat::rest::Registry& registry) {
  registry.Register(std::make_shared<UploadService>());
  return readSettings();
}

}  // namespace config
