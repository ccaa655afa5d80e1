// Helpers shared by the pieces of platform/http (not for other modules): URL path escaping,
// HTTP dates, content sniffing and the server's answer rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace plat::http::internal {

// Percent-decodes a URL path; "+" stays "+". nullopt on a bad escape ("%zz", "%4").
std::optional<std::string> UnescapePath(std::string_view s);

// Percent-encodes a path for a URL: everything but letters, digits, "-_.~" and "$&+,/:;=@".
// A first segment holding ":" gets "./" in front, so it cannot read as a scheme.
std::string EscapePath(std::string_view path);

// HTML-escapes & < > " ' (as &amp; &lt; &gt; &#34; &#39;).
std::string HTMLEscape(std::string_view s);

// The last element of a "/"-separated path ("/a/b/" gives "b", "" gives ".", "///" gives "/").
std::string BasePath(std::string_view path);

// "Tue, 10 Nov 1970 23:00:00 GMT" (always GMT, second precision).
std::string FormatHTTPDate(Time t);
// Reads an HTTP date in the preferred form, the old RFC 850 form or the asctime form.
std::optional<Time> ParseHTTPDate(std::string_view s);

// The content type of data from its first 512 bytes: HTML and XML markers, common image,
// font, audio and archive signatures, else "text/plain; charset=utf-8" for text and
// "application/octet-stream" for binary data.
std::string DetectContentType(std::string_view data);

// Whether the header holds the field at all (even with an empty value).
bool HasField(const Header& h, std::string_view name);

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowed(int status);

// What a name must not hold to be opened below a folder on disk: a NUL on every platform
// (it would cut the path short in the system call); on Windows also "\\" (a separator there
// as "/" is, so ".." in it would climb out unseen by the clean-up) and ":" (a drive letter,
// which leaves the folder, or a stream of a file).
enum class NameRule { Posix, Windows };
bool BadDirName(std::string_view name, NameRule rule);

// Whether a Host field names localhost, an IPv4 literal or a bracketed IPv6 literal, each
// with or without a port: names that no other site can point at this machine.
bool HostAllowed(std::string_view host);
// Whether an Origin field is this server as host names it: scheme http, same host, same port.
bool SameOrigin(std::string_view origin, std::string_view host);
// Whether a Host field names this machine as a browser guards it: localhost, 127.0.0.0/8 or
// [::1], with or without a port.
bool HostLoopback(std::string_view host);
// Why a request is refused before any handler sees it (the 403 answer's text), or nullopt:
// a Host that HostAllowed refuses, or for a loopbackOnly request one that HostLoopback
// refuses; under "/api/" an Origin that is not SameOrigin ("null" included) or a
// Sec-Fetch-Site of "cross-site" or "same-site".
std::optional<std::string_view> Refusal(const Request& r, bool loopbackOnly = false);
// The refusal lines of one route table: at most kRefusalLines in a second; once that second
// is over, the next request or refusal writes a line saying how many more were refused in it.
// A flood of refused requests must not fill the disk.
inline constexpr int kRefusalLines = 20;
inline constexpr std::size_t kRefusalTextBytes = 256;  // of each caller's text in a line
class RefusalLog {
 public:
  void Write(const std::string& line);
  void Flush();  // the count of a second that is over, if it left any unlogged

 private:
  void FlushLocked(std::chrono::steady_clock::time_point now);
  std::atomic<bool> pending_{false};  // some refusals are not logged yet
  std::mutex mu_;
  std::chrono::steady_clock::time_point second_{};
  int lines_ = 0;
  std::uint64_t unlogged_ = 0;
};
// Answers a refused request with 403 and its reason, logs one line to refusals, and says
// whether it did.
bool Refuse(ResponseWriter& w, const Request& r, bool loopbackOnly, RefusalLog& refusals);

// A handler asks the server to drop the connection without an answer by throwing this.
struct AbortHandler : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace plat::http::internal
