// Who may drive the server: pages of other web sites and names that rebind to this machine
// may not. A browser sends the name it looked up as Host, so only names that no one else can
// point here pass; and it tells the origin of a page's request, so REST calls from other
// origins are refused before they act.

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "platform/http/internal.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace plat::http::internal {

using strings::ToLowerASCII;
using strings::TrimSpace;

namespace {

// A host and port as a Host field gives them; the port is "" when none is given.
struct Authority {
  std::string host, port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; nullopt when it is none of these.
std::optional<Authority> SplitAuthority(std::string_view a) {
  Authority out;
  std::string_view rest;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = ToLowerASCII(a.substr(0, close + 1));
    rest = a.substr(close + 1);
  } else {
    auto colon = a.find(':');
    out.host = ToLowerASCII(a.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    std::string_view digits = rest.substr(1);
    unsigned port = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || digits.size() > 5 || err != std::errc() || end != digits.data() + digits.size() ||
        port > 65535)
      return std::nullopt;
    out.port = std::string(digits);
  }
  return out;
}

// localhost, an IPv4 literal or a bracketed IPv6 literal: names that only this machine decides.
bool LiteralOrLocalhost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    if (inner.find('%') != std::string::npos) return false;  // a zone is no part of a Host
    boost::asio::ip::make_address_v6(inner, ec);
    return !ec;
  }
  boost::asio::ip::make_address_v4(host, ec);
  return !ec;
}

}  // namespace

void RefusalLog::FlushLocked(std::chrono::steady_clock::time_point now) {
  if (now - second_ < std::chrono::seconds(1)) return;
  if (unlogged_ > 0) log::Printf("http: {} more requests refused in a second, not logged", unlogged_);
  second_ = now;
  lines_ = 0;
  unlogged_ = 0;
  pending_ = false;
}

void RefusalLog::Flush() {
  if (!pending_.load(std::memory_order_relaxed)) return;  // every request passes here
  std::lock_guard<std::mutex> lock(mu_);
  FlushLocked(std::chrono::steady_clock::now());
}

void RefusalLog::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  FlushLocked(std::chrono::steady_clock::now());
  if (lines_ < kRefusalLines) {
    ++lines_;
    log::Print(line);
  } else {
    ++unlogged_;
    pending_ = true;
  }
}

bool HostLoopback(std::string_view host) {
  auto a = SplitAuthority(host);
  if (!a) return false;
  if (a->host == "localhost") return true;
  boost::system::error_code ec;
  if (a->host.size() > 2 && a->host.front() == '[' && a->host.back() == ']') {
    auto v6 = boost::asio::ip::make_address_v6(a->host.substr(1, a->host.size() - 2), ec);
    return !ec && v6.is_loopback() && v6.scope_id() == 0;
  }
  auto v4 = boost::asio::ip::make_address_v4(a->host, ec);
  return !ec && v4.is_loopback();
}

bool HostAllowed(std::string_view host) {
  auto a = SplitAuthority(host);
  return a && LiteralOrLocalhost(a->host);
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() < scheme.size() || ToLowerASCII(origin.substr(0, scheme.size())) != scheme) return false;
  auto o = SplitAuthority(origin.substr(scheme.size()));
  auto h = SplitAuthority(host);
  if (!o || !h || o->host.empty()) return false;
  auto port = [](const std::string& p) { return p.empty() ? std::string("80") : p; };
  return o->host == h->host && port(o->port) == port(h->port);
}

std::optional<std::string_view> Refusal(const Request& r, bool loopbackOnly) {
  // A caller that names no host at all is no browser; it gets no further than naming one.
  if (HasField(r.header, "Host") && !HostAllowed(TrimSpace(r.header.Get("Host")))) return "403 host not allowed";
  // A browser sends neither Origin nor fetch metadata to a host it does not take as local, so
  // for any other IP literal the Host alone must tell.
  if (loopbackOnly && HasField(r.header, "Host") && !HostLoopback(TrimSpace(r.header.Get("Host"))))
    return "403 host not allowed";
  // Other spellings of the path are only redirected here, and the redirected request comes back.
  if (!r.path.starts_with("/api/")) return std::nullopt;
  if (HasField(r.header, "Origin") && !SameOrigin(TrimSpace(r.header.Get("Origin")), TrimSpace(r.header.Get("Host"))))
    return "403 cross-origin request not allowed";
  const std::string site = ToLowerASCII(TrimSpace(r.header.Get("Sec-Fetch-Site")));
  if (site == "cross-site" || site == "same-site") return "403 cross-site request not allowed";
  return std::nullopt;
}

bool Refuse(ResponseWriter& w, const Request& r, bool loopbackOnly, RefusalLog& refusals) {
  auto reason = Refusal(r, loopbackOnly);
  if (!reason) return false;
  auto cut = [](std::string_view text) { return log::Clip(text, kRefusalTextBytes); };
  refusals.Write(fmt::format("http: refused {} {}: {}; Host \"{}\", Origin \"{}\", Sec-Fetch-Site \"{}\"",
                         cut(r.method), cut(r.target), reason->substr(4), cut(r.header.Get("Host")),
                         cut(r.header.Get("Origin")), cut(r.header.Get("Sec-Fetch-Site"))));
  WriteError(w, *reason, 403);
  return true;
}

}  // namespace plat::http::internal
