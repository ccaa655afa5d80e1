// The static-file handler: redirects to canonical paths, index files, directory listings,
// conditional requests and byte ranges.

#include <array>
#include <random>

#include "platform/http/internal.h"
#include "platform/os/os.h"
#include "platform/strings/strings.h"

namespace plat::http {
namespace {

using internal::AbortHandler;

// None means the header was absent or unusable, so the next check decides; True lets the request
// go on and False stops it.
enum class Cond { None, True, False };

constexpr std::size_t kSniffLen = 512;
constexpr std::size_t kCopyChunk = 32 << 10;

//-----------------------------------------------------------------------------
// Helpers

std::string_view Extension(std::string_view name) {
  // Scans backwards and stops at a slash: "x.tar.gz" gives ".gz", while "a.b/c" gives nothing
  // because its dot belongs to the folder.
  for (std::size_t i = name.size(); i-- > 0 && name[i] != '/';)
    if (name[i] == '.') return name.substr(i);
  return {};
}

std::string_view TypeByExtension(std::string_view ext) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const std::string lower = strings::ToLowerASCII(ext);
  for (const Row& row : kTypes)
    if (row.ext == lower) return row.type;
  return {};
}

// A redirect relative to the request, so the handler works below any route.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string newPath) {
  // The query is carried over, otherwise the redirect would lose the request's parameters.
  if (!r.rawQuery.empty()) newPath += "?" + r.rawQuery;
  w.header().Set("Location", newPath);
  w.WriteHeader(301);
}

void WriteOpenError(ResponseWriter& w, const Error& err) {
  // Only a permission error is told apart; every other failure is answered as not found.
  if (err.kind == ErrorKind::Permission) return WriteError(w, "403 Forbidden", 403);
  WriteError(w, "404 page not found", 404);
}

// Reads until buf is full or the data ends; errors only shorten the result.
std::size_t ReadFull(File& f, std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  // Read may return less than was asked for before the end, so one call would not be enough.
  while (n < buf.size()) {
    auto got = f.Read(buf.subspan(n));
    if (!got || *got == 0) break;
    n += *got;
  }
  return n;
}

// Copies exactly n bytes of f to w. Anything less cannot be answered honestly once the
// length is out, so the connection is dropped.
void CopyN(ResponseWriter& w, File& f, std::int64_t n) {
  // Where the writer lends its buffer, the file reads straight into the answer.
  const std::span<char> room = n > 0 ? w.Grow(static_cast<std::size_t>(n)) : std::span<char>();
  // Null when no room was lent. With room, each read may fill everything still missing and Write
  // is not called; without it, the data passes through buf in chunks of up to 32768 bytes.
  auto* into = reinterpret_cast<std::uint8_t*>(room.data());
  std::array<std::uint8_t, kCopyChunk> buf;
  while (n > 0) {
    std::span<std::uint8_t> to = into ? std::span(into, static_cast<std::size_t>(n))
                                      : std::span(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size())));
    auto got = f.Read(to);
    if (!got && !IsEOF(got.error())) throw AbortHandler(fmt::format("http: error reading file: {}", got.error()));
    if (!got || *got == 0) throw AbortHandler("http: file shorter than its size");
    if (into) into += *got;
    else w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *got));
    n -= static_cast<std::int64_t>(*got);
  }
}

//-----------------------------------------------------------------------------
// Conditional requests

bool IsZeroTime(Time t) { return t == Time{} || t == Time::min(); }
// Rounds down also before 1970: half a second before the epoch is -1, not 0.
std::int64_t Unix(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The first entity tag of s ("W/" kept) and what follows it; empty when s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = strings::TrimSpace(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag starts with W, so it fails here even against an identical one; ETagWeakMatch ignores
// the prefix on both sides.
bool ETagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; True when match accepts one of them (or "*").
Cond MatchETagList(std::string_view list, const std::function<bool(std::string_view)>& match) {
  for (;;) {
    list = strings::TrimSpace(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return Cond::True;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return Cond::True;
    list = rest;
  }
  return Cond::False;
}

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::None;
  // The current tag is whatever already stands in the response header, so it must be set before
  // ServeContent runs. With none set, only "*" can match.
  std::string etag = w.header().Get("Etag");
  return MatchETagList(im, [&](std::string_view t) { return ETagStrongMatch(t, etag); });
}

Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string etag = w.header().Get("Etag");
  // Turned round on purpose: a match means the client already holds this version, so the condition
  // fails. Weak comparison is enough to reuse a cached copy.
  return MatchETagList(inm, [&](std::string_view t) { return ETagWeakMatch(t, etag); }) == Cond::True ? Cond::False
                                                                                                        : Cond::True;
}

// True when the resource is not newer than the request's date (second precision).
Cond NotNewerThan(std::string_view date, Time modtime) {
  if (date.empty() || IsZeroTime(modtime)) return Cond::None;
  auto t = internal::ParseHTTPDate(date);
  if (!t) return Cond::None;
  // HTTP dates have whole seconds. A file changed at 10.7 s is announced as 10; without rounding
  // down, 10.7 > 10 would make it look newer each time the client sends that date back.
  return std::chrono::floor<std::chrono::seconds>(modtime) <= *t ? Cond::True : Cond::False;
}

Cond CheckIfUnmodifiedSince(const Request& r, Time modtime) {
  return NotNewerThan(r.header.Get("If-Unmodified-Since"), modtime);
}

Cond CheckIfModifiedSince(const Request& r, Time modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  Cond c = NotNewerThan(r.header.Get("If-Modified-Since"), modtime);
  // Not newer than the client's copy means not modified, so True and False swap while None stays.
  return c == Cond::None ? c : c == Cond::True ? Cond::False : Cond::True;
}

Cond CheckIfRange(ResponseWriter& w, const Request& r, Time modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  // Ranges are joined to bytes the client already has, so a weak tag does not qualify; the content
  // must be identical.
  if (auto [etag, rest] = ScanETag(ir); !etag.empty())
    return ETagStrongMatch(etag, w.header().Get("Etag")) ? Cond::True : Cond::False;
  if (modtime == Time::min()) return Cond::False;
  auto t = internal::ParseHTTPDate(ir);
  // Needs the same second, not merely an older one: any other date means the client's partial copy
  // comes from another version.
  return t && Unix(*t) == Unix(modtime) ? Cond::True : Cond::False;
}

void SetLastModified(ResponseWriter& w, Time modtime) {
  if (!IsZeroTime(modtime)) w.header().Set("Last-Modified", internal::FormatHTTPDate(modtime));
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  // A 304 has no body, so the fields describing one are removed. Last-Modified goes as well when
  // an Etag identifies the version.
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Whether the preconditions already answered; otherwise the Range header still to honour.
bool CheckPreconditions(ResponseWriter& w, const Request& r, Time modtime, std::string& rangeHeader) {
  // The order matters: entity tags outrank dates, so If-Unmodified-Since counts only without
  // If-Match, and If-Modified-Since only without If-None-Match.
  Cond c = CheckIfMatch(w, r);
  if (c == Cond::None) c = CheckIfUnmodifiedSince(r, modtime);
  if (c == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::False:
      // Only reads can be answered from the client's copy; for any other method a matching tag is
      // a failed precondition.
      if (r.method == "GET" || r.method == "HEAD")
        WriteNotModified(w);
      else
        w.WriteHeader(412);
      return true;
    case Cond::None:
      if (CheckIfModifiedSince(r, modtime) == Cond::False) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  rangeHeader = r.header.Get("Range");
  // A failed If-Range is no error: the Range is dropped and the whole file is sent.
  if (!rangeHeader.empty() && CheckIfRange(w, r, modtime) == Cond::False) rangeHeader.clear();
  return false;
}

//-----------------------------------------------------------------------------
// Byte ranges

struct ByteRange {
  // Stored as start and length, while the header names the last byte inclusively: start 0 and
  // length 500 of 1000 gives "bytes 0-499/1000".
  std::int64_t start = 0, length = 0;
  std::string ContentRange(std::int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// The ranges a Range header asks for; noOverlap when all of them lie past the end.
struct RangeSet {
  // Empty with noOverlap false means that the whole file is wanted.
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
};

// A decimal with an optional sign; nullopt when malformed or out of range.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, as signed overflow is undefined. With v = 922337203685477580 a
    // following 7 still fits and gives INT64_MAX, while an 8 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

Result<RangeSet> ParseRange(std::string_view s, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return RangeSet{};
  const Error invalid{"invalid range", ErrorKind::Invalid};
  if (!s.starts_with("bytes=")) return std::unexpected(invalid);
  s.remove_prefix(6);
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = strings::TrimSpace(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return std::unexpected(invalid);
      std::string_view start = strings::TrimSpace(ra.substr(0, dash)), end = strings::TrimSpace(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // "-n": the last n bytes
        if (end.empty() || end[0] == '-') return std::unexpected(invalid);
        auto n = ParseInt(end);
        if (!n || *n < 0) return std::unexpected(invalid);
        if (*n == 0 || size == 0) {
          noOverlap = true;  // selects no byte at all
        } else {
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        auto first = ParseInt(start);
        if (!first || *first < 0) return std::unexpected(invalid);
        if (*first >= size) {
          noOverlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = ParseInt(end);
            if (!last || r.start > *last) return std::unexpected(invalid);
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return RangeSet{{}, true};
  return RangeSet{std::move(ranges)};
}

std::string RandomBoundary() {
  // One generator per thread, seeded on first use, so concurrent requests share no state. Thirty
  // bytes give 60 hexadecimal digits.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(gen() & 0xff));
  return out;
}

//-----------------------------------------------------------------------------
// Serving

void ServeContent(ResponseWriter& w, const Request& r, const std::string& name, Time modtime, FileInfo& info,
                  File& content) {
  // Expects content to stand at its start. Set before the preconditions, because a 304 may send
  // this field too and WriteNotModified decides whether it stays.
  SetLastModified(w, modtime);
  std::string rangeHeader;
  if (CheckPreconditions(w, r, modtime, rangeHeader)) return;

  int code = 200;
  std::string ctype;
  // A type set beforehand by the caller wins over the extension and the data.
  if (!internal::HasField(w.header(), "Content-Type")) {
    ctype = std::string(TypeByExtension(Extension(name)));
    if (ctype.empty()) {
      std::array<std::uint8_t, kSniffLen> buf;
      std::size_t n = ReadFull(content, buf);
      ctype = internal::DetectContentType(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
      // Detection has consumed up to 512 bytes; without going back, a whole-file answer would
      // begin after them.
      if (!content.Seek(0, 0)) return WriteError(w, "seeker can't seek", 500);
    }
    w.header().Set("Content-Type", ctype);
  } else {
    ctype = w.header().Get("Content-Type");
  }

  // Only now, so that a 304 never loads the data.
  const std::int64_t size = info.Size();
  if (size < 0) return WriteError(w, "negative content size computed", 500);

  auto parsed = ParseRange(rangeHeader, size);
  if (!parsed) return WriteError(w, parsed.error().text, 416);
  // An empty file is answered whole instead: some clients send a Range with every request.
  if (parsed->noOverlap && size != 0) {
    w.header().Set("Content-Range", fmt::format("bytes */{}", size));
    return WriteError(w, "invalid range: failed to overlap", 416);
  }
  std::vector<ByteRange> ranges = std::move(parsed->ranges);
  // Overlaps count twice: "0-799,200-999" of 1000 bytes adds up to 1600, so the file is sent once
  // with status 200.
  std::int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  if (sum > size) ranges.clear();  // more than the whole file: not worth honouring

  std::int64_t sendSize = size;
  std::vector<std::string> partHeads;  // multipart: the text in front of each range
  std::string boundary, closing;
  // A single range is sent as a plain body with its own Content-Range; several need a multipart
  // body.
  if (ranges.size() == 1) {
    const ByteRange& ra = ranges.front();
    if (auto s = content.Seek(ra.start, 0); !s) return WriteError(w, s.error().text, 416);
    sendSize = ra.length;
    code = 206;
    w.header().Set("Content-Range", ra.ContentRange(size));
  } else if (ranges.size() > 1) {
    boundary = RandomBoundary();
    sendSize = 0;
    // The part heads are built before anything is sent, because Content-Length must cover them and
    // the closing line as well as the data. Each head after the first begins with the line break
    // that ends the previous part.
    for (const auto& ra : ranges) {
      partHeads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                      partHeads.empty() ? "" : "\r\n", boundary, ra.ContentRange(size), ctype));
      sendSize += static_cast<std::int64_t>(partHeads.back().size()) + ra.length;
    }
    closing = fmt::format("\r\n--{}--\r\n", boundary);
    sendSize += static_cast<std::int64_t>(closing.size());
    code = 206;
    // The file's own type now stands in each part head, so the response header can name the
    // multipart container.
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  w.header().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, the encoded body need not have the file's length, so none is
  // announced.
  if (w.header().Get("Content-Encoding").empty()) w.header().Set("Content-Length", std::to_string(sendSize));
  // From here on the status is out and errors can no longer be answered, which is why later
  // failures throw AbortHandler.
  w.WriteHeader(code);
  if (r.method == "HEAD") return;

  // Covers the whole file and the single range; in both cases content already stands at the first
  // byte to send.
  if (partHeads.empty()) return CopyN(w, content, sendSize);
  for (std::size_t i = 0; i < partHeads.size(); ++i) {
    w.Write(partHeads[i]);
    // Ranges may come in any order and may overlap, so each part needs its own seek.
    if (auto s = content.Seek(ranges[i].start, 0); !s)
      throw AbortHandler(fmt::format("http: error seeking file: {}", s.error()));
    CopyN(w, content, ranges[i].length);
  }
  w.Write(closing);
}

void DirList(ResponseWriter& w, File& dir) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write("<pre>\n");
  for (;;) {
    // Entries come in batches of 100, in the order the file system gives them. The end arrives as
    // an error, so any failed result closes the list.
    auto list = dir.Readdir(100);
    if (!list || list->empty()) break;
    for (const auto& info : *list) {
      std::string name = info->Name();
      if (info->IsDir()) name += "/";
      // The href escapes what would end the path ("?", "#") or break the tag.
      w.Write(fmt::format("<a href=\"{}\">{}</a>\n", internal::EscapePath(name), internal::HTMLEscape(name)));
    }
  }
  w.Write("</pre>\n");
}

// Closes the files a request opened, whichever way it ends.
struct Closer {
  // The destructor also runs when CopyN throws, so an aborted answer does not leave files open.
  std::vector<std::shared_ptr<File>> files;
  ~Closer() {
    // The files were only read, and the reply is made: a failed close has no one to tell.
    for (auto& f : files) (void)f->Close();
  }
};

// name is the cleaned path to open, urlPath the one requested with its trailing slash, which
// decides the redirects. A folder is served through its index.html when that can be opened,
// otherwise as a listing.
void ServeFile(ResponseWriter& w, const Request& r, FileSystem& fs, const std::string& name,
               const std::string& urlPath) {
  // Not Redirect: an absolute Location would break the handler below a route prefix.
  if (urlPath.ends_with("/index.html")) return LocalRedirect(w, r, "./");

  Closer closer;
  auto f = fs.Open(name);
  if (!f) return WriteOpenError(w, f.error());
  closer.files.push_back(*f);
  auto d = (*f)->Stat();
  if (!d) return WriteOpenError(w, d.error());

  // A folder's address must end in a slash and a file's must not, since the browser resolves
  // relative links against the last slash. "/docs" therefore goes to "docs/".
  if ((*d)->IsDir()) {
    if (!urlPath.ends_with('/')) return LocalRedirect(w, r, internal::BasePath(urlPath) + "/");
  } else if (urlPath.ends_with('/')) {
    std::string base = internal::BasePath(urlPath);
    if (base == "/" || base == ".") base.clear();
    return LocalRedirect(w, r, "../" + base);
  }

  std::shared_ptr<File> file = *f;
  std::shared_ptr<FileInfo> info = *d;
  if (info->IsDir()) {
    // The index replaces the folder only if both Open and Stat succeed; failing that, the folder
    // is listed. Both files stay in closer until the request ends.
    if (auto index = fs.Open(name + "/index.html")) {
      closer.files.push_back(*index);
      if (auto indexInfo = (*index)->Stat()) {
        file = *index;
        info = *indexInfo;
      }
    }
  }

  if (info->IsDir()) {
    // A listing checks only If-Modified-Since, against the folder's own time; entity tags and
    // ranges are not considered.
    if (CheckIfModifiedSince(r, info->ModTime()) == Cond::False) return WriteNotModified(w);
    SetLastModified(w, info->ModTime());
    return DirList(w, *file);
  }
  // Uses the name of the opened file, so a folder request answered by index.html gets its type
  // from ".html".
  ServeContent(w, r, info->Name(), info->ModTime(), *info, *file);
}

}  // namespace

Handler FileServer(std::shared_ptr<FileSystem> fs) {
  // The handler shares ownership of fs, so the tree lives as long as any copy of the handler.
  return [fs = std::move(fs)](ResponseWriter& w, const Request& r) {
    std::string upath = r.path.starts_with('/') ? r.path : "/" + r.path;
    // upath is passed uncleaned as well, because ServeFile judges the slash at its end.
    ServeFile(w, r, *fs, os::CleanPath(upath), upath);
  };
}

}  // namespace plat::http
