// The server: one thread per connection, requests read with Beast, answers buffered whole and
// sent with their length.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/internal.h"
#include "platform/log/log.h"

namespace plat::http {
namespace {

namespace asio = boost::asio;    // from <boost/asio.hpp>
namespace beast = boost::beast;  // from <boost/beast.hpp>
namespace bhttp = beast::http;   // from <boost/beast/http.hpp>
using tcp = asio::ip::tcp;       // from <boost/asio/ip/tcp.hpp>

constexpr std::uint64_t kBodyLimit = 16u << 20;
constexpr std::uint32_t kHeaderLimit = 1u << 20;

//-----------------------------------------------------------------------------
// Helpers

// The parts of a request-target, or nullopt when it cannot be a request's.
struct Target {
  std::string path, rawPath, rawQuery;
};

std::optional<Target> ParseTarget(std::string_view target) {
  if (target == "*") return Target{"*", "*", ""};
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // absolute form: scheme "://" authority path
    auto sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    rest.remove_prefix(sep + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  Target t;
  auto q = rest.find('?');
  t.rawPath = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  auto path = internal::UnescapePath(t.rawPath);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

std::string RemoteAddr(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
      return false;
  return true;
}

// Field values lose line breaks, so no handler can start a header line of its own.
std::string CleanFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return std::string(internal::TrimSpace(out));
}

std::string StatusLine(int version, int status) {
  std::string_view text = StatusText(status);
  return fmt::format("HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, status,
                     text.empty() ? fmt::format("status code {}", status) : std::string(text));
}

// The answer to a request that never reached a handler; the connection closes after it.
std::string ErrorAnswer(int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  return StatusLine(11, status) +
         fmt::format("Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nDate: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     text.size(), internal::FormatHTTPDate(std::chrono::system_clock::now()), text);
}

//-----------------------------------------------------------------------------
// The writer handed to handlers: everything is kept until the handler returns.

class bufferedWriter final : public ResponseWriter {
 public:
  // body: the connection's buffer, emptied here; its room is kept from one answer to the next.
  explicit bufferedWriter(std::string& body) : body_(body) { body_.clear(); }

  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
    status_ = status;
    sent_ = header_;  // later changes to the header do not go out
    // A declared length makes room once, instead of growing (and copying) through a large body.
    std::uint64_t n = 0;
    const std::string length = sent_.Get("Content-Length");
    auto [end, err] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (err == std::errc() && end == length.data() + length.size() && n <= kBodyLimit) body_.reserve(n);
  }
  void Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    if (internal::BodyAllowed(status_)) body_.append(bytes);
  }
  bool HeaderWritten() const override { return status_ != 0; }
  std::span<char> Grow(std::size_t n) override {
    if (status_ == 0) WriteHeader(200);
    if (!internal::BodyAllowed(status_)) return {};
    const std::size_t at = body_.size();
    body_.resize_and_overwrite(at + n, [](char*, std::size_t size) { return size; });  // the caller fills them
    return {body_.data() + at, n};
  }

  // The status line and header fields of the answer, its body follows (none for HEAD); sets
  // keepAlive false when the handler asked to close.
  std::string Head(int version, bool head, bool& keepAlive) {
    if (status_ == 0) WriteHeader(200);
    Header h = std::move(sent_);
    h.Del("Transfer-Encoding");
    if (status_ == 304) {
      h.Del("Content-Type");
      h.Del("Content-Length");
    } else if (!internal::BodyAllowed(status_)) {
      h.Del("Content-Length");
    } else {
      if (!internal::HasField(h, "Content-Type") && h.Get("Content-Encoding").empty() && !body_.empty())
        h.Set("Content-Type", internal::DetectContentType(body_));
      // HEAD keeps the length its handler declared, the length of a GET.
      if (!head)
        h.Set("Content-Length", std::to_string(body_.size()));
      else if (h.Get("Content-Length").empty() && !body_.empty())
        h.Set("Content-Length", std::to_string(body_.size()));
    }
    if (h.Get("Date").empty()) h.Set("Date", internal::FormatHTTPDate(std::chrono::system_clock::now()));
    if (CleanFieldValue(h.Get("Connection")) == "close") keepAlive = false;
    if (!keepAlive && version == 11) h.Set("Connection", "close");

    std::string out = StatusLine(version, status_);
    for (const auto& [name, value] : h.Fields()) {
      if (!ValidFieldName(name)) continue;
      out += fmt::format("{}: {}\r\n", name, CleanFieldValue(value));
    }
    out += "\r\n";
    return out;
  }
  std::string_view Body() const { return body_; }

 private:
  int status_ = 0;
  Header header_, sent_;
  std::string& body_;
};

//-----------------------------------------------------------------------------
// One connection

// What became of reading a request: go on, or the answer that ends the connection (0: none).
std::optional<int> ReadFailure(const beast::error_code& ec) {
  if (!ec) return std::nullopt;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;  // the socket failed
}

void ServeConn(tcp::socket& sock, const ServeMux& mux) {
  const std::string remote = RemoteAddr(sock);
  beast::flat_buffer buffer;
  std::string body;  // each answer's body in turn
  beast::error_code ec;
  auto reject = [&](int status) {
    if (status != 0) asio::write(sock, asio::buffer(ErrorAnswer(status)), ec);
  };

  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    bhttp::read_header(sock, buffer, parser, ec);
    if (auto status = ReadFailure(ec)) return reject(*status);
    auto& msg = parser.get();
    if (!parser.is_done()) {
      // The client waits for a go-ahead before it sends a large body.
      if (msg.version() == 11 && beast::iequals(msg[bhttp::field::expect], "100-continue"))
        asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (!ec) bhttp::read(sock, buffer, parser, ec);
      if (auto status = ReadFailure(ec)) return reject(*status);
    }

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto target = ParseTarget(req.target);
    if (!target) return reject(400);
    req.path = std::move(target->path);
    req.rawPath = std::move(target->rawPath);
    req.rawQuery = std::move(target->rawQuery);
    for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
    req.body = std::move(msg.body());
    const int version = msg.version() == 10 ? 10 : 11;
    bool keepAlive = version == 11 && msg.keep_alive();

    bufferedWriter w(body);
    try {
      mux.ServeHTTP(w, req);
    } catch (const std::exception& e) {
      log::Printf("http: panic serving {}: {}", remote, e.what());
      return;
    } catch (...) {
      log::Printf("http: panic serving {}: unknown exception", remote);
      return;
    }
    const bool head = req.method == "HEAD";
    const std::string fields = w.Head(version, head, keepAlive);
    const std::array<asio::const_buffer, 2> answer{asio::buffer(fields),
                                                   asio::buffer(head ? std::string_view() : w.Body())};
    asio::write(sock, answer, ec);
    if (ec || !keepAlive) return;
  }
}

// Ends a connection so that an answer already sent survives input the client is still
// sending: closing with unread data resets the connection, which can destroy the answer
// before the client has read it.
void CloseGracefully(tcp::socket& s) {
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  const int fd = s.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  std::size_t drained = 0;
  while (drained < kHeaderLimit && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
  s.close(ec);
}

// Connections that the system runs short of resources for are tried again, not fatal.
bool Temporary(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

}  // namespace

//-----------------------------------------------------------------------------
// Listening

plat::Error ListenAndServeNotify(const std::string& addr, const ServeMux& mux,
                                 const std::function<void(int port)>& ready) {
  auto fail = [&](std::string_view step, const beast::error_code& ec) {
    return Errorf("listen tcp {}: {}: {}", addr, step, ec.message());
  };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned portNum = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() || portNum > 65535)
    return Errorf("listen tcp {}: invalid port \"{}\"", addr, port);

  // Connections keep the context alive through this pointer, so it outlives every socket.
  auto ioc = std::make_shared<asio::io_context>(1);
  tcp::acceptor acceptor(*ioc);
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // Dual-stack where the system has IPv6, plain IPv4 otherwise.
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNum));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      if (acceptor.is_open()) acceptor.close(ec);
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNum));
      ec.clear();
    }
  } else {
    tcp::resolver resolver(*ioc);
    auto found = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return fail("lookup", ec);
    ep = found.begin()->endpoint();
  }
  if (!acceptor.is_open()) acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  if (ready) ready(acceptor.local_endpoint(ec).port());

  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket sock(*ioc);
    acceptor.accept(sock, ec);
    if (ec) {
      if (!Temporary(ec)) return Errorf("accept tcp {}: {}", addr, ec.message());
      delay = std::clamp(delay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      log::Printf("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count());
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    // Every answer goes out in one write: holding its last segment back for an ACK (Nagle)
    // only adds the peer's delayed-ACK time, 40 ms, when requests come pipelined.
    beast::error_code ignored;  // a socket that keeps Nagle is only slower
    sock.set_option(tcp::no_delay(true), ignored);
    // Members in this order: the socket goes before the context it belongs to.
    struct conn {
      std::shared_ptr<asio::io_context> ioc;
      tcp::socket sock;
    };
    try {
      std::thread([c = std::make_unique<conn>(conn{ioc, std::move(sock)}), &mux] {
        ServeConn(c->sock, mux);
        CloseGracefully(c->sock);
      }).detach();
    } catch (const std::system_error& e) {
      log::Printf("http: cannot serve a connection: {}", e.what());
    }
  }
}

plat::Error ListenAndServe(const std::string& addr, const ServeMux& mux) {
  return ListenAndServeNotify(addr, mux, nullptr);
}

}  // namespace plat::http
