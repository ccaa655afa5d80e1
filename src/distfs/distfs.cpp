/*
 * Serves a read-only tree of gzip members held in memory through the file interface of the HTTP
 * layer. initFileTables fills two tables keyed by path, which Open consults to make a DistFile;
 * the DistFile keeps its path and looks its row up again when it needs data or entries.
 * Decompression waits until a read needs the bytes, while lengths come from the size recorded in
 * the table. The tables have no lock here, so they must be filled before files are opened and left
 * alone while any are in use.
 */
#include "distfs/distfs.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <libdeflate.h>

#include "distfs/embedded.h"
#include "platform/log/log.h"

namespace distfs {

// A size of -1 marks a member whose header or trailer could not be parsed.
std::unordered_map<std::string, fileAccessor> fileTable;
std::unordered_map<std::string, std::vector<std::string>> dirTable;

namespace {

using plat::Error;
using plat::http::FileInfo;

// 1970-11-10 23:00:00 UTC, the modification time of everything in the tree.
const plat::http::Time kModTime{std::chrono::seconds(27126000)};

Error failed(std::string_view why) { return plat::Errorf("Decompression failed: {}", why); }

// A member's parts (RFC 1952): the deflate data with the trailer after it.
struct MemberParts {
  std::span<const std::uint8_t> body;  // from the end of the header to the end of the member
  std::size_t size = 0;                // the trailer's ISIZE, the length of the file
};

// Assembles the value byte by byte, so the host's byte order and the pointer's alignment do not
// matter: 10 27 00 00 (hex) gives 10000.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Walks the optional header fields in the order the format lays them out, moving pos past each. A
// field that runs off the end leaves pos too large for the trailer to fit, so the one check after
// the walk refuses it as an unexpected EOF.
plat::Result<MemberParts> parseMember(std::span<const std::uint8_t> m) {
  enum : std::uint8_t { FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 16 };
  constexpr std::size_t kTrailer = 8;
  // Tested before the length, so that short input that is not gzip is reported as a bad header;
  // fewer than two bytes count as an unexpected EOF.
  if (m.size() >= 2 && (m[0] != 0x1f || m[1] != 0x8b)) return std::unexpected(failed("incorrect header check"));
  if (m.size() < 10) return std::unexpected(failed("unexpected EOF"));
  if (m[2] != 8) return std::unexpected(failed("unknown compression method"));
  const std::uint8_t flags = m[3];
  if (flags & 0xe0) return std::unexpected(failed("unknown header flags set"));
  std::size_t pos = 10;
  // The field starts with its own two-byte length: at pos 10, the bytes 05 00 move pos to 10 + 2 +
  // 5 = 17.
  if (flags & FEXTRA) pos = pos + 2 > m.size() ? m.size() + 1 : pos + 2 + (m[pos] | std::size_t{m[pos + 1]} << 8);
  for (std::uint8_t text : {FNAME, FCOMMENT})
    if ((flags & text) && pos < m.size()) {
      auto nul = std::find(m.begin() + static_cast<std::ptrdiff_t>(pos), m.end(), 0);
      pos = nul == m.end() ? m.size() + 1 : static_cast<std::size_t>(nul - m.begin()) + 1;
    }
  // The stored value is the low 16 bits of the CRC-32 over all header bytes before it, so pos must
  // still point at the field here.
  if (flags & FHCRC) {
    if (pos + 2 <= m.size() &&
        (libdeflate_crc32(0, m.data(), pos) & 0xffff) != (m[pos] | std::uint32_t{m[pos + 1]} << 8))
      return std::unexpected(failed("header crc mismatch"));
    pos += 2;
  }
  if (pos + kTrailer > m.size()) return std::unexpected(failed("unexpected EOF"));
  // Read from the last four bytes of the span, so the span has to end where the member ends. The
  // bound below also limits what a damaged size can make a caller allocate: 100 bytes from pos on
  // allow at most 103200.
  const std::size_t size = le32(m.data() + m.size() - 4);
  // Deflate expands at most about 1032 times: a larger ISIZE is no member's.
  if (size > (m.size() - pos) * 1032) return std::unexpected(failed("incorrect length check"));
  return MemberParts{m.subspan(pos), size};
}

// One decompressor per thread, made on first use: serving threads never share one.
libdeflate_decompressor* decompressor() {
  // Freed when its thread ends. The allocation can fail, which is why gunzipInto tests the
  // pointer.
  struct Owner {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Owner() { libdeflate_free_decompressor(d); }
  };
  thread_local Owner o;
  return o.d;
}

}  // namespace

//-----------------------------------------------------------------------------
// Tables

plat::Result<std::size_t> gunzipSize(std::span<const std::uint8_t> member) {
  auto parts = parseMember(member);
  if (!parts) return std::unexpected(parts.error());
  return parts->size;
}

// The caller sizes out with gunzipSize first; any other length is refused before decompression
// starts. After a later failure out may hold part of the data, so its contents must be discarded.
plat::Status gunzipInto(std::span<const std::uint8_t> member, std::span<std::uint8_t> out) {
  auto parts = parseMember(member);
  if (!parts) return std::unexpected(parts.error());
  if (out.size() != parts->size) return std::unexpected(failed("incorrect length check"));
  libdeflate_decompressor* d = decompressor();
  if (!d) return std::unexpected(failed("out of memory"));
  std::size_t used = 0, made = 0;
  switch (libdeflate_deflate_decompress_ex(d, parts->body.data(), parts->body.size(), out.data(), out.size(),
                                           &used, &made)) {
    case LIBDEFLATE_SUCCESS: break;
    case LIBDEFLATE_BAD_DATA: return std::unexpected(failed("invalid compressed data"));
    default: return std::unexpected(failed("incorrect length check"));  // more or less than ISIZE
  }
  // The trailer follows the deflate data: CRC-32, then the length again.
  if (used + 8 > parts->body.size()) return std::unexpected(failed("unexpected EOF"));
  const std::uint8_t* trailer = parts->body.data() + used;
  // Checked ahead of the length, so altered content of the right length is reported as a data
  // error.
  if (libdeflate_crc32(0, out.data(), made) != le32(trailer)) return std::unexpected(failed("incorrect data check"));
  if (made != le32(trailer + 4)) return std::unexpected(failed("incorrect length check"));
  return {};
}

plat::Result<std::vector<std::uint8_t>> gunzipMember(std::span<const std::uint8_t> member) {
  auto size = gunzipSize(member);
  if (!size) return std::unexpected(size.error());
  std::vector<std::uint8_t> out(*size);
  if (auto st = gunzipInto(member, out); !st) return std::unexpected(st.error());
  return out;
}

// Rebuilds both tables from the embedded rows. Where a path occurs twice, emplace keeps the first
// row. A member that does not parse is still entered, so it can be opened and its error appears
// when it is read.
void initFileTables() {
  fileTable.clear();
  dirTable.clear();
  for (const auto& row : embedded::DirRows())
    dirTable.emplace(row.path, std::vector<std::string>(row.entries, row.entries + row.count));
  for (const auto& m : embedded::Members()) {
    std::span<const std::uint8_t> member(m.data, m.size);
    auto size = gunzipSize(member);
    // The lambda captures a view of the member, not its bytes, so the embedded data must outlive
    // the table.
    fileTable.emplace(m.path, fileAccessor{size ? static_cast<std::int64_t>(*size) : -1,
                                           [member](std::span<std::uint8_t> out) { return gunzipInto(member, out); }});
  }
}

//-----------------------------------------------------------------------------
// DistFS

plat::Result<std::shared_ptr<plat::http::File>> DistFS::Open(const std::string& path) {
  // Non-overlapping, from the left: "///" becomes "//", which is no path of the tree.
  std::string name;
  name.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    name += path[i];
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') ++i;
  }
  // A file wins over a directory of the same path. The DistFile gets the collapsed name, because
  // its later lookups with at() need the exact key.
  if (fileTable.contains(name)) return std::make_shared<DistFile>(name, false);
  if (dirTable.contains(name)) return std::make_shared<DistFile>(name, true);
  plat::log::Printf("-->Not found >>{}<<", plat::log::Clip(name));
  return std::unexpected(Error{"File not found", plat::ErrorKind::NotFound});
}

//-----------------------------------------------------------------------------
// DistFile

plat::Result<const std::vector<std::uint8_t>*> DistFile::getData() {
  // Decompresses on first use and keeps the bytes for later calls. The work goes into a local
  // vector, so a failure leaves data and loaded unchanged and the next call tries again. A
  // recorded size of -1 becomes an empty buffer, and inflate then reports the parse error. For a
  // directory the result is empty data.
  if (!loaded && !isDir) {
    const fileAccessor& a = fileTable.at(name);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(a.size, 0)));
    if (auto st = a.inflate(bytes); !st) return std::unexpected(st.error());
    data = std::move(bytes);
  }
  loaded = true;
  return &data;
}

// Answers from the table when it can, so asking for a length or seeking does not decompress a file
// whose size is known.
plat::Result<std::int64_t> DistFile::length() {
  if (isDir || loaded) return static_cast<std::int64_t>(data.size());
  if (std::int64_t n = fileTable.at(name).size; n >= 0) return n;
  auto d = getData();  // fails, and tells why
  if (!d) return std::unexpected(d.error());
  return static_cast<std::int64_t>((*d)->size());
}

plat::Status DistFile::Close() { return {}; }

plat::Result<std::size_t> DistFile::Read(std::span<std::uint8_t> buf) {
  if (isDir) return std::unexpected(Error{"Read from data"});
  if (!loaded) {
    auto size = length();
    if (!size) return std::unexpected(size.error());
    // Not negative, since Seek keeps pos within 0 and the size and reads stop at the end. An empty
    // file therefore ends here without being decompressed.
    const auto left = static_cast<std::size_t>(*size - pos);
    if (left == 0) return std::unexpected(plat::EOFError());
    // A read of the whole file (the static-file handler's, into the answer) decompresses
    // straight into the caller's buffer and keeps no copy.
    if (pos == 0 && buf.size() >= left) {
      // For a 1000-byte file, a 4096-byte buffer takes this path: it gets 1000 bytes, pos becomes
      // 1000 and the next Read reports the end. loaded stays false, so reading again after a seek
      // to 0 decompresses again. A 100-byte buffer goes on to getData, whose copy serves the
      // following reads.
      if (auto st = fileTable.at(name).inflate(buf.first(left)); !st) return std::unexpected(st.error());
      pos = *size;
      return left;
    }
  }
  auto d = getData();
  if (!d) return std::unexpected(d.error());
  std::size_t left = (*d)->size() - static_cast<std::size_t>(pos);
  std::size_t n = std::min(buf.size(), left);
  if (n == 0) return std::unexpected(plat::EOFError());
  std::memcpy(buf.data(), (*d)->data() + pos, n);
  pos += static_cast<std::int64_t>(n);
  return n;
}

// For a directory pos is an index into its entries, so successive calls continue where the last
// one stopped. A count of 0 or less takes all that remain. When nothing is left to return, the
// result is the end-of-file error, not an empty list.
plat::Result<std::vector<std::shared_ptr<FileInfo>>> DistFile::Readdir(int count) {
  if (!isDir) return std::unexpected(Error{"Not a directory"});
  const std::vector<std::string>& entries = dirTable.at(name);
  std::vector<std::shared_ptr<FileInfo>> out;
  DistFS fs;
  // Entries without data do not open (Open logs them) and are passed over.
  while (static_cast<std::size_t>(pos) < entries.size() &&
         (count <= 0 || out.size() < static_cast<std::size_t>(count))) {
    // Entries are passed to Open as they stand, so they have to be full paths of the tree.
    auto f = fs.Open(entries[static_cast<std::size_t>(pos++)]);
    if (f) out.push_back(std::static_pointer_cast<DistFile>(*f));
  }
  if (out.empty()) return std::unexpected(plat::EOFError());
  return out;
}

plat::Result<std::int64_t> DistFile::Seek(std::int64_t offset, int whence) {
  if (whence < 0 || whence > 2) return std::unexpected(plat::Errorf("Unknown Seek() position: {}", whence));
  // A directory has no data: its length counts as 0.
  auto length = this->length();
  if (!length) return std::unexpected(length.error());
  const std::int64_t size = *length;
  // For a size of 1000, offset -100 with whence 2 gives 900. The end itself is allowed, and a read
  // there reports the end of the file; a refused seek leaves pos as it was. In a directory 0 is
  // the one valid target, which restarts Readdir.
  std::int64_t np = whence == 0 ? offset : whence == 1 ? pos + offset : size + offset;
  if (np < 0 || np > size) return std::unexpected(Error{"Seek() beyond file size"});
  pos = np;
  return np;
}

// The file is its own FileInfo, so the result shares its state and keeps it alive. It must be
// owned by a shared_ptr, as Open arranges.
plat::Result<std::shared_ptr<FileInfo>> DistFile::Stat() { return shared_from_this(); }

bool DistFile::IsDir() const { return isDir; }

plat::http::Time DistFile::ModTime() const { return kModTime; }

std::uint32_t DistFile::Mode() const { return isDir ? (plat::http::ModeDir | 0777) : 0777; }

// The last slash stays in the result: "/css/app.css" gives "/app.css".
std::string DistFile::Name() const { return name.substr(name.rfind('/')); }

// The interface has no error channel here: a member without a readable trailer reports 0; a
// member damaged further on reports its trailer's length. Read reports the failure.
std::int64_t DistFile::Size() {
  auto n = length();
  return n ? *n : 0;
}

const void* DistFile::Sys() const { return nullptr; }

}  // namespace distfs
