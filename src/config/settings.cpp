#include "config/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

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

// The longest first value that start-up reads; a record is a few KiB.
constexpr std::size_t kFirstValueBytes = 16 << 20;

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
  return checkErr(plat::os::ErrnoErrorf(err, "open {}", file), "Error opening file {}", path);
}
// A failed step after the open ("write", "sync", "reserve", "truncate", "rename", ...): its tab
// line names the step and the file it was done on (the error's text, for a failed write).
plat::Status writeFailed(const std::string& path, const plat::Error& err) {
  return checkErr(err, "Error writing file {}", path);
}
plat::Status writeFailed(const std::string& path, std::string_view step, const std::string& file, int err) {
  return writeFailed(path, plat::os::ErrnoErrorf(err, "{} {}", step, file));
}

// Writes bytes over the file open at fd from offset 0, then cuts it to their length: the reader
// takes only the first value, so a save cut short between the two leaves the new record with
// old bytes behind it that are never read. Space for a longer record is reserved first, so a
// full disk or a size limit fails the save before any old byte is overwritten.
plat::Status writeOver(const std::string& path, const std::string& file, int fd, const std::string& bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return writeFailed(path, "stat", file, errno);
  const off_t len = static_cast<off_t>(bytes.size());
  if (S_ISREG(st.st_mode) && len > st.st_size) {
    const int err = ::posix_fallocate(fd, 0, len);
    // A file system that cannot reserve is written all the same, as the plain write would be.
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL) return writeFailed(path, "reserve", file, err);
  }
  if (auto w = plat::os::WriteAll(fd, bytes, file); !w) return writeFailed(path, w.error());
  if (S_ISREG(st.st_mode)) {
    if (::ftruncate(fd, len) != 0) return writeFailed(path, "truncate", file, errno);
    if (::fsync(fd) != 0) return writeFailed(path, "sync", file, errno);
  }
  return {};
}

// The in-place save of the file open at fd (or, at -1, created now); closes it.
plat::Status writeInPlace(const std::string& path, const std::string& file, int fd, const std::string& bytes) {
  if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return openFailed(path, file, errno);
  plat::Status st = writeOver(path, file, fd, bytes);
  if (::close(fd) != 0 && st) return writeFailed(path, "close", file, errno);
  return st;
}

// How long a save waits for another process's save into the same folder; a holder that takes
// longer (stopped, or a stranger holding the lock) gets the in-place write instead.
constexpr auto kFolderLockWait = std::chrono::seconds(5);

// The folder of a settings file, locked (flock) for one save: every process saving into it (two
// instances started from one folder, two users sharing it) takes this lock before it looks at
// the file or the temporary name, so that none removes, writes or renames the temporary file of
// another. The lock goes with the process, so a save cut short leaves none behind. fd is -1
// where the folder cannot be opened or locked in time: the save then leaves the temporary name
// alone and writes in place, which no replace by a lock holder can tear.
struct FolderLock {
  int fd = -1;
  explicit FolderLock(const std::string& file) {
    const std::string dir = fs::path(file).parent_path().string();
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kFolderLockWait;
    for (auto pause = std::chrono::microseconds(100);; pause = std::min(pause * 2, std::chrono::microseconds(2000))) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(pause);
    }
    ::close(fd);
    fd = -1;
  }
  ~FolderLock() {
    if (fd >= 0) ::close(fd);
  }
  FolderLock(const FolderLock&) = delete;
  // Makes a rename in the folder last through a power cut; where that fails the save has still
  // been made.
  void sync() const { (void)::fsync(fd); }
};

// The one temporary name of a settings file: a save cut short leaves at most this one file,
// which the next save removes and makes afresh. Only a holder of the folder's lock touches it.
std::string tempNameOf(const std::string& file) { return file + ".tmp-save"; }

// Whether the file open at fd has an access list beyond its mode bits (or may have one).
bool hasAccessList(int fd) {
  return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

// Whether a new file renamed over the one open at fd could be the same file to everyone: a
// regular file with one name and no access list, which a new file would not get.
bool replaceable(int fd, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && !hasAccessList(fd);
}

// Stores bytes at path (a link's target) so that a failed or interrupted save leaves a whole
// record: a new file beside it, given the old file's owner, group and mode, renamed over it.
// Where that new file would differ from the old one to anybody (another owner, a second name,
// a mount, a folder that refuses the rename, a folder that cannot be locked), the file is written
// in place instead.
plat::Status saveFile(const std::string& path, const std::string& bytes) {
  const std::string file = resolveLinks(path);
  const FolderLock folder(file);
  struct stat old{};
  // What the in-place write could not open (another user's file, a read-only one) is never
  // replaced either.
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return openFailed(path, file, errno);
  if (fd >= 0 && ::fstat(fd, &old) != 0) {
    const int err = errno;
    ::close(fd);
    return openFailed(path, file, err);
  }
  if (folder.fd < 0 || (fd >= 0 && !replaceable(fd, old))) return writeInPlace(path, file, fd, bytes);

  const std::string tmp = tempNameOf(file);
  (void)::unlink(tmp.c_str());  // the leftover of a save cut short; what stays makes the open fail
  // Owner-only until it has the old file's owner and mode, so that nobody else can open it
  // meanwhile; a new file gets the mode the plain write would give it.
  const mode_t mode = fd >= 0 ? 0600 : 0644;
  const int tfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (tfd < 0) {
    const int err = errno;
    // A folder that this user may not write, or another user's leftover in a sticky one: the
    // in-place write is the one way left.
    if (err == EACCES || err == EPERM || err == EEXIST) return writeInPlace(path, file, fd, bytes);
    if (fd >= 0) ::close(fd);
    return openFailed(path, tmp, err);
  }
  // Closes and removes the temporary file; then the in-place write, or the failure.
  auto dropTemp = [&](bool inPlace, plat::Status failed) {
    ::close(tfd);
    ::unlink(tmp.c_str());
    if (inPlace) return writeInPlace(path, file, fd, bytes);
    if (fd >= 0) ::close(fd);
    return failed;
  };
  if (fd >= 0) {
    // Owner and group that this user may not give (another user's file, a group it is not in),
    // a mode bit the system drops, or an access list the folder hands down would make the new
    // file another one to someone: write in place.
    struct stat got{};
    (void)!::fchown(tfd, old.st_uid, old.st_gid);
    (void)::fchmod(tfd, old.st_mode & 07777);
    if (::fstat(tfd, &got) != 0 || got.st_uid != old.st_uid || got.st_gid != old.st_gid ||
        (got.st_mode & 07777) != (old.st_mode & 07777) || hasAccessList(tfd))
      return dropTemp(true, {});
  }
  if (auto w = plat::os::WriteAll(tfd, bytes, tmp); !w) return dropTemp(false, writeFailed(path, w.error()));
  if (::fsync(tfd) != 0) return dropTemp(false, writeFailed(path, "sync", tmp, errno));
  // A folder that refuses the rename (sticky, a file mounted over, another file system) may
  // still let the file itself be written.
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    if (err == EPERM || err == EBUSY || err == EXDEV || err == EACCES) return dropTemp(true, {});
    return dropTemp(false, writeFailed(path, "rename", fmt::format("{} to {}", tmp, file), err));
  }
  ::close(tfd);
  if (fd >= 0) ::close(fd);
  folder.sync();
  return {};
}

// The file write; the caller holds settingsMutex.
plat::Status writeSettingsLocked() {
  std::string bytes = plat::json::MarshalIndent(userConfig, "    ");
  auto path = settingsPath();
  if (!path) return plat::Fail(path.error());
  return saveFile(*path, bytes);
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
  // Read in pieces up to the end of the first value, so that the size of the file costs
  // nothing. A path that opens but does not read (a folder, an I/O error) is a file that does
  // not decode.
  std::vector<char> buf(64 << 10);
  plat::json::PieceReader piece = [&]() -> plat::Result<std::string_view> {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return std::string_view(buf.data(), static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      const int err = errno;
      return plat::os::FailErrno(err, "read {}", *path);
    }
  };
  UserConfig u;
  plat::Status st = plat::json::DecodeFirstFrom(piece, kFirstValueBytes, u);
  ::close(fd);
  if (!st) return checkErr(st.error(), "Error decoding settings file");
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
