// The built-in file tree: the front end's files and libraries held in the program as gzip
// members, read-only, served to the static-file handler. Its tables are filled once at start-up.
//
//   distfs::initFileTables();                          // phase 1, before anything opens a path
//   mux.Handle("/", plat::http::FileServer(std::make_shared<distfs::DistFS>()));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/http/http.h"

namespace distfs {

// Fills fileTable and dirTable from the data compiled into the program. Call once, before
// the first Open; the tables do not change afterwards.
void initFileTables();

// The file tree. Every DistFS shares the two tables.
class DistFS : public plat::http::FileSystem {
 public:
  // Opens a file or directory of the tree, each "//" read as "/". Returns a new DistFile, or
  // "File not found" (after the log line "-->Not found >>%s<<") for any other path.
  plat::Result<std::shared_ptr<plat::http::File>> Open(const std::string& path) override;

  std::string Dummy;  // nothing reads it
};

// End of public API.  Internals follow.

// A file's data: its length, read from the gzip member's trailer, and a function that
// decompresses the member afresh into a buffer of exactly that length on every call.
struct fileAccessor {
  std::int64_t size = 0;  // -1 when the member has no readable trailer (inflate then fails)
  std::function<plat::Status(std::span<std::uint8_t> out)> inflate;
};

extern std::unordered_map<std::string, fileAccessor> fileTable;             // path -> accessor
extern std::unordered_map<std::string, std::vector<std::string>> dirTable;  // path -> entries

// The length of a gzip member's file, from its trailer, or the failure its header shows.
plat::Result<std::size_t> gunzipSize(std::span<const std::uint8_t> member);
// Decompresses one gzip member into out, which must hold its length exactly. Fails with
// "Decompression failed: " and what was wrong (damaged data, a CRC-32 or length that does
// not match, a member cut short).
plat::Status gunzipInto(std::span<const std::uint8_t> member, std::span<std::uint8_t> out);
// Decompresses one gzip member into a new buffer; fails as gunzipInto.
plat::Result<std::vector<std::uint8_t>> gunzipMember(
    std::span<const std::uint8_t> member);

// An opened file or directory; it is its own file information. Data loads on first need.
class DistFile : public plat::http::File,
                 public plat::http::FileInfo,
                 public std::enable_shared_from_this<DistFile> {
 public:
  DistFile(std::string name, bool isDir) : name(std::move(name)), isDir(isDir) {}

  plat::Status Close() override;
  plat::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  plat::Result<std::vector<std::shared_ptr<plat::http::FileInfo>>> Readdir(int count) override;
  plat::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  plat::Result<std::shared_ptr<plat::http::FileInfo>> Stat() override;

  bool IsDir() const override;
  plat::http::Time ModTime() const override;
  std::uint32_t Mode() const override;
  std::string Name() const override;
  std::int64_t Size() override;
  const void* Sys() const override;

 private:
  // The decompressed data (empty for a directory), loaded by the first call that needs it.
  plat::Result<const std::vector<std::uint8_t>*> getData();
  // The length of the data, known without loading it but for a damaged member.
  plat::Result<std::int64_t> length();

  std::string name;
  bool isDir;
  std::int64_t pos = 0;
  std::vector<std::uint8_t> data;
  bool loaded = false;
};

}  // namespace distfs
