// The client: one GET per connection, every step under one deadline.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/strings/strings.h"
#include "platform/http/internal.h"

namespace plat::http {
namespace {

namespace asio = boost::asio;    // from <boost/asio.hpp>
namespace beast = boost::beast;  // from <boost/beast.hpp>
namespace bhttp = beast::http;   // from <boost/beast/http.hpp>
using tcp = asio::ip::tcp;       // from <boost/asio/ip/tcp.hpp>

// 64 << 20 is 67108864 bytes; a longer body makes the read fail instead of filling memory.
constexpr std::uint64_t kAnswerLimit = 64u << 20;

// host is what the resolver gets, without IPv6 brackets, while hostHeader keeps the brackets and
// the port as written. port holds decimal digits and target starts with "/".
struct Parsed {
  std::string host, port, hostHeader, target;
};

plat::Result<Parsed, std::string> ParseURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected("unsupported protocol scheme \"\"");
  const std::string scheme = strings::ToLowerASCII(url.substr(0, sep));
  if (scheme != "http") return std::unexpected(fmt::format("unsupported protocol scheme {}", strings::QuoteText(scheme)));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view target = rest.substr(authority.size());
  target = target.substr(0, target.find('#'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  Parsed p;
  p.hostHeader = std::string(authority);
  std::string_view host = authority, port = "80";
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::unexpected("invalid port after host");
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("no Host in request URL");
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected(fmt::format("invalid port {}", strings::QuoteText(port)));
  p.host = std::string(host);
  p.port = std::string(port);
  p.target = target.empty() ? "/" : target.starts_with('?') ? "/" + std::string(target) : std::string(target);
  return p;
}

std::string Reason(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return "EOF";
  return ec.message();
}

// Time-outs and refused connections may work later; the rest is the errno's kind.
ErrorKind KindOf(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return ErrorKind::Unavailable;
  // Only the system category carries errno values. Resolver and HTTP parser codes use their own
  // numbering, so they fall through to Other.
  if (ec.category() == boost::system::system_category()) return ErrnoKind(ec.value());
  return ErrorKind::Other;
}

}  // namespace

plat::Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout) {
  auto fail = [&](std::string_view what, ErrorKind kind = ErrorKind::Other) {
    return Failf(kind, "Get {}: {}", strings::QuoteText(url), what);
  };
  auto parsed = ParseURL(url);
  if (!parsed) return fail(parsed.error(), ErrorKind::Invalid);
  const Parsed& p = *parsed;
  const std::string dial = fmt::format("dial tcp {}:{}", p.host, p.port);

  try {
    asio::io_context ioc(1);
    beast::error_code ec;
    auto found = tcp::resolver(ioc).resolve(p.host, p.port, tcp::resolver::numeric_service, ec);
    if (ec) return fail(fmt::format("{}: lookup: {}", dial, ec.message()), KindOf(ec));

    beast::tcp_stream stream(ioc);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, p.target, 11};
    req.set(bhttp::field::host, p.hostHeader);
    req.set(bhttp::field::connection, "close");
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kAnswerLimit);

    std::string step = dial;
    stream.expires_at(deadline);
    stream.async_connect(found, [&](beast::error_code e, const tcp::endpoint&) {
      if ((ec = e)) return;
      step = "write";
      stream.expires_at(deadline);
      bhttp::async_write(stream, req, [&](beast::error_code e, std::size_t) {
        if ((ec = e)) return;
        step = "read";
        stream.expires_at(deadline);
        bhttp::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
      });
    });
    ioc.run();
    if (ec) return fail(fmt::format("{}: {}", step, Reason(ec)), KindOf(ec));

    auto& msg = parser.get();
    Response resp;
    resp.status = static_cast<int>(msg.result_int());
    resp.statusText = msg.reason().empty() ? std::to_string(resp.status)
                                           : fmt::format("{} {}", resp.status, std::string_view(msg.reason()));
    for (const auto& f : msg) resp.header.Add(f.name_string(), f.value());
    resp.body = std::move(msg.body());
    return resp;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace plat::http
