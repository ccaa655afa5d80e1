// A folder on disk as a file tree.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/http/internal.h"
#include "platform/os/os.h"

namespace plat::http {
namespace {

// A snapshot of one stat result; later changes on disk do not show. Sys points into this object
// and is valid only while it lives.
class OsFileInfo final : public FileInfo {
 public:
  OsFileInfo(std::string name, const struct stat& st) : name_(std::move(name)), st_(st) {}
  bool IsDir() const override { return S_ISDIR(st_.st_mode); }
  Time ModTime() const override {
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st_.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st_.st_mtim.tv_nsec)));
  }
  // Keeps just the nine permission bits and adds ModeDir for folders, so set-id and sticky bits
  // and other file types are not reported.
  std::uint32_t Mode() const override { return (st_.st_mode & 0777) | (IsDir() ? ModeDir : 0); }
  std::string Name() const override { return name_; }
  std::int64_t Size() override { return st_.st_size; }
  const void* Sys() const override { return &st_; }

 private:
  std::string name_;
  struct stat st_;
};

class OsFile final : public File {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override { (void)Close(); }  // a destructor has no one to tell, and Close never fails

  // Can be called repeatedly. Resetting both members keeps the destructor from closing a
  // descriptor number that the system has since given to another file.
  Status Close() override {
    if (dir_) closedir(dir_);
    if (fd_ >= 0) ::close(fd_);
    dir_ = nullptr;
    fd_ = -1;
    return {};
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Fail(EOFError());
      if (errno != EINTR) return os::FailErrno(os::ErrnoCase::Lower, errno, "read {}", path_);
    }
  }

  Result<std::vector<std::shared_ptr<FileInfo>>> Readdir(int count) override {
    if (!dir_) {
      int fd = fd_ < 0 ? -1 : ::dup(fd_);
      dir_ = fd < 0 ? nullptr : fdopendir(fd);
      if (!dir_) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        return os::FailErrno(os::ErrnoCase::Lower, e, "readdirent {}", path_);
      }
    }
    std::vector<std::shared_ptr<FileInfo>> out;
    while (count <= 0 || static_cast<int>(out.size()) < count) {
      errno = 0;
      struct dirent* ent = readdir(dir_);
      if (!ent) {
        if (errno != 0) return os::FailErrno(os::ErrnoCase::Lower, errno, "readdirent {}", path_);
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (fstatat(dirfd(dir_), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        return os::FailErrno(os::ErrnoCase::Lower, errno, "lstat {}/{}", path_, name);
      }
      out.push_back(std::make_shared<OsFileInfo>(std::string(name), st));
    }
    if (count > 0 && out.empty()) return Fail(EOFError());
    return out;
  }

  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2) return Failf(ErrorKind::Invalid, "seek {}: invalid argument", path_);
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), kWhence[whence]);
    if (pos < 0) return os::FailErrno(os::ErrnoCase::Lower, errno, "seek {}", path_);
    return static_cast<std::int64_t>(pos);
  }

  Result<std::shared_ptr<FileInfo>> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os::FailErrno(os::ErrnoCase::Lower, errno, "stat {}", path_);
    return std::make_shared<OsFileInfo>(internal::BasePath(path_), st);
  }

 private:
  int fd_;
  std::string path_;
  DIR* dir_ = nullptr;
};

#ifdef _WIN32
constexpr internal::NameRule kNameRule = internal::NameRule::Windows;
#else
constexpr internal::NameRule kNameRule = internal::NameRule::Posix;
#endif

class DirFS final : public FileSystem {
 public:
  // An empty root becomes the current directory; left empty, the "/" added in Open would make it
  // the root of the whole disk.
  explicit DirFS(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

  Result<std::shared_ptr<File>> Open(const std::string& name) override {
    if (internal::BadDirName(name, kNameRule)) return Failf(ErrorKind::Invalid, "open {}: invalid argument", name);
    // Cleaned as an absolute path first, no ".." can climb out of the root.
    std::string full = os::CleanPath(root_ + "/" + os::CleanPath("/" + name));
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os::FailErrno(os::ErrnoCase::Lower, errno, "open {}", full);
    return std::make_shared<OsFile>(fd, full);
  }

 private:
  std::string root_;
};

}  // namespace

// A NUL would end the name early at c_str(), so a different file would be opened than the one
// asked for. The rule is a parameter, so both variants can be exercised on one platform.
bool internal::BadDirName(std::string_view name, NameRule rule) {
  if (name.find('\0') != std::string_view::npos) return true;
  return rule == NameRule::Windows && name.find_first_of("\\:") != std::string_view::npos;
}

std::shared_ptr<FileSystem> Dir(std::string root) { return std::make_shared<DirFS>(std::move(root)); }

}  // namespace plat::http
