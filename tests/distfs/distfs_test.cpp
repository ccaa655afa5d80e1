/*
 * Checks a read-only file system served from two in-memory tables, one of compressed files and one
 * of directory listings, against the source tree they were built from. The tables are filled once
 * for the suite and shared by its tests, so a test that replaces an entry puts the saved one back
 * at its end. Files are opened through DistFS and then read, sought or listed, while a log
 * observer collects the lines about paths that were not found. The last tests feed whole and
 * damaged gzip members to the decompressor, directly and through an opened file.
 */
#include "distfs/distfs.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/log/log.h"

namespace {

using plat::http::File;
using plat::http::FileInfo;

// The one modification time expected of files and directories alike.
constexpr std::int64_t kModSeconds = 27126000;  // 1970-11-10 23:00:00 UTC

class DistFSTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; the other members rely on both tables being
  // filled.
  static void SetUpTestSuite() { distfs::initFileTables(); }

  // The observer captures this fixture, so TearDown has to remove it before the object goes away.
  void SetUp() override {
    plat::log::SetObserverForTest([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  void TearDown() override { plat::log::SetObserverForTest({}); }

  // Reports a failed open without stopping the test and returns null, so callers assert on the
  // pointer before using it. The DistFS object is a temporary: the returned file works on after it
  // is gone.
  std::shared_ptr<File> open(const std::string& path) {
    auto f = distfs::DistFS{}.Open(path);
    EXPECT_TRUE(f.has_value()) << path;
    return f ? *f : nullptr;
  }

  // The not-found paths logged since the last call.
  std::vector<std::string> notFound() {
    // Held while scanning and clearing, because the observer appends under the same lock.
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      auto at = l.find("-->Not found >>");
      // The marker is 15 characters long, so the path starts at at + 15 and ends before the
      // closing "<<". For "-->Not found >>/x<<" the length is 17 - 0 - 15 = 2, giving "/x".
      // Searching for "<<" from the right keeps a path that itself contains those characters
      // whole.
      if (at != std::string::npos) out.push_back(l.substr(at + 15, l.rfind("<<") - at - 15));
    }
    // Drops the other captured lines as well, so the next call sees only what was logged after
    // this one.
    lines.clear();
    return out;
  }

  // Guards lines, which the observer fills while a test reads it.
  std::mutex mu;
  std::vector<std::string> lines;
};

// Reads from the current position to the end in pieces of chunk bytes and joins them. An error
// other than end of file fails the test and returns what was read so far. The chunk must not be 0:
// Read answers an empty buffer with end of file, and the result would be empty.
std::string readAll(File& f, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    auto n = f.Read(buf);
    if (!n) {
      EXPECT_TRUE(plat::IsEOF(n.error())) << n.error().text;
      return out;
    }
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Reads the original from the app directory below KSC_SOURCE_DIR, or below the current directory
// when that is unset. The path has to start with a slash, since none is added. A missing file
// fails the test and yields an empty string.
std::string sourceFile(const std::string& path) {
  const char* root = std::getenv("KSC_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/app" + path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

//-----------------------------------------------------------------------------

TEST_F(DistFSTest, Open) {
  // Name() is the last path element with its slash, so "/scripts/app.js" gives "/app.js". Doubled
  // slashes are merged in one pass: "//index.html" is found, but "///" becomes "//" and is not. A
  // trailing slash and a difference in case also miss. For a miss, name is the path after that
  // merging, as the log shows it.
  struct Case {
    std::string path;
    bool found;
    bool isDir;
    std::string name;  // Name() when found, else the logged path
  };
  const Case cases[] = {
      {"//index.html", true, false, "/index.html"},  // the static-file handler's root index
      {"/index.html", true, false, "/index.html"},
      {"/scripts//app.js", true, false, "/app.js"},
      {"/scripts/app.js", true, false, "/app.js"},
      {"/scripts", true, true, "/scripts"},
      {"/", true, true, "/"},
      {"/bower_components/angular-mocks", true, true, "/angular-mocks"},
      {"/scripts/", false, false, "/scripts/"},
      {"///", false, false, "//"},
      {"/favicon.ico", false, false, "/favicon.ico"},
      {"/Index.html", false, false, "/Index.html"},
      {"/bower_components/jquery-ui/themes/smoothness/jquery-ui.css", false, false,
       "/bower_components/jquery-ui/themes/smoothness/jquery-ui.css"},
      {"/bower_components/angular-ui/build/angular-ui.min.js", false, false,
       "/bower_components/angular-ui/build/angular-ui.min.js"},
      {"/bower_components/bootstrap/dist/fonts/glyphicons-halflings-regular.eot", false, false,
       "/bower_components/bootstrap/dist/fonts/glyphicons-halflings-regular.eot"},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = distfs::DistFS{}.Open(c.path);
    ASSERT_EQ(f.has_value(), c.found);
    if (!c.found) {
      EXPECT_EQ(f.error().text, "File not found");
      // Exactly one line per failed open; the call also empties the log for the next row.
      EXPECT_EQ(notFound(), std::vector<std::string>{c.name});
      continue;
    }
    auto info = (*f)->Stat();
    ASSERT_TRUE(info.has_value());
    // The cast goes sideways from File to FileInfo, which works only while one object implements
    // both interfaces.
    EXPECT_EQ(info->get(), dynamic_cast<FileInfo*>(f->get()));  // an opened file is its own info
    EXPECT_EQ((*info)->IsDir(), c.isDir);
    EXPECT_EQ((*info)->Name(), c.name);
    EXPECT_TRUE(notFound().empty());
  }
}

// The path comes from the caller: its log line holds 64 KiB of it at most.
TEST_F(DistFSTest, NotFoundLineIsCut) {
  // The path is 1 + 99999 = 100000 bytes, so cutting at 65536 leaves 100000 - 65536 = 34464 for
  // the note at the end.
  const std::string path = "/" + std::string(99999, 'x');
  EXPECT_FALSE(distfs::DistFS{}.Open(path).has_value());
  EXPECT_EQ(notFound(), std::vector<std::string>{path.substr(0, 65536) + "... (34464 more bytes)"});
}

TEST_F(DistFSTest, FileInformation) {
  auto dir = open("/views");
  auto file = open("/views/main.html");
  ASSERT_TRUE(dir && file);
  auto di = *dir->Stat();
  auto fi = *file->Stat();

  // Directories report size 0 and carry the directory bit on top of the same permission bits that
  // files have.
  EXPECT_EQ(di->Size(), 0);
  EXPECT_EQ(di->Mode(), plat::http::ModeDir | 0777);
  EXPECT_EQ(fi->Mode(), 0777u);
  EXPECT_EQ(fi->Size(), static_cast<std::int64_t>(sourceFile("/views/main.html").size()));
  for (const auto& i : {di, fi}) {
    EXPECT_EQ(i->ModTime().time_since_epoch(), std::chrono::seconds(kModSeconds));
    EXPECT_EQ(i->Sys(), nullptr);
  }
  EXPECT_TRUE(dir->Close().has_value());
  EXPECT_TRUE(file->Close().has_value());

  // Both handles are already closed here, yet each still answers with the error for the wrong kind
  // of object.
  std::vector<std::uint8_t> buf(16);
  auto r = dir->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Read from data");
  auto l = file->Readdir(100);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().text, "Not a directory");
}

TEST_F(DistFSTest, Readdir) {
  // A count of 0 or less returns all that is left in one call; a positive count is the most names
  // one call gives. Entries without data are logged and passed over without using up the count.
  // Listing "/" by 2 skips three names, takes "/bower_components", skips "/favicon.ico" and takes
  // "/index.html". Over all calls, 5 names returned and 6 passed over make up the 11 in the table.
  struct Case {
    std::string dir;
    int count;
    std::vector<std::vector<std::string>> calls;  // names per call; an EOF call follows
    std::size_t notFound;                          // entries without data passed over
  };
  const Case cases[] = {
      {"/scripts", 100, {{"/app.js", "/controllers", "/ui-bootstrap-tpls-0.10.0.js"}}, 0},
      {"/styles", 4,
       {{"/flaticon.css", "/flaticon.eot", "/flaticon.svg", "/flaticon.ttf"}, {"/flaticon.woff", "/main.css"}},
       0},
      {"/bower_components/angular", 100, {{"/angular.js"}}, 7},
      {"/", 0, {{"/bower_components", "/index.html", "/scripts", "/styles", "/views"}}, 6},
      {"/", -1, {{"/bower_components", "/index.html", "/scripts", "/styles", "/views"}}, 6},
      {"/", 2, {{"/bower_components", "/index.html"}, {"/scripts", "/styles"}, {"/views"}}, 6},
      {"/bower_components/bootstrap/dist/fonts", 100,
       {{"/glyphicons-halflings-regular.svg", "/glyphicons-halflings-regular.ttf",
         "/glyphicons-halflings-regular.woff"}},
       1},
      {"/bower_components/jquery-ui/themes/smoothness", 100, {{"/images"}}, 3},
      {"/bower_components/angular-mocks", 100, {}, 5},  // a folder of files without data
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " by " + std::to_string(c.count));
    auto dir = open(c.dir);
    ASSERT_TRUE(dir);
    for (const auto& want : c.calls) {
      auto got = dir->Readdir(c.count);
      ASSERT_TRUE(got.has_value()) << got.error().text;
      std::vector<std::string> names;
      for (const auto& i : *got) names.push_back(i->Name());
      EXPECT_EQ(names, want);
    }
    // End of listing is an error even for counts of 0 and -1. A folder in which no entry has data
    // gives it on the first call, not an empty list.
    for (int i = 0; i < 2; ++i) {  // the end stays the end
      auto end = dir->Readdir(c.count);
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(plat::IsEOF(end.error()));
    }
    // Counted over all calls together, so it also shows that asking again at the end logs no entry
    // a second time.
    EXPECT_EQ(notFound().size(), c.notFound);
  }
}

TEST_F(DistFSTest, ReadAndSeek) {
  const std::string want = sourceFile("/scripts/app.js");
  const auto len = static_cast<std::int64_t>(want.size());
  auto f = open("/scripts/app.js");
  ASSERT_TRUE(f);

  // The buffer is 100 bytes longer than the file, so the first read comes back short and only the
  // second reports end of file.
  std::vector<std::uint8_t> big(want.size() + 100), none;
  auto n = f->Read(big);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(*n)), want);
  EXPECT_TRUE(plat::IsEOF(f->Read(big).error()));

  // Steps run in order on the one file; a failed step leaves the position as it was.
  struct Step {
    std::int64_t offset;
    int whence;
    std::int64_t pos;   // the position afterwards
    std::string error;  // "" when the seek succeeds
  };
  // Whence 0 counts from the start, 1 from the current position and 2 from the end. Positions 0 to
  // len are allowed, len included; anything outside fails with the same text on either side. From
  // 10, moving by 5 gives 15, and moving by -15 from there gives 0.
  const Step steps[] = {
      {0, 0, 0, ""},
      {-1, 1, 0, "Seek() beyond file size"},
      {0, 2, len, ""},
      {len + 1, 0, len, "Seek() beyond file size"},
      {1, 1, len, "Seek() beyond file size"},
      {-1, 0, len, "Seek() beyond file size"},
      {10, 0, 10, ""},
      {5, 1, 15, ""},
      {-15, 1, 0, ""},
      {-3, 2, len - 3, ""},
      {0, 3, len - 3, "Unknown Seek() position: 3"},
      {0, -1, len - 3, "Unknown Seek() position: -1"},
      {len, 0, len, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.offset) + " from " + std::to_string(s.whence));
    auto got = f->Seek(s.offset, s.whence);
    if (s.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, s.pos);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, s.error);
    }
    // Moving by 0 from the current position reports it without changing it, which is how a failed
    // step is shown to have had no effect.
    EXPECT_EQ(*f->Seek(0, 1), s.pos);
  }
  EXPECT_TRUE(plat::IsEOF(f->Read(big).error()));  // at the length: end of file

  // Three bytes remain, so the end of file below comes from the empty buffer and not from the
  // position.
  ASSERT_TRUE(f->Seek(len - 3, 0).has_value());
  EXPECT_TRUE(plat::IsEOF(f->Read(none).error()));  // an empty buffer reads nothing
  std::vector<std::uint8_t> two(2);
  EXPECT_EQ(*f->Read(two), 2u);
  // The two bytes are the first of the last three, so the empty read before them did not move the
  // position.
  EXPECT_EQ(std::string(two.begin(), two.end()), want.substr(want.size() - 3, 2));
}

// Opening and listing decompress nothing; each open decompresses once, on first need.
TEST_F(DistFSTest, OpensAreIndependent) {
  const std::string path = "/styles/main.css";
  // A copy, needed both to do the real work inside the counting function and to restore the shared
  // table afterwards.
  auto saved = distfs::fileTable.at(path);
  int calls = 0;
  // Counts the decompressions and passes each one on to the saved function.
  distfs::fileTable[path].inflate = [&](std::span<std::uint8_t> out) {
    ++calls;
    return saved.inflate(out);
  };

  auto a = open(path);
  auto b = open(path);
  ASSERT_TRUE(a && b);
  auto dir = open("/styles");
  ASSERT_TRUE(dir->Readdir(0).has_value());
  // Two opens and a full listing of the folder have happened by now, all without touching the
  // compressed data.
  EXPECT_EQ(calls, 0);

  std::vector<std::uint8_t> buf(10);
  // Ten bytes are fewer than the file holds, so the file has to keep the decompressed text for
  // later reads; the count staying at 1 after Size shows that asking for the length adds no work.
  ASSERT_TRUE(a->Read(buf).has_value());
  EXPECT_EQ((*a->Stat())->Size(), static_cast<std::int64_t>(sourceFile(path).size()));
  EXPECT_EQ(calls, 1);
  // The second file starts at its own beginning although the first has moved to 10, and it
  // decompresses for itself.
  EXPECT_EQ(readAll(*b, 7), sourceFile(path));  // reading one moved only that one
  EXPECT_EQ(calls, 2);
  // Continues at byte 10 from the text already held, so the count stays at 2.
  EXPECT_EQ(readAll(*a, 64), sourceFile(path).substr(10));
  EXPECT_EQ(calls, 2);

  distfs::fileTable[path] = saved;
}

// Every file comes back byte for byte as the build found it under app/.
TEST_F(DistFSTest, EveryFileEqualsItsSource) {
  // A fixed total: adding a file to the app or removing one means changing this number, and likely
  // the two totals in DirectoryTable.
  EXPECT_EQ(distfs::fileTable.size(), 28u);
  for (const auto& [path, accessor] : distfs::fileTable) {
    SCOPED_TRACE(path);
    const std::string want = sourceFile(path);
    ASSERT_EQ(accessor.size, static_cast<std::int64_t>(want.size()));
    // Inflating takes a buffer of exactly the stated size, so that size is compared with the
    // source first.
    std::string bytes(want.size(), '\0');
    auto st = accessor.inflate(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(st.has_value()) << st.error().text;
    EXPECT_EQ(bytes, want);
    auto f = open(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(readAll(*f, 4096), want);
    // A path is either a file or a directory, not both.
    EXPECT_FALSE(distfs::dirTable.contains(path));
  }
}

TEST_F(DistFSTest, DirectoryTable) {
  EXPECT_EQ(distfs::dirTable.size(), 214u);
  // The root list also names files without data, such as "/favicon.ico", which Open does not find;
  // Readdir passes over them.
  EXPECT_EQ(distfs::dirTable.at("/"),
            (std::vector<std::string>{"/.buildignore", "/.htaccess", "/404.html", "/bower_components",
                                      "/favicon.ico", "/index.html", "/MANIFEST", "/robots.txt", "/scripts",
                                      "/styles", "/views"}));
  std::size_t entries = 0;
  for (const auto& [dir, list] : distfs::dirTable) {
    SCOPED_TRACE(dir);
    entries += list.size();
    if (dir == "/") continue;
    // Takes what stands before the last slash, but at least one character. For "/views" the slash
    // is at 0, and the minimum of 1 gives "/"; for "/bower_components/angular" it is at 17, giving
    // "/bower_components". A parent missing from the table makes at() throw.
    const auto& parent = distfs::dirTable.at(dir.substr(0, std::max<std::size_t>(dir.rfind('/'), 1)));
    EXPECT_NE(std::find(parent.begin(), parent.end(), dir), parent.end());
  }
  EXPECT_EQ(entries, 1701u);
}

//-----------------------------------------------------------------------------

std::vector<std::uint8_t> gzip(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of its
  // own.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is large enough for any outcome, so one deflate call with Z_FINISH completes the
  // stream; the vector is cut to the real length afterwards.
  std::vector<std::uint8_t> out(deflateBound(&zs, text.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(GunzipMember, Members) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 10007) + ",";
  const auto good = gzip(text);
  auto badCrc = good;
  // The member ends with 8 bytes, a 4-byte CRC-32 and then the 4-byte length, so size - 6 falls
  // inside the checksum.
  badCrc[badCrc.size() - 6] ^= 0xff;
  auto badHeader = good;
  // The first byte of a gzip member is 0x1f; one bit off and it is no longer recognised.
  badHeader[0] = 0x1e;
  const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));

  struct Case {
    std::string name;
    std::vector<std::uint8_t> member;
    std::string error;  // "" when the text comes back
  };
  auto badMethod = good;
  // Byte 2 holds the compression method, and 8 (deflate) is the one gzip defines.
  badMethod[2] = 7;
  auto badFlags = good;
  badFlags[3] |= 0x20;
  auto badLength = good;
  badLength[badLength.size() - 4] ^= 0x01;  // ISIZE one off: the trailer sizes the output
  auto badData = good;
  // Byte 10 is the first after the header. The low three bits of 0xff are a set final-block bit
  // and block type 3, which deflate reserves.
  badData[10] = 0xff;  // the first deflate block: a reserved block type
  const std::vector<std::uint8_t> headerOnly(good.begin(), good.begin() + 10);
  auto named = gzip(text);  // with a file name and a header CRC, as RFC 1952 allows
  // Flag 0x08 announces a file name and 0x02 a header CRC. They are set before the header is
  // copied below because the CRC covers the flag byte.
  named[3] = 0x08 | 0x02;
  {
    std::vector<std::uint8_t> head(named.begin(), named.begin() + 10);
    for (char c : std::string("a.txt")) head.push_back(static_cast<std::uint8_t>(c));
    head.push_back(0);
    // Taken over 10 header bytes, 5 of name and its closing zero, 16 in all. Only the low 16 bits
    // are stored, low byte first.
    const auto crc = crc32(0, head.data(), static_cast<uInt>(head.size()));
    head.push_back(crc & 0xff);
    head.push_back((crc >> 8) & 0xff);
    named.erase(named.begin(), named.begin() + 10);
    named.insert(named.begin(), head.begin(), head.end());
  }
  auto namedBadCrc = named;
  // Byte 16 is the low byte of that header CRC, directly after the 16 bytes it covers.
  namedBadCrc[16] ^= 0xff;

  const Case cases[] = {
      {"whole", good, ""},
      {"empty file", gzip(""), ""},
      {"file name and header CRC", named, ""},
      {"not gzip", badHeader, "Decompression failed: incorrect header check"},
      {"not deflate", badMethod, "Decompression failed: unknown compression method"},
      {"reserved flag", badFlags, "Decompression failed: unknown header flags set"},
      {"header CRC", namedBadCrc, "Decompression failed: header crc mismatch"},
      {"no bytes", {}, "Decompression failed: unexpected EOF"},
      {"header only", headerOnly, "Decompression failed: unexpected EOF"},
      {"cut short", cut, "Decompression failed: incorrect length check"},  // its last bytes are no trailer
      {"damaged data", badData, "Decompression failed: invalid compressed data"},
      {"wrong length", badLength, "Decompression failed: incorrect length check"},
      {"wrong checksum", badCrc, "Decompression failed: incorrect data check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = distfs::gunzipMember(c.member);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      // The empty member has to succeed with no bytes, so its row is told apart by name.
      EXPECT_EQ(std::string(got->begin(), got->end()), c.name == "empty file" ? "" : text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

// A whole read decompresses straight into the caller's buffer; a damaged member fails every
// read with the decompressor's text, while its length still comes from the trailer.
TEST_F(DistFSTest, WholeReadsAndDamagedMembers) {
  const std::string path = "/styles/main.css";
  const auto saved = distfs::fileTable.at(path);
  const std::string want = sourceFile(path);
  // Collects the address each decompression writes to, which shows both how often it ran and where
  // the bytes went.
  std::vector<const std::uint8_t*> into;
  distfs::fileTable[path].inflate = [&](std::span<std::uint8_t> out) {
    into.push_back(out.data());
    return saved.inflate(out);
  };
  auto f = open(path);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f->Stat())->Size(), static_cast<std::int64_t>(want.size()));
  EXPECT_TRUE(into.empty());  // the length needs no decompression
  std::vector<std::uint8_t> buf(want.size() + 100);
  ASSERT_EQ(f->Read(buf).value_or(0), want.size());
  // One entry equal to the start of buf: a single decompression with no buffer in between,
  // although buf is 100 bytes larger than needed.
  ASSERT_EQ(into, std::vector<const std::uint8_t*>{buf.data()});
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  EXPECT_TRUE(plat::IsEOF(f->Read(buf).error()));
  // The read at the end of the file did not decompress again.
  EXPECT_EQ(into.size(), 1u);
  ASSERT_TRUE(f->Seek(5, 0).has_value());
  // The offset of 5 has to hold for the first read after the seek and for those that follow.
  EXPECT_EQ(readAll(*f, 4096), want.substr(5));

  std::string text(50000, 'x');
  auto member = gzip(text);
  member[member.size() - 6] ^= 0xff;  // the CRC-32
  // The function keeps its own copy of the member, so the table entry does not depend on the local
  // variable.
  distfs::fileTable[path] = {static_cast<std::int64_t>(text.size()), [member](std::span<std::uint8_t> out) {
                               return distfs::gunzipInto(member, out);
                             }};
  // A read of 100 bytes covers only part of the file, one of 50000 all of it. Both have to fail on
  // the checksum and hand back no byte count, even though the damage shows only in the trailer.
  // Each size opens the file anew, so neither depends on an earlier failure.
  for (std::size_t chunk : {std::size_t{100}, text.size()}) {
    SCOPED_TRACE(chunk);
    auto g = open(path);
    ASSERT_TRUE(g);
    EXPECT_EQ((*g->Stat())->Size(), static_cast<std::int64_t>(text.size()));
    std::vector<std::uint8_t> b(chunk);
    auto got = g->Read(b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "Decompression failed: incorrect data check");
  }
  distfs::fileTable[path] = saved;
}

}  // namespace
