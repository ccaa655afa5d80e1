#include "kscbend/jsonfs.h"

#include <algorithm>
#include <cstring>

#include "platform/log/log.h"

namespace kscbend {
namespace {

using plat::Error;
using plat::http::FileInfo;

// 1970-11-10 23:00:00 UTC, the modification time of everything in the tree.
const auto kModTime = std::chrono::system_clock::time_point(std::chrono::seconds(27126000));

class jfsFile : public plat::http::File, public FileInfo, public std::enable_shared_from_this<jfsFile> {
 public:
  jfsFile(std::string name, const std::string* data) : name_(std::move(name)), data_(data) {}

  plat::Status Close() override { return {}; }

  plat::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (!data_) return std::unexpected(Error{"Read from data"});
    std::int64_t left = static_cast<std::int64_t>(data_->size()) - pos_;
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    if (n == 0) return std::unexpected(plat::EOFError());
    std::memcpy(buf.data(), data_->data() + pos_, n);
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }

  plat::Result<std::vector<std::shared_ptr<FileInfo>>> Readdir(int) override {
    if (!IsDir()) return std::unexpected(Error{"Not a directory"});
    return std::unexpected(plat::EOFError());
  }

  plat::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::int64_t np;
    switch (whence) {
      case 0: np = offset; break;
      case 1: np = pos_ + offset; break;
      case 2: np = Size() + offset; break;
      default: return std::unexpected(plat::Errorf("Unknown Seek() position: {}", whence));
    }
    if (np < 0 || np > Size()) return std::unexpected(Error{"Seek() beyond file size"});
    pos_ = np;
    return np;
  }

  plat::Result<std::shared_ptr<FileInfo>> Stat() override { return shared_from_this(); }

  bool IsDir() const override { return name_ == "/jsonfs" || name_ == "/jsonfs/"; }
  plat::http::Time ModTime() const override { return kModTime; }
  std::uint32_t Mode() const override { return IsDir() ? (plat::http::ModeDir | 0777) : 0777; }
  std::string Name() const override { return name_.substr(name_.rfind('/')); }
  std::int64_t Size() override { return data_ ? static_cast<std::int64_t>(data_->size()) : 0; }
  const void* Sys() const override { return nullptr; }

 private:
  std::string name_;
  // Not owned: it points into the files of the JsonFS that opened it, so that entry must stay in
  // place while this object is in use.
  const std::string* data_;  // null for the directory
  std::int64_t pos_ = 0;
};

}  // namespace

plat::Result<std::shared_ptr<plat::http::File>> JsonFS::Open(const std::string& path) {
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    name += path[i];
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') ++i;
  }
  if (auto it = files.find(name); it != files.end()) return std::make_shared<jfsFile>(name, &it->second);
  if (name == "/jsonfs" || name == "/jsonfs/") return std::make_shared<jfsFile>(name, nullptr);
  plat::log::Printf("-->Not found >>{}<<", plat::log::Clip(name));
  return std::unexpected(Error{"File not found", plat::ErrorKind::NotFound});
}

}  // namespace kscbend
