#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

#include "platform/http/http.h"
#include "platform/http/fakes.h"
#include "platform/log/log.h"
#include "platform/os/os.h"

namespace {

namespace http = plat::http;
using namespace std::chrono_literals;

//-----------------------------------------------------------------------------
// A raw client, to see exactly what goes over one connection.

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds the connect and the sends too
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawConn() { ::close(fd_); }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next answer's head (through the blank line) and, unless noBody, its Content-Length bytes.
  std::pair<std::string, std::string> Answer(bool noBody = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return {buf_, ""};
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::size_t len = 0;
    if (auto p = Lower(head).find("\r\ncontent-length: "); p != std::string::npos && !noBody)
      len = std::stoul(head.substr(p + 18));
    while (buf_.size() < len)
      if (!Fill()) break;
    std::string body = buf_.substr(0, len);
    buf_.erase(0, len);
    return {head, body};
  }
  // Reads the next answer's head and skips its body (keeping none of it); the body's length.
  std::size_t SkipAnswer() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return 0;
    std::size_t len = 0;
    if (auto p = Lower(buf_.substr(0, end)).find("\r\ncontent-length: "); p != std::string::npos)
      len = std::stoul(buf_.substr(p + 18));
    buf_.erase(0, end + 4);
    std::size_t got = std::min(len, buf_.size());
    buf_.erase(0, got);
    char tmp[65536];
    while (got < len) {
      ssize_t n = ::recv(fd_, tmp, std::min(sizeof tmp, len - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  // Reads n bytes (or what comes before the end) and drops them; false once the server has
  // closed or reset the connection.
  bool Sip(std::size_t n) {
    char tmp[4096];
    while (n > 0) {
      const ssize_t got = ::recv(fd_, tmp, std::min(n, sizeof tmp), 0);
      if (got <= 0) return false;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Takes little from the server before it stops reading; set before anything is sent.
  void SmallReceiveBuffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Whether the server closed the connection (nothing more arrives).
  bool Closed() { return buf_.empty() && !Fill(); }
  // Whether the server has closed it by now, without waiting; answers are dropped.
  bool ClosedNow() {
    char tmp[4096];
    ssize_t n;
    while ((n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT)) > 0) {
    }
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Whether the server closed it without an answer, waiting for that at most 10 s.
  bool ClosedSilently() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    return buf_.empty() && (n == 0 || (n < 0 && errno == ECONNRESET));
  }

 private:
  static std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Waits for more bytes and adds them to buf_. False stands for a close, an error or ten seconds
  // without data.
  bool Fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  // Received but not yet handed out; may already hold the start of the next answer.
  std::string buf_;
};

// A listening socket that never accepts or answers.
struct SilentListener {
  int fd, port;
  // The kernel completes the handshake for connections waiting in the backlog, so a client
  // connects and then waits for an answer that never comes.
  explicit SilentListener(in_addr_t host = htonl(INADDR_LOOPBACK)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = host;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // The address was bound with port 0, which makes the kernel pick a free port; getsockname
    // reads back which one.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

using LogCapture = test_support::LogCapture;

constexpr std::size_t kBigAnswer = 64u << 20;  // the answer of "/big"

//-----------------------------------------------------------------------------
// One server for the whole suite; it runs until the test program ends.

// The handlers every test server serves; it lives as long as the server threads.
const http::ServeMux& TestMux() {
  static const http::ServeMux* mux = [] {
    auto* mux = new http::ServeMux;
    mux->Handle("/echo/", [](http::ResponseWriter& w, const http::Request& r) {
      w.Write(r.method + "|" + r.path + "|" + r.rawPath + "|" + r.rawQuery + "|" + r.body);
    });
    mux->Handle("/html", [](http::ResponseWriter& w, const http::Request&) { w.Write("<html><body>hi</body></html>"); });
    mux->Handle("/empty", [](http::ResponseWriter&, const http::Request&) {});
    mux->Handle("/grow", [](http::ResponseWriter& w, const http::Request&) {
      w.Write("ab");
      std::span<char> room = w.Grow(3);  // filled in place, between two writes
      if (room.size() == 3) std::memcpy(room.data(), "cde", 3);
      w.Write("f");
    });
    mux->Handle("/nocontent", [](http::ResponseWriter& w, const http::Request&) {
      w.WriteHeader(204);
      w.Write("dropped");
    });
    mux->Handle("/late-header", [](http::ResponseWriter& w, const http::Request&) {
      w.WriteHeader(202);
      w.header().Set("X-Late", "1");  // after the status: must not go out
      w.Write("x");
    });
    mux->Handle("/inject/", [](http::ResponseWriter& w, const http::Request& r) {
      w.header().Set("Location", r.path);  // a decoded path may hold line breaks
      w.WriteHeader(301);
    });
    mux->Handle("/big", [](http::ResponseWriter& w, const http::Request&) {
      w.header().Set("Content-Length", std::to_string(kBigAnswer));  // room made once, in pages of its own
      w.Write(std::string(kBigAnswer, 'b'));
    });
    mux->Handle("/panic", [](http::ResponseWriter&, const http::Request&) -> void { throw std::runtime_error("boom"); });
    auto fs = std::make_shared<httptest::MemFS>();
    fs->AddFile("/files/ok.txt", "fine");
    fs->AddFile("/files/broken.txt", std::string(100000, 'b'));
    fs->nodes["/files/broken.txt"].failAfter = 50000;
    mux->Handle("/files/", http::FileServer(fs));
    return mux;
  }();
  return *mux;
}

// Starts a server with these limits on a free port for the rest of the test program.
int Serve(const http::ServerLimits& limits = {}) {
  // Shared with the thread, which outlives this call when the server runs; a promise on this stack
  // would be gone by then.
  auto ready = std::make_shared<std::promise<int>>();
  std::thread([ready, limits] {
    // Port 0 asks for any free port, and the callback passes on the one that was chosen.
    auto err = http::ListenAndServeNotify("127.0.0.1:0", TestMux(), [&](int p) { ready->set_value(p); }, limits);
    // Reached once the server has returned. If it never listened, -1 frees the waiting caller at
    // once; if the port was already reported, the second set_value throws, and an exception
    // leaving the thread would end the program.
    try {
      ready->set_value(-1);
    } catch (const std::future_error&) {
    }
    (void)err;
  }).detach();
  auto f = ready->get_future();
  // -1 stands for a failed start; callers check for a port above 0 before they connect.
  if (f.wait_for(10s) != std::future_status::ready) return -1;
  return f.get();
}

//-----------------------------------------------------------------------------
// One server for the whole suite; it runs until the test program ends.

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtest runs this again when tests are repeated in one process; the first round's server is
    // still up and is used again.
    if (port != 0) return;
    port = Serve();
    ASSERT_GT(port, 0);
  }
  static std::string URL(const std::string& target) { return "http://127.0.0.1:" + std::to_string(port) + target; }
  static inline int port = 0;
};

// The echo row shows both forms of a path: %20 and %2F are decoded in path, rawPath keeps them as
// sent, and "+" stays a plus, since it means a space only in form data.
TEST_F(ServerTest, ClientAndServer) {
  struct Case {
    std::string target;
    int status;
    // statusText includes the number. An empty type means that the answer has no Content-Type, as
    // with the two empty bodies.
    std::string statusText, type, body;
  } cases[] = {
      {"/html", 200, "200 OK", "text/html; charset=utf-8", "<html><body>hi</body></html>"},
      {"/echo/a%20b+c%2Fd?x=1&y", 200, "200 OK", "text/plain; charset=utf-8", "GET|/echo/a b+c/d|/echo/a%20b+c%2Fd|x=1&y|"},
      {"/empty", 200, "200 OK", "", ""},
      {"/grow", 200, "200 OK", "text/plain; charset=utf-8", "abcdef"},
      {"/nocontent", 204, "204 No Content", "", ""},
      {"/nope", 404, "404 Not Found", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/echo/%zz", 400, "400 Bad Request", "text/plain; charset=utf-8", "400 Bad Request"},
      {"/echo/%4", 400, "400 Bad Request", "text/plain; charset=utf-8", "400 Bad Request"},
      {"//echo/x?q=1", 301, "301 Moved Permanently", "text/html; charset=utf-8",
       "<a href=\"/echo/x?q=1\">Moved Permanently</a>.\n\n"},
      {"/files/ok.txt", 200, "200 OK", "text/plain; charset=utf-8", "fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto resp = http::Get(URL(c.target), 5s);
    // Has to stop the test here, as the lines below read through resp.
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->statusText, c.statusText);
    EXPECT_EQ(resp->header.Get("Content-Type"), c.type);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_FALSE(resp->header.Get("Date").empty());
  }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConn c(port);
  c.Send("GET /html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto [head1, body1] = c.Answer();
  EXPECT_TRUE(head1.starts_with("HTTP/1.1 200 OK\r\n")) << head1;
  EXPECT_NE(head1.find("Content-Length: 28\r\n"), std::string::npos) << head1;
  EXPECT_EQ(body1, "<html><body>hi</body></html>");

  // HEAD: the length of the GET, no body; the next answer must start right after the head.
  c.Send("HEAD /html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Answer(true) because the announced 28 bytes never follow a HEAD; waiting for them would
  // swallow the next answer. Were a body sent after all, it would stay in buffer and spoil the
  // check of head3.
  auto [head2, body2] = c.Answer(true);
  EXPECT_NE(head2.find("Content-Length: 28\r\n"), std::string::npos) << head2;

  // Two requests in one send, the second with a chunked body.
  c.Send("GET /late-header HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
         "POST /echo/p HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  // The two answers must come in the order of their requests, although the second request was
  // there before the first was answered.
  auto [head3, body3] = c.Answer();
  EXPECT_TRUE(head3.starts_with("HTTP/1.1 202 Accepted\r\n")) << head3;
  EXPECT_EQ(head3.find("X-Late"), std::string::npos) << head3;
  auto [head4, body4] = c.Answer();
  // The handler sees "hello" without the chunk framing; the two bars in a row enclose the empty
  // query.
  EXPECT_EQ(body4, "POST|/echo/p|/echo/p||hello");

  c.Send("GET /html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto [head5, body5] = c.Answer();
  EXPECT_NE(head5.find("Connection: close\r\n"), std::string::npos) << head5;
  EXPECT_TRUE(c.Closed());
}

// In HTTP/1.0 a connection closes after one answer unless the client asks otherwise, and Host is
// not required, so this bare request is complete.
TEST_F(ServerTest, Http10ClosesAfterTheAnswer) {
  RawConn c(port);
  c.Send("GET /html HTTP/1.0\r\n\r\n");
  auto [head, body] = c.Answer();
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  EXPECT_EQ(body, "<html><body>hi</body></html>");
  EXPECT_TRUE(c.Closed());
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A request that is answered with statusLine, after which the connection closes.
struct Refusal {
  // statusLine is compared as a prefix that ends with the line break, so the whole first line has
  // to match.
  std::string name, request, statusLine;
};

// Takes a new connection for each case, as a refusal ends the one it came on. The body is read
// before Closed, which also demands that no byte is left over.
void ExpectRefused(int port, std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.Send(c.request);
    auto [head, body] = conn.Answer();
    EXPECT_TRUE(head.starts_with(c.statusLine)) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_TRUE(conn.Closed());
  }
}

// Only the header of a chunked request; each user appends its own chunks, complete or cut short.
const std::string kChunked = "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// Each refusal ends its connection alone; the server serves on.
TEST_F(ServerTest, RejectedRequests) {
  // Sizes lie just past round limits: 16777217 is 16 MiB plus one, as is the chunk length 1000001
  // in hexadecimal, and 65537 is 64 KiB plus one. The two "sent on" rows never end their line, so
  // the refusal has to come while the line is still growing.
  const Refusal cases[] = {
      {"bad escape", "GET /echo/%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"body too large", "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777217\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"header too large", "GET /html HTTP/1.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // Fields the parser could not hold.
      {"field value of 64 KiB", "GET /html HTTP/1.1\r\nX-Big: " + std::string(65537, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"field name of 64 KiB", "GET /html HTTP/1.1\r\n" + std::string(65537, 'X') + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"17,000 ranges", "GET /files/ok.txt HTTP/1.1\r\nRange: bytes=" + Repeat("0-0,", 17000) + "0-1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // Chunk metadata: a line's extensions or zeros, the trailers, the decoded length.
      {"chunk extension", kChunked + "2;" + std::string(5000, 'x') + "\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunk extension sent on", kChunked + "2;" + std::string(100000, 'x'), "HTTP/1.1 400 Bad Request\r\n"},
      {"leading zeros", kChunked + std::string(5000, '0') + "2\r\nhi\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"zeros sent on", kChunked + std::string(100000, '0'), "HTTP/1.1 400 Bad Request\r\n"},
      {"trailer too large", kChunked + "2\r\nhi\r\n0\r\nX-T: " + std::string(1100000, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"trailer field of 64 KiB", kChunked + "2\r\nhi\r\n0\r\nX-T: " + std::string(65537, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"trailers and header too large together",
       "POST /echo/ HTTP/1.1\r\nX-A: " + std::string(600000, 'a') + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           "2\r\nhi\r\n0\r\n" + Repeat("X-T: " + std::string(60000, 't') + "\r\n", 8) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"chunk past the body limit", kChunked + "1000001\r\n", "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  ExpectRefused(port, cases);
}

// Framing that leaves a body's end or the meant host open: 400, and what follows is never
// read as a request of its own.
TEST_F(ServerTest, AmbiguousFramingIsRefused) {
  const std::string smuggled = "GET /html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto coded = [&](const std::string& fields) {
    return "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" + smuggled;
  };
  const Refusal cases[] = {
      {"gzip", coded("Transfer-Encoding: gzip\r\n"), "HTTP/1.1 400 Bad Request\r\n"},
      {"identity", coded("Transfer-Encoding: identity\r\n"), "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked, identity", coded("Transfer-Encoding: chunked, identity\r\n"), "HTTP/1.1 400 Bad Request\r\n"},
      {"xchunked", coded("Transfer-Encoding: xchunked\r\n"), "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked twice", coded("Transfer-Encoding: chunked, chunked\r\n"), "HTTP/1.1 400 Bad Request\r\n"},
      {"empty", coded("Transfer-Encoding: \r\n"), "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked, then gzip in a second field", coded("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two hosts", "GET /html HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two equal hosts", "GET /html HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  ExpectRefused(port, cases);
  // Codings that end in chunked, in any case and over several fields, are read as before.
  for (const std::string fields : {"Transfer-Encoding: Chunked\r\n", "Transfer-Encoding: gzip, chunked\r\n",
                                   "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(fields);
    RawConn c(port);
    c.Send("POST /echo/te HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n2\r\nhi\r\n0\r\n\r\n" + smuggled);
    EXPECT_EQ(c.Answer().second, "POST|/echo/te|/echo/te||hi");
    EXPECT_EQ(c.Answer().second, "<html><body>hi</body></html>");
  }
}

TEST_F(ServerTest, ExpectContinueGetsTheGoAhead) {
  RawConn c(port);
  c.Send("PUT /echo/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // An interim answer is a head alone. The body is held back until it arrives, as a client that
  // sends Expect would do.
  auto [interim, none] = c.Answer(true);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  auto [head, body] = c.Answer();
  EXPECT_EQ(body, "PUT|/echo/up|/echo/up||data");
}

TEST_F(ServerTest, HeaderValuesCannotStartNewLines) {
  RawConn c(port);
  // %0d%0a decodes to a line break in the path, which the handler copies into Location.
  c.Send("GET /inject/%0d%0aSet-Cookie:%20evil HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto [head, body] = c.Answer();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 301")) << head;
  // Looks for a line that begins with the name; the same text inside the Location value would do
  // no harm.
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
}

// A handler that throws and a file that fails halfway must look the same to the caller: no status
// line, no partial body, just a close. The client therefore reports an error instead of an answer.
TEST_F(ServerTest, FailingHandlersCloseWithoutAnAnswer) {
  for (const std::string target : {"/panic", "/files/broken.txt"}) {
    SCOPED_TRACE(target);
    LogCapture log;
    RawConn c(port);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(c.Closed());
    // Looked up without waiting, so the line has to be logged before the connection closes. The
    // text stops at the colon because the client's port varies.
    EXPECT_TRUE(log.Has("http: panic serving 127.0.0.1:")) << target;
    auto resp = http::Get(URL(target), 5s);
    EXPECT_FALSE(resp);
  }
}

//-----------------------------------------------------------------------------
// Callers that try to hold the server's memory, threads or time

// The start time of this process's thread tid, in clock ticks since boot (0 once it is gone).
unsigned long long ThreadStart(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream rest(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {  // the 22nd field
  }
  return rest ? std::stoull(field) : 0;
}

// This process's threads by id, each with its start time: ids are reused.
using ThreadSet = std::map<std::string, unsigned long long>;
ThreadSet Threads() {
  ThreadSet ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids[e.path().filename()] = ThreadStart(e.path().filename());
  return ids;
}

// How many threads run now that had not started when before was taken. Threads of earlier
// tests (a connection still closing) may end meanwhile, so a plain count of them would not do.
int ThreadsSince(const ThreadSet& before) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = e.path().filename();
    auto old = before.find(tid);
    if (old == before.end()) {
      ++n;
    } else {
      const auto start = ThreadStart(tid);  // 0: it has just ended
      n += start != 0 && start != old->second;
    }
  }
  return n;
}

// This process's resident memory in KiB.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  // The line reads "VmRSS:", blanks, a number and "kB"; stol skips the blanks and stops after the
  // digits. -1 means no such line.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Sanitizers keep freed memory for a while, so resident memory shows nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Waits (at most a minute) until pred holds; whether it does.
template <class Pred>
bool Eventually(Pred pred) {
  // 600 rounds of 100 ms make the minute. pred runs once more for the result, so it must bear
  // being called repeatedly.
  for (int i = 0; i < 600 && !pred(); ++i) std::this_thread::sleep_for(100ms);
  return pred();
}

// A body to /echo/a that claims its declared 1000 bytes, then waits for the go-ahead's answer.
std::unique_ptr<RawConn> HoldBudget(int port) {
  auto holder = std::make_unique<RawConn>(port);
  holder->Send("POST /echo/a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(holder->Answer(true).first, "HTTP/1.1 100 Continue\r\n\r\n");
  return holder;
}

TEST(Hostile, BodiesShareOneBudget) {
  const int port = Serve({.bodyBytes = 1000, .bodyBudget = 1500, .smallBody = 100});
  ASSERT_GT(port, 0);
  auto held = HoldBudget(port);
  RawConn& holder = *held;

  const Refusal cases[] = {
      {"declared", "POST /echo/b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 600\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n"},
      {"growing", kChunked + "190\r\n" + std::string(400, 'c') + "\r\n65\r\n", "HTTP/1.1 503 Service Unavailable\r\n"},
      {"decoded past the body limit", kChunked + "1f4\r\n" + std::string(500, 'c') + "\r\n1f5\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  ExpectRefused(port, cases);
  // Within the budget, and once the first body is done the whole budget is back.
  RawConn small(port);
  small.Send("POST /echo/s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 500\r\n\r\n" + std::string(500, 's'));
  EXPECT_EQ(small.Answer().second, "POST|/echo/s|/echo/s||" + std::string(500, 's'));
  holder.Send(std::string(1000, 'a'));
  EXPECT_EQ(holder.Answer().second, "POST|/echo/a|/echo/a||" + std::string(1000, 'a'));
  RawConn after(port);
  after.Send(kChunked + "3e8\r\n" + std::string(1000, 'd') + "\r\n0\r\n\r\n");
  EXPECT_EQ(after.Answer().second, "POST|/echo/|/echo/||" + std::string(1000, 'd'));
}

// A body too large for memory throws while it is read: that connection ends, nothing else.
TEST(Hostile, ExceptionWhileReadingEndsOnlyItsConnection) {
  // With both limits at the maximum, the declared length of 2^64 - 1 passes them and fails only
  // when memory is wanted for it.
  const std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  const int port = Serve({.bodyBytes = unlimited, .bodyBudget = unlimited});
  ASSERT_GT(port, 0);
  LogCapture log;
  RawConn c(port);
  c.Send("POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18446744073709551615\r\n\r\n");
  EXPECT_TRUE(c.ClosedSilently());
  EXPECT_TRUE(Eventually([&] { return log.Has("http: panic serving 127.0.0.1:"); }));
  // A new connection to the same server shows that it has survived the exception.
  auto resp = http::Get("http://127.0.0.1:" + std::to_string(port) + "/html", 5s);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->status, 200);
}

// While large bodies hold the whole budget, small ones (a settings save) are still read; a
// chunked body counts once it grows past a small one.
TEST(Hostile, SmallBodiesStayOutsideTheBudget) {
  const int port = Serve({.bodyBytes = 1000, .bodyBudget = 1000, .smallBody = 100});
  ASSERT_GT(port, 0);
  auto holder = HoldBudget(port);

  struct Case {
    std::string name, request, body;
  } served[] = {
      {"declared", "POST /echo/s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 's'),
       std::string(100, 's')},
      {"chunked", kChunked + "3c\r\n" + std::string(60, 'c') + "\r\n28\r\n" + std::string(40, 'c') + "\r\n0\r\n\r\n",
       std::string(100, 'c')},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.Send(c.request);
    auto [head, body] = conn.Answer();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_TRUE(body.ends_with("||" + c.body)) << body;
  }
  const Refusal cases[] = {
      {"declared past a small body", "POST /echo/b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 101\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n"},
      {"chunked past a small body", kChunked + "3c\r\n" + std::string(60, 'c') + "\r\n29\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n"},
  };
  ExpectRefused(port, cases);
}

// A body that comes slower than the least rate is cut off once its grace is over, however
// short its pauses; one at a fair rate is read whole.
TEST(Hostile, TricklingBodiesAreCutOff) {
  const int port = Serve({.bodyGap = 5s, .bodyGrace = 300ms, .bodyRate = 2000});
  ASSERT_GT(port, 0);
  struct Case {
    std::string name, head;
    std::string piece;  // sent every 50 ms
  } cases[] = {
      {"declared", "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", "x"},
      {"chunked", kChunked, "1\r\nx\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.Send(c.head);
    int pieces = 0;
    for (; pieces < 100 && !conn.ClosedNow(); ++pieces) {  // 5 s at most: the gap is never reached
      conn.Send(c.piece);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(pieces, 100) << "the trickling body was never cut off";
  }
  // 3200 bytes in 0.4 s: four times the least rate, past the grace.
  RawConn fair(port);
  fair.Send("POST /echo/f HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3200\r\n\r\n");
  for (int i = 0; i < 8; ++i) {
    fair.Send(std::string(400, 'f'));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(fair.Answer().second, "POST|/echo/f|/echo/f||" + std::string(3200, 'f'));
}

// A client that never reads its answer is dropped once the answer makes no progress for the
// write time-out, and one that reads a little now and then once the answer falls below the
// least rate: its thread ends and the answer's memory goes back.
TEST(Hostile, ReadersThatDoNotReadAreDropped) {
  const int port = Serve({.write = 300ms, .writeRate = 256u << 20});  // /big may take 0.55 s
  ASSERT_GT(port, 0);
  const ThreadSet threads = Threads();
  const long rss = RssKiB();
  for (const bool sips : {false, true}) {
    SCOPED_TRACE(sips ? "reads 2 MiB every 100 ms" : "never reads");
    RawConn reader(port);
    if (!sips) reader.SmallReceiveBuffer();
    reader.Send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(Eventually([&] { return ThreadsSince(threads) > 0; }));
    // Enough each time for the server to go on writing; the whole answer would take 3.2 s.
    int sipped = 0;
    for (; sips && sipped < 40 && reader.Sip(2u << 20); ++sipped) std::this_thread::sleep_for(100ms);
    EXPECT_LT(sipped, 30) << "the slow reader was never dropped";
    EXPECT_TRUE(Eventually([&] { return ThreadsSince(threads) == 0; })) << ThreadsSince(threads) << " threads left";
    if (!kSanitized) EXPECT_LT(RssKiB(), rss + 16 * 1024) << "KiB resident, " << rss << " before";
    // What it got was cut short: the connection was reset, not ended as if the answer were whole.
    EXPECT_LT(reader.SkipAnswer(), kBigAnswer);
  }
  auto resp = http::Get("http://127.0.0.1:" + std::to_string(port) + "/html", 5s);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->body, "<html><body>hi</body></html>");
}

// After a large answer a keep-alive connection keeps no room for it while it asks for small ones.
TEST(Hostile, LargeAnswersLeaveNoRoomBehind) {
  if (kSanitized) GTEST_SKIP() << "sanitizers keep freed memory";
  const int port = Serve();
  ASSERT_GT(port, 0);
  RawConn c(port);
  c.Send("GET /html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.Answer().second, "<html><body>hi</body></html>");
  const long rss = RssKiB();
  c.Send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.SkipAnswer(), kBigAnswer);
  c.Send("GET /html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.Answer().second, "<html><body>hi</body></html>");
  EXPECT_LT(RssKiB(), rss + 16 * 1024) << "KiB resident, " << rss << " before";
}

TEST(Hostile, SlowAndIdleConnectionsAreClosed) {
  // Each limit is far below the ten seconds that ClosedSilently waits, so a connection still open
  // by then fails its row.
  const int port = Serve({.headerTime = 300ms, .bodyGap = 300ms, .idle = 300ms});
  ASSERT_GT(port, 0);
  struct Case {
    std::string name, request;
    // Such an answer has to be read first, or its bytes would make ClosedSilently false.
    bool answered;  // the request before the pause is answered
  } cases[] = {
      {"idle from the start", "", false},
      {"idle after an answer", "GET /html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"header cut short", "GET /html HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
      {"body cut short", "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc", false},
      {"chunk cut short", kChunked + "a\r\nabc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    conn.Send(c.request);
    if (c.answered) EXPECT_EQ(conn.Answer().second, "<html><body>hi</body></html>");
    EXPECT_TRUE(conn.ClosedSilently());
  }
}

// Thousands of idle connections leave room for a new caller; a header trickled a line at a time
// is cut off at its time-out; afterwards the server is back to its threads and memory.
TEST(Hostile, ManyIdleConnectionsAndATrickle) {
  constexpr int kIdle = 3000;
  plat::os::RaiseOpenFileLimit();
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2 * kIdle + 200) GTEST_SKIP() << "open-file limit " << lim.rlim_cur;
  const int port = Serve({.headerTime = 500ms});
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/html";
  const ThreadSet threads = Threads();
  ASSERT_TRUE(http::Get(url, 5s));  // the memory that any answer takes is in use before the attack
  ASSERT_TRUE(Eventually([&] { return ThreadsSince(threads) == 0; }));
  const long rss = RssKiB();

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawConn>(port));
  EXPECT_TRUE(Eventually([&] { return ThreadsSince(threads) >= kIdle; })) << ThreadsSince(threads) << " threads";
  auto resp = http::Get(url, 10s);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->body, "<html><body>hi</body></html>");

  RawConn trickle(port);
  trickle.Send("GET /html HTTP/1.1\r\n");
  int lines = 0;
  for (; lines < 200 && !trickle.ClosedNow(); ++lines) {
    trickle.Send(fmt::format("X-Line-{}: a\r\n", lines));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(lines, 200) << "the trickling header was never cut off";

  idle.clear();
  EXPECT_TRUE(Eventually([&] { return ThreadsSince(threads) == 0; })) << ThreadsSince(threads) << " threads left";
  if (!kSanitized) EXPECT_LT(RssKiB(), rss + 16 * 1024) << "KiB resident, " << rss << " before";
}

TEST(Client, Errors) {
  SilentListener silent;
  SilentListener closed;
  // Binding and then closing gives a port that was free a moment ago, where a connection is
  // refused instead of waiting.
  const int closedPort = closed.port;
  ::close(closed.fd);
  // Keeps the destructor from closing a descriptor number that may by then belong to something
  // else.
  closed.fd = -1;
  struct Case {
    std::string url, error;
  } cases[] = {
      {"https://127.0.0.1/", "unsupported protocol scheme \"https\""},
      {"127.0.0.1:80/", "unsupported protocol scheme"},
      {"http:///x", "no Host in request URL"},
      {"http://127.0.0.1:x/", "invalid port"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", "dial tcp 127.0.0.1:" + std::to_string(closedPort)},
      {"http://127.0.0.1:" + std::to_string(silent.port) + "/api/nw/check", "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Only the silent listener uses up the 300 ms; the other rows fail before any answer is
    // awaited.
    auto resp = http::Get(c.url, 300ms);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().text.starts_with("Get \"" + c.url + "\": ")) << resp.error().text;
    EXPECT_NE(resp.error().text.find(c.error), std::string::npos) << resp.error().text;
  }
}

TEST(ListenAndServe, FailsAtOnceWhenItCannotListen) {
  // Holds the port on all addresses, because the first row's address names no host.
  SilentListener taken(htonl(INADDR_ANY));
  struct Case {
    std::string addr, error;
  } cases[] = {
      {":" + std::to_string(taken.port), "bind"},
      {"nonsense", "missing port"},
      {":99999", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // Shared with a detached thread: if ListenAndServe wrongly began to serve, it would not
    // return, and the thread would outlive this round.
    auto done = std::make_shared<std::promise<plat::Error>>();
    std::thread([done, addr = c.addr] {
      // Static for the same reason, as a server that did start would go on using it after the
      // test.
      static http::ServeMux mux;
      done->set_value(http::ListenAndServe(addr, mux));
    }).detach();
    auto f = done->get_future();
    // Checked before get(), which would otherwise block for as long as the server ran.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "it serves instead of failing";
    EXPECT_NE(f.get().text.find(c.error), std::string::npos);
  }
}

}  // namespace
