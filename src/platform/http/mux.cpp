/*
 * Routes requests to registered handlers and supplies the header operations and the standard
 * answers that handlers share. A request first passes the refusal check, judged on its cleaned
 * path; one whose path is not canonical is redirected, and the rest go to an exact pattern or else
 * to the longest matching subtree. Handlers and loopback paths must be registered before serving
 * starts, because the connection threads read both tables without a lock. Header fields stay in a
 * list in the order they were added, and their names compare without regard to ASCII case.
 */
#include <algorithm>
#include <cctype>

#include "platform/http/internal.h"
#include "platform/log/log.h"
#include "platform/os/os.h"
#include "platform/strings/strings.h"

namespace plat::http {
namespace {

// Whether url names a scheme or a host, so that it must not be resolved against the request.
bool IsAbsoluteURL(std::string_view url) {
  // A scheme-relative URL such as "//host/x" names a host although it starts like a path.
  if (url.starts_with("//")) return true;
  std::size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    ++i;
  // The scan must stop at a colon: "mailto:x" counts as absolute, while "a/b:c" stops at the slash
  // and stays relative. Since i > 0 is tested first, url[0] is never read from an empty string.
  return i > 0 && i < url.size() && url[i] == ':' && std::isalpha(static_cast<unsigned char>(url[0]));
}

std::string HexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Works on bytes, not characters, so a UTF-8 "é" (C3 A9) becomes "%c3%a9". ASCII passes
    // unchanged, including any "%" already there, so existing escapes are not escaped twice.
    if (c >= 0x80)
      out += fmt::format("%{:x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The request path made canonical; a trailing "/" survives unless the result is the root.
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withRoot = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = os::CleanPath(withRoot);
  // The root is left out because adding a slash to it would give "//".
  if (withRoot.back() == '/' && np != "/") np += '/';
  return np;
}

}  // namespace

//-----------------------------------------------------------------------------
// Header

std::string Header::Get(std::string_view name) const {
  // The first match wins when a field is repeated. An absent field and an empty one both give "",
  // so callers that must tell them apart use HasField.
  for (const auto& [k, v] : fields_)
    if (strings::EqualFoldASCII(k, name)) return v;
  return "";
}

bool internal::HasField(const Header& h, std::string_view name) {
  return std::ranges::any_of(h.Fields(), [&](const auto& f) { return strings::EqualFoldASCII(f.first, name); });
}

// Replaces every field of that name, whatever its case; the new one goes to the end of the list.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(name, value);
}

// Keeps earlier fields of the same name, which is how the request parser preserves repeated ones.
void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return strings::EqualFoldASCII(f.first, name); });
}

//-----------------------------------------------------------------------------
// Answers

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // StatusLine tests for this empty text and writes "status code 418", say, in its place.
    default: return "";
  }
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A length set earlier belongs to a body that is not being sent. All header changes must come
  // before WriteHeader, which takes the copy that goes out.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(fmt::format("{}\n", text));
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string target(url);
  if (!IsAbsoluteURL(target)) {
    std::string oldpath = r.path.empty() ? "/" : r.path;
    // Relative to the request's directory: from "/a/b", the target "c" becomes "/a/c". If oldpath
    // has no slash, npos + 1 wraps to 0 and the prefix is empty.
    if (target.empty() || target[0] != '/') target = oldpath.substr(0, oldpath.rfind('/') + 1) + target;
    std::string query;
    // The query is set aside so that dots and slashes inside it are not cleaned as path segments.
    // It also lets "/a/?q=1" count as having a trailing slash.
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = target.ends_with('/');
    target = os::CleanPath(target);
    if (trailing && !target.ends_with('/')) target += '/';
    target += query;
  }
  Header& h = w.header();
  // Must be read before Content-Type is set below, or the GET body would never be written. A
  // handler that chose its own type also supplies its own body.
  bool hadType = internal::HasField(h, "Content-Type");
  h.Set("Location", HexEscapeNonASCII(target));
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // Old clients that do not follow the Location get a link to click.
  if (!hadType && r.method == "GET")
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", internal::HTMLEscape(target), StatusText(status)));
}

//-----------------------------------------------------------------------------
// Route table

ServeMux::ServeMux() : refusals_(std::make_shared<internal::RefusalLog>()) {}

// The first registration of a pattern stays in force; a later duplicate is logged and dropped.
void ServeMux::Handle(std::string pattern, Handler handler) {
  for (const auto& route : routes_)
    if (route.first == pattern) {
      log::Printf("http: multiple registrations for {}", pattern);
      return;
    }
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

// Trailing slashes go because ServeHTTP looks for the separator itself: "/debug/" is stored as
// "/debug" and then covers both "/debug" and "/debug/x".
void ServeMux::LoopbackOnly(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  loopbackOnly_.push_back(std::move(path));
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // Judged on the cleaned path: its redirect would lead there all the same.
  const std::string clean = CleanRequestPath(r.path);
  const bool local = std::ranges::any_of(loopbackOnly_, [&](const std::string& p) {
    // The slash test keeps "/debug" from covering "/debugger". Indexing is in range, since a
    // string that starts with p but differs from it is longer.
    return clean == p || (clean.starts_with(p) && clean[p.size()] == '/');
  });
  // Comes before every redirect and handler, so a refused request reaches neither.
  if (internal::Refuse(w, r, local, *refusals_)) return;
  refusals_->Flush();
  if (r.target == "*") {
    w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  // An exact pattern returns at once; otherwise the longest pattern ending in "/" wins, whatever
  // the registration order. With "/a/" and "/a/b/" registered, "/a/b/c" goes to the latter. The
  // pointer refers into routes_.
  auto find = [this](std::string_view path) -> const std::pair<std::string, Handler>* {
    const std::pair<std::string, Handler>* best = nullptr;
    for (const auto& route : routes_) {
      if (route.first == path) return &route;
      if (route.first.ends_with('/') && path.starts_with(route.first) &&
          (!best || route.first.size() > best->first.size()))
        best = &route;
    }
    return best;
  };
  auto moved = [&](const std::string& path) {
    // The path is in decoded form, so it is escaped again for the Location, while the raw query is
    // appended as it arrived.
    std::string url = internal::EscapePath(path);
    if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
    Redirect(w, r, url, 301);
  };

  std::string path = clean;
  // "/x" with only the subtree "/x/" registered goes to the subtree.
  if (!path.ends_with('/')) {
    bool exact = false, subtree = false;
    for (const auto& route : routes_) {
      exact = exact || route.first == path;
      subtree = subtree || route.first == path + "/";
    }
    // An exact registration of "/x" takes precedence over the redirect to "/x/".
    if (!exact && subtree) return moved(path + "/");
  }
  // Handlers therefore only see paths already in canonical form; an empty path is sent to "/".
  if (path != r.path) return moved(path);
  if (const auto* route = find(path)) return route->second(w, r);
  WriteError(w, "404 page not found", 404);
}

}  // namespace plat::http
