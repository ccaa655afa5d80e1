// The server: one thread per connection, requests parsed with Beast under limits of size and
// time, answers buffered whole and sent with their length.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "platform/http/internal.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace plat::http {
namespace {

namespace asio = boost::asio;    // from <boost/asio.hpp>
namespace beast = boost::beast;  // from <boost/beast.hpp>
namespace bhttp = beast::http;   // from <boost/beast/http.hpp>
using tcp = asio::ip::tcp;       // from <boost/asio/ip/tcp.hpp>

// An answer's declared length is the program's own (a compile reply is many times its source),
// so it may make room past the request body limit; pages are only used as they are filled.
constexpr std::uint64_t kAnswerReserveLimit = std::uint64_t{1} << 30;
// An answer buffer larger than this goes back once its answer is written: a keep-alive
// connection must not hold the room of its largest answer while it asks for small ones.
constexpr std::size_t kKeptAnswerBytes = 1u << 20;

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
  return std::string(strings::TrimSpace(out));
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

class BufferedWriter final : public ResponseWriter {
 public:
  // body: the connection's buffer, emptied here; its room is kept from one answer to the next.
  explicit BufferedWriter(std::string& body) : body_(body) { body_.clear(); }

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
    if (err == std::errc() && end == length.data() + length.size() && n <= kAnswerReserveLimit) body_.reserve(n);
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
// Reading a request

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadSize = 64u << 10;  // the most one read takes from a socket

// What the connections of one server share: their limits and the bytes that the bodies being
// read claim between them.
struct ServerState {
  explicit ServerState(const ServerLimits& l) : limits(l) {}
  const ServerLimits limits;
  std::atomic<std::uint64_t> bodies{0};
};

// Builds the Request as Beast parses it, with every limit checked before the bytes are kept.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(ServerState& state) : state_(state), limits_(state.limits) {
    header_limit(limits_.headerBytes);
    body_limit(limits_.bodyBytes);
  }
  ~RequestParser() override { state_.bodies.fetch_sub(claimed_); }

  Request req;
  int version = 11;
  int refused = 0;  // the answer when a limit of ours refused the request

  // Whether the bytes due next are a chunk-size line, or the last one and the trailers.
  bool AtChunkLine() const { return bodyStarted_ && chunked() && chunkLeft_ == 0; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code&) override {
    req.method = std::string(method);
    req.target = std::string(target);
    version = v == 10 ? 10 : 11;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  // Called for the trailers too, which count against the same limit.
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    fieldBytes_ += name.size() + value.size() + 4;
    if (name.size() > limits_.fieldBytes || value.size() > limits_.fieldBytes || fieldBytes_ > limits_.headerBytes)
      return Refuse(431, ec);
    if (!is_header_done()) {
      hosts_ += f == bhttp::field::host;
      if (f == bhttp::field::transfer_encoding) codings_ += fmt::format("{},", value);
    }
    req.header.Add(name, value);
  }
  // Two hosts leave open which one is meant; a coding list that does not end in chunked
  // leaves the body's end unknown, and what follows would be read as another request.
  void on_header_impl(beast::error_code& ec) override {
    if (hosts_ > 1 || !ChunkedLast(codings_)) Refuse(400, ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    bodyStarted_ = true;
    if (length && (*length <= limits_.smallBody || Claim(*length, ec))) req.body.reserve(*length);
  }
  std::size_t on_body_impl(beast::string_view bytes, beast::error_code&) override {
    req.body.append(bytes);
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code& ec) override {
    chunkLeft_ = size;
    announced_ += size;
    // A body takes its share of the budget once it is past a small one, then all of it.
    if (counted_)
      Claim(size, ec);
    else if (announced_ > limits_.smallBody)
      counted_ = Claim(announced_, ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, beast::error_code&) override {
    req.body.append(bytes);
    chunkLeft_ -= bytes.size();
    return bytes.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  // Takes n more bytes of the shared body budget; 503 when they do not fit.
  bool Claim(std::uint64_t n, beast::error_code& ec) {
    std::uint64_t cur = state_.bodies.load();
    do {
      if (n > limits_.bodyBudget || cur > limits_.bodyBudget - n) {
        Refuse(503, ec);
        return false;
      }
    } while (!state_.bodies.compare_exchange_weak(cur, cur + n));
    claimed_ += n;
    return true;
  }
  void Refuse(int status, beast::error_code& ec) {
    refused = status;
    ec = bhttp::error::bad_value;
  }
  // Whether a Transfer-Encoding list (each field's value and a comma) is empty or names
  // chunked last and only there.
  static bool ChunkedLast(std::string_view list) {
    if (list.empty()) return true;
    std::vector<std::string> codings;
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      std::string_view c = strings::TrimSpace(list.substr(at, comma - at));
      if (!c.empty()) codings.emplace_back(c);
      at = comma + 1;
    }
    for (std::size_t i = 0; i < codings.size(); ++i)
      if (beast::iequals(codings[i], "chunked") != (i + 1 == codings.size())) return false;
    return !codings.empty();
  }

  ServerState& state_;
  const ServerLimits& limits_;
  std::uint64_t claimed_ = 0, chunkLeft_ = 0, announced_ = 0;
  std::size_t fieldBytes_ = 0;
  int hosts_ = 0;
  std::string codings_;
  bool bodyStarted_ = false, counted_ = false;
};

// What became of reading a request: go on, or the answer that ends the connection (0: none).
std::optional<int> ReadFailure(const beast::error_code& ec) {
  if (!ec) return std::nullopt;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;  // the socket failed
}

// One connection's socket and the bytes read from it but not parsed yet.
class Connection {
 public:
  Connection(int fd, const ServerLimits& limits) : fd_(fd), limits_(limits) {}

  // Reads the next request into p. nullopt when it is whole, else the answer that ends the
  // connection (0: none, for the end of the input, a time-out or a failed socket).
  std::optional<int> Read(RequestParser& p) {
    // Nothing of the request yet: the connection is idle, and keeps no room for a large header.
    if (in_.capacity() > kReadSize) in_.shrink_to_fit();
    if (in_.empty() && !Fill(Clock::now() + limits_.idle)) return 0;
    const auto headerDeadline = Clock::now() + limits_.headerTime;
    while (!p.is_header_done())
      if (auto end = Feed(p, headerDeadline)) return end;
    if (p.is_done()) return std::nullopt;

    // Starting the body checks its declared length before the client is told to send it.
    beast::error_code ec;
    p.put(asio::const_buffer(), ec);
    if (ec == bhttp::error::need_more) ec = {};
    if (auto end = Refused(p, ec)) return end;
    // The client waits for a go-ahead before it sends a large body.
    if (!p.is_done() && p.version == 11 && beast::iequals(p.req.header.Get("Expect"), "100-continue") &&
        !Write("HTTP/1.1 100 Continue\r\n\r\n"))
      return 0;
    // Only the body's own bytes count: chunks of one byte each would earn time with framing.
    const auto bodyStart = Clock::now();
    while (!p.is_done())
      if (auto end = Feed(p, BodyDeadline(bodyStart, p.req.body.size()))) return end;
    return std::nullopt;
  }

  // Sends a and b; false when the socket failed, took nothing for the write time-out, or took
  // them slower than the least rate after it (the connection must then be dropped, not closed
  // gracefully): a client that reads a little now and then must not hold a large answer for days.
  bool Write(std::string_view a, std::string_view b = {}) {
    const std::uint64_t size = a.size() + b.size();
    const auto end = Clock::now() + limits_.write +
                     std::chrono::milliseconds(limits_.writeRate == 0 ? std::uint64_t{1} << 40
                                                                      : size * 1000 / limits_.writeRate);
    while (!a.empty() || !b.empty()) {
      iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
      msghdr msg{};
      msg.msg_iov = a.empty() ? iov + 1 : iov;
      msg.msg_iovlen = a.empty() ? 1 : 2;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitWritable(end)) continue;
        stalled = true;
        return false;
      }
      if (n <= 0) return false;
      std::size_t sent = static_cast<std::size_t>(n);
      const std::size_t fromA = std::min(sent, a.size());
      a.remove_prefix(fromA);
      b.remove_prefix(sent - fromA);
    }
    return true;
  }

  bool stalled = false;  // a write timed out: the client does not read

 private:
  // Whether the socket takes bytes again within the write time-out and before end.
  bool WaitWritable(Clock::time_point end) {
    const auto deadline = std::min(end, Clock::now() + limits_.write);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{fd_, POLLOUT, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  // The end of the wait for more of a body: one body gap, and no later than the time at which
  // the bytes so far fall below the least rate once the grace is over.
  Clock::time_point BodyDeadline(Clock::time_point start, std::uint64_t bytes) const {
    const auto gap = Clock::now() + limits_.bodyGap;
    if (limits_.bodyRate == 0) return gap;
    const auto earned = std::chrono::milliseconds(bytes * 1000 / limits_.bodyRate);
    return std::min(gap, start + std::max<std::chrono::milliseconds>(limits_.bodyGrace, earned));
  }

  // Hands the parser what has arrived, or waits for more until deadline. nullopt when the
  // parser went on.
  std::optional<int> Feed(RequestParser& p, Clock::time_point deadline) {
    if (p.AtChunkLine()) {
      // Beast keeps waiting for the end of a line or of the trailers, however long.
      std::string_view pending(in_);
      if (pending.starts_with("\r\n")) pending.remove_prefix(2);
      const auto eol = pending.substr(0, limits_.chunkLineBytes + 2).find("\r\n");
      if (eol == std::string_view::npos ? pending.size() >= limits_.chunkLineBytes + 2 : eol > limits_.chunkLineBytes)
        return 400;
      if (pending.size() > limits_.headerBytes) return 431;
    }
    if (!in_.empty()) {
      beast::error_code ec;
      const std::size_t n = p.put(asio::const_buffer(in_.data(), in_.size()), ec);
      in_.erase(0, n);
      if (ec != bhttp::error::need_more) {
        if (auto end = Refused(p, ec)) return end;
        if (n > 0 || p.is_done()) return std::nullopt;
      }
    }
    if (!Fill(deadline)) return 0;
    return std::nullopt;
  }

  static std::optional<int> Refused(const RequestParser& p, const beast::error_code& ec) {
    if (!ec) return std::nullopt;
    return p.refused != 0 ? p.refused : ReadFailure(ec);
  }

  // Waits for bytes until deadline and appends them; false at the end of the input, on a
  // failure or when time ran out.
  bool Fill(Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
      if (r == 0 || (r < 0 && errno == EINTR)) continue;
      if (r < 0) return false;
      char buf[kReadSize];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  const int fd_;
  const ServerLimits& limits_;
  std::string in_;
};

//-----------------------------------------------------------------------------
// One connection

// Serves requests until the connection ends; false when the client stopped reading, so that
// its connection is dropped at once with whatever it had not taken.
bool ServeConn(int fd, const std::string& remote, const ServeMux& mux, ServerState& state) {
  Connection conn(fd, state.limits);
  std::string body;  // each answer's body in turn
  auto reject = [&](int status) {
    if (status != 0) conn.Write(ErrorAnswer(status));
    return !conn.stalled;
  };
  // Whatever fails, in reading, parsing, handling or writing, ends this connection alone.
  try {
    for (;;) {
      std::optional<RequestParser> parser(std::in_place, state);
      if (auto status = conn.Read(*parser)) return reject(*status);

      Request& req = parser->req;
      auto target = ParseTarget(req.target);
      if (!target) return reject(400);
      req.path = std::move(target->path);
      req.rawPath = std::move(target->rawPath);
      req.rawQuery = std::move(target->rawQuery);
      const int version = parser->version;
      bool keepAlive = version == 11 && parser->keep_alive();

      BufferedWriter w(body);
      mux.ServeHTTP(w, req);
      const bool head = req.method == "HEAD";
      const std::string fields = w.Head(version, head, keepAlive);
      parser.reset();  // the request's body and its share of the budget go before the answer
      if (!conn.Write(fields, head ? std::string_view() : w.Body())) return !conn.stalled;
      if (body.capacity() > kKeptAnswerBytes) std::string().swap(body);
      if (!keepAlive) return true;
    }
  } catch (const std::exception& e) {
    log::Printf("http: panic serving {}: {}", remote, e.what());
  } catch (...) {
    log::Printf("http: panic serving {}: unknown exception", remote);
  }
  return true;
}

// Ends a connection whose client does not read: a reset frees what the system still holds
// for it at once, where a close would keep trying to deliver it.
void Drop(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Ends a connection so that an answer already sent survives input the client is still
// sending: closing with unread data resets the connection, which can destroy the answer
// before the client has read it. The caller closes fd.
void CloseGracefully(int fd, const ServerLimits& limits) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  std::size_t drained = 0;
  while (drained < limits.headerBytes && Clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
}

// Serves the connection, then ends it: gracefully, or at once when its client stopped reading.
void ServeThenEnd(int fd, const std::string& remote, const ServeMux& mux, ServerState& state) {
  if (ServeConn(fd, remote, mux, state))
    CloseGracefully(fd, state.limits);
  else
    Drop(fd);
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
                                 const std::function<void(int port)>& ready, const ServerLimits& limits) {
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
  auto state = std::make_shared<ServerState>(limits);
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
    struct Accepted {
      std::shared_ptr<asio::io_context> ioc;
      tcp::socket sock;
    };
    try {
      std::thread([c = std::make_unique<Accepted>(Accepted{ioc, std::move(sock)}), state, &mux] {
        ServeThenEnd(c->sock.native_handle(), RemoteAddr(c->sock), mux, *state);
      }).detach();
    } catch (const std::system_error& e) {
      log::Printf("http: cannot serve a connection: {}", e.what());
    }
  }
}

plat::Error ListenAndServe(const std::string& addr, const ServeMux& mux) {
  return ListenAndServeNotify(addr, mux, nullptr);
}

void ServeConnectionForTest(int fd, const ServeMux& mux, const ServerLimits& limits) {
  ServerState state(limits);
  ServeThenEnd(fd, "socket", mux, state);
  ::close(fd);
}

}  // namespace plat::http
