// HTTP for the system: a server (one thread per connection, keep-alive), a route table with
// subtree routes, a GET client with a time-out, and the static-file handler over a file-tree
// interface. Beast stays behind this header.
//
//   plat::http::ServeMux mux;
//   mux.Handle("/api/", restHandler);
//   mux.Handle("/", plat::http::FileServer(plat::http::Dir("./app")));
//   auto err = plat::http::ListenAndServe(":3262", mux);   // returns only on failure
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace plat::http {

namespace internal {
class RefusalLog;
}

// Header fields; names compare without regard to case, order of addition is kept.
class Header {
 public:
  std::string Get(std::string_view name) const;  // "" when absent
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string target;    // the request-target as received ("/api/ksevm/evms/QVR88B_EVM_%231")
  std::string path;      // the target's path, percent-decoded ("+" stays "+")
  std::string rawPath;   // the target's path as received, still encoded
  std::string rawQuery;  // after "?", as received
  Header header;
  std::string body;
};

// Where a handler writes its answer. The status goes out before the first body byte:
// WriteHeader sets it once (later calls are ignored); Write without a status sends 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view bytes) = 0;
  virtual bool HeaderWritten() const = 0;  // whether the status has been fixed
  // Appends n bytes to the body, as Write would, and returns them for the caller to fill in
  // place; empty when this writer keeps no such buffer (the caller then uses Write).
  virtual std::span<char> Grow(std::size_t) { return {}; }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Writes a whole answer with a plain-text body (the body gets a line end; "404 page not found\n").
void WriteError(ResponseWriter& w, std::string_view text, int status);
// Answers a redirect to url with the given status (301, 302...).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);
// The standard reason phrase of a status ("Not Found").
std::string_view StatusText(int status);

// Route table. A pattern ending in "/" names a subtree; the longest matching pattern wins.
// A request path that is not clean (holding "//", "." or ".." elements) is answered with a
// 301 to the cleaned path; a subtree pattern requested without its trailing "/" is
// redirected (301) to it. Unmatched paths answer 404 "404 page not found". Before any of
// this, requests from other web sites are refused with 403: a Host that is a name other than
// localhost, and under "/api/" an Origin other than the server itself or a Sec-Fetch-Site of
// "cross-site" or "same-site". Refusals are logged, at most 20 lines a second.
class ServeMux {
 public:
  ServeMux();
  void Handle(std::string pattern, Handler handler);
  // Operations that any page could trigger with a plain navigation: the path (and anything
  // below it) is answered only for a Host of localhost, 127.0.0.0/8 or [::1], or none; other
  // hosts, which a browser does not guard as local, get 403.
  void LoopbackOnly(std::string path);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<std::string> loopbackOnly_;
  std::shared_ptr<internal::RefusalLog> refusals_;  // the refusal lines of this table's current second
};

// Serves mux on addr (":3262" = every interface, that port), one thread per connection.
// Returns only when listening or accepting fails, with that failure.
plat::Error ListenAndServe(const std::string& addr, const ServeMux& mux);

// A client answer.
struct Response {
  int status = 0;
  std::string statusText;  // "200 OK": the code, a blank and the reason phrase
  Header header;
  std::string body;
};

// Sends a GET to url ("http://127.0.0.1:3262/api/nw/check") and reads the answer.
// Returns the answer, or an Error (connection refused, time-out, malformed answer).
plat::Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout);

//-----------------------------------------------------------------------------
// File trees for the static-file handler.

using Time = std::chrono::system_clock::time_point;
inline constexpr std::uint32_t ModeDir = 1u << 31;  // the directory flag of Mode

class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual bool IsDir() const = 0;
  virtual Time ModTime() const = 0;
  virtual std::uint32_t Mode() const = 0;  // permission bits, ModeDir for a directory
  virtual std::string Name() const = 0;
  virtual std::int64_t Size() = 0;  // may load the file's data
  virtual const void* Sys() const = 0;
};

class File {
 public:
  virtual ~File() = default;
  virtual Status Close() = 0;
  // Reads into buf. Returns the count; at the end of the data, 0 with EOFError().
  virtual plat::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Up to count entries (all when count <= 0); an empty list with EOFError() at the end.
  virtual plat::Result<std::vector<std::shared_ptr<FileInfo>>> Readdir(int count) = 0;
  // whence 0 from the start, 1 from the current position, 2 from the end.
  virtual plat::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  virtual plat::Result<std::shared_ptr<FileInfo>> Stat() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens a clean, absolute, "/"-separated path of the tree. Returns the file, or an Error
  // whose kind FileServer answers by: Permission 403, any other 404.
  virtual plat::Result<std::shared_ptr<File>> Open(const std::string& name) = 0;
};

// A folder on disk as a file tree; nothing outside it can be opened.
std::shared_ptr<FileSystem> Dir(std::string root);

// The static-file handler: serves the request's whole cleaned path from fs. Paths ending in
// "/index.html" redirect to "./"; directories without a trailing "/" and files with one are
// redirected; a directory serves its "index.html" or else an HTML listing (Readdir by 100, in
// the order given); If-Modified-Since answers 304; Last-Modified is sent; the content type
// comes from the extension or, failing that, from the first bytes; Range requests are
// served; HEAD sends no body. A failed open answers 404, a refused one 403.
Handler FileServer(std::shared_ptr<FileSystem> fs);

// End of public API.  For tests: what a request may hold and how long it may take (the
// defaults are the server's); ListenAndServe that calls ready with the bound port once it
// listens (":0" takes a free one); and one connection served on a connected socket fd, which
// it closes at the end.
struct ServerLimits {
  std::uint32_t headerBytes = 1u << 20;  // request line and fields, and the trailers apart
  std::size_t fieldBytes = 64u << 10;    // one field's name or value
  std::size_t chunkLineBytes = 4u << 10; // a chunk-size line with its extensions
  std::uint64_t bodyBytes = 16u << 20;   // one decoded body
  std::uint64_t bodyBudget = 256u << 20; // the bodies of every connection being read at once
  std::chrono::milliseconds headerTime{10'000};  // from a header's first byte to its end
  std::chrono::milliseconds bodyGap{10'000};     // the longest pause inside a body
  std::chrono::milliseconds idle{60'000};        // a connection between requests
  std::chrono::milliseconds write{60'000};       // an answer's write that makes no progress
  std::uint64_t writeRate = 256u << 10;  // bytes a second an answer must average past that time
  // A body slower than bodyRate bytes a second on average, bodyGrace after its start, is cut off.
  std::chrono::milliseconds bodyGrace{10'000};
  std::uint64_t bodyRate = 256u << 10;
  std::uint64_t smallBody = 64u << 10;  // bodies up to this size take nothing of bodyBudget
};
plat::Error ListenAndServeNotify(const std::string& addr, const ServeMux& mux,
                                 const std::function<void(int port)>& ready, const ServerLimits& limits = {});
void ServeConnectionForTest(int fd, const ServeMux& mux, const ServerLimits& limits = {});

}  // namespace plat::http
