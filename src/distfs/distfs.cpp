#include "distfs/distfs.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <zlib.h>

#include "distfs/embedded.h"
#include "platform/log/log.h"

namespace distfs {

std::unordered_map<std::string, fileAccessor> fileTable;
std::unordered_map<std::string, std::vector<std::string>> dirTable;

namespace {

using plat::Error;
using plat::http::FileInfo;

// 1970-11-10 23:00:00 UTC, the modification time of everything in the tree.
const plat::http::Time kModTime{std::chrono::seconds(27126000)};

Error inflateError(const z_stream& zs, int rc) {
  return plat::Errorf("Decompression failed: {}", zs.msg ? zs.msg : zError(rc));
}

}  // namespace

//-----------------------------------------------------------------------------
// Tables

std::expected<std::vector<std::uint8_t>, Error> gunzipMember(std::span<const std::uint8_t> member) {
  z_stream zs{};
  if (int rc = inflateInit2(&zs, 15 + 16); rc != Z_OK) return std::unexpected(inflateError(zs, rc));
  zs.next_in = const_cast<Bytef*>(member.data());
  zs.avail_in = static_cast<uInt>(member.size());

  // The trailer's ISIZE is the length modulo 2^32: room for it at once spares growing (and
  // copying) a large file; deflate expands at most about 1032 times, so a false one costs little.
  std::size_t isize = 0;
  if (member.size() >= 18) {
    const std::uint8_t* t = member.data() + member.size() - 4;
    isize = std::size_t{t[0]} | std::size_t{t[1]} << 8 | std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
  }
  std::vector<std::uint8_t> out(std::max<std::size_t>(std::min(isize, member.size() * 1032), 4096));
  int rc;
  do {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
  } while (rc == Z_OK);

  // Damaged data or a wrong trailer fails as well: a short file must not pass for the whole.
  std::expected<std::vector<std::uint8_t>, Error> result;
  if (rc == Z_STREAM_END) {
    out.resize(zs.total_out);
    result = std::move(out);
  } else if (rc == Z_BUF_ERROR) {  // the input ended inside the member
    result = std::unexpected(Error{"Decompression failed: unexpected EOF"});
  } else {
    result = std::unexpected(inflateError(zs, rc));
  }
  inflateEnd(&zs);
  return result;
}

void initFileTables() {
  fileTable.clear();
  dirTable.clear();
  for (const auto& row : embedded::DirRows())
    dirTable.emplace(row.path, std::vector<std::string>(row.entries, row.entries + row.count));
  for (const auto& m : embedded::Members()) {
    std::span<const std::uint8_t> member(m.data, m.size);
    fileTable.emplace(m.path, [member] { return gunzipMember(member); });
  }
}

//-----------------------------------------------------------------------------
// DistFS

std::expected<std::shared_ptr<plat::http::File>, Error> DistFS::Open(const std::string& path) {
  // Non-overlapping, from the left: "///" becomes "//", which is no path of the tree.
  std::string name;
  name.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    name += path[i];
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') ++i;
  }
  if (fileTable.contains(name)) return std::make_shared<DistFile>(name, false);
  if (dirTable.contains(name)) return std::make_shared<DistFile>(name, true);
  plat::log::Printf("-->Not found >>{}<<", plat::log::Clip(name));
  return std::unexpected(Error{"File not found", plat::ErrorKind::NotFound});
}

//-----------------------------------------------------------------------------
// DistFile

std::expected<const std::vector<std::uint8_t>*, Error> DistFile::getData() {
  if (!loaded && !isDir) {
    auto bytes = fileTable.at(name)();
    if (!bytes) return std::unexpected(bytes.error());
    data = std::move(*bytes);
  }
  loaded = true;
  return &data;
}

plat::Status DistFile::Close() { return {}; }

std::expected<std::size_t, Error> DistFile::Read(std::span<std::uint8_t> buf) {
  if (isDir) return std::unexpected(Error{"Read from data"});
  auto d = getData();
  if (!d) return std::unexpected(d.error());
  std::size_t left = (*d)->size() - static_cast<std::size_t>(pos);
  std::size_t n = std::min(buf.size(), left);
  if (n == 0) return std::unexpected(plat::EOFError());
  std::memcpy(buf.data(), (*d)->data() + pos, n);
  pos += static_cast<std::int64_t>(n);
  return n;
}

std::expected<std::vector<std::shared_ptr<FileInfo>>, Error> DistFile::Readdir(int count) {
  if (!isDir) return std::unexpected(Error{"Not a directory"});
  const std::vector<std::string>& entries = dirTable.at(name);
  std::vector<std::shared_ptr<FileInfo>> out;
  DistFS fs;
  // Entries without data do not open (Open logs them) and are passed over.
  while (static_cast<std::size_t>(pos) < entries.size() &&
         (count <= 0 || out.size() < static_cast<std::size_t>(count))) {
    auto f = fs.Open(entries[static_cast<std::size_t>(pos++)]);
    if (f) out.push_back(std::static_pointer_cast<DistFile>(*f));
  }
  if (out.empty()) return std::unexpected(plat::EOFError());
  return out;
}

std::expected<std::int64_t, Error> DistFile::Seek(std::int64_t offset, int whence) {
  if (whence < 0 || whence > 2) return std::unexpected(plat::Errorf("Unknown Seek() position: {}", whence));
  // A directory has no data: its length counts as 0.
  auto d = getData();
  if (!d) return std::unexpected(d.error());
  auto size = static_cast<std::int64_t>((*d)->size());
  std::int64_t np = whence == 0 ? offset : whence == 1 ? pos + offset : size + offset;
  if (np < 0 || np > size) return std::unexpected(Error{"Seek() beyond file size"});
  pos = np;
  return np;
}

std::expected<std::shared_ptr<FileInfo>, Error> DistFile::Stat() { return shared_from_this(); }

bool DistFile::IsDir() const { return isDir; }

plat::http::Time DistFile::ModTime() const { return kModTime; }

std::uint32_t DistFile::Mode() const { return isDir ? (plat::http::ModeDir | 0777) : 0777; }

std::string DistFile::Name() const { return name.substr(name.rfind('/')); }

// The interface has no error channel here: a file that fails to decompress reports 0, and its
// Read reports the failure.
std::int64_t DistFile::Size() {
  auto d = getData();
  return d ? static_cast<std::int64_t>((*d)->size()) : 0;
}

const void* DistFile::Sys() const { return nullptr; }

}  // namespace distfs
