#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include "platform/http/http.h"
#include "platform/http/fakes.h"
#include "platform/log/log.h"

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
  // Whether the server closed the connection (nothing more arrives).
  bool Closed() { return buf_.empty() && !Fill(); }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool Fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// A listening socket that never accepts or answers.
struct SilentListener {
  int fd, port;
  explicit SilentListener(in_addr_t host = htonl(INADDR_LOOPBACK)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = host;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

using LogCapture = test_support::LogCapture;

//-----------------------------------------------------------------------------
// One server for the whole suite; it runs until the test program ends.

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (port != 0) return;
    auto* mux = new http::ServeMux;  // lives as long as the server threads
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
    mux->Handle("/panic", [](http::ResponseWriter&, const http::Request&) -> void { throw std::runtime_error("boom"); });
    auto fs = std::make_shared<httptest::MemFS>();
    fs->AddFile("/files/ok.txt", "fine");
    fs->AddFile("/files/broken.txt", std::string(100000, 'b'));
    fs->nodes["/files/broken.txt"].failAfter = 50000;
    mux->Handle("/files/", http::FileServer(fs));

    auto ready = std::make_shared<std::promise<int>>();
    std::thread([mux, ready] {
      auto err = http::ListenAndServeNotify("127.0.0.1:0", *mux, [&](int p) { ready->set_value(p); });
      try {
        ready->set_value(-1);
      } catch (const std::future_error&) {
      }
      (void)err;
    }).detach();
    auto f = ready->get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    port = f.get();
    ASSERT_GT(port, 0);
  }
  static std::string URL(const std::string& target) { return "http://127.0.0.1:" + std::to_string(port) + target; }
  static inline int port = 0;
};

TEST_F(ServerTest, ClientAndServer) {
  struct Case {
    std::string target;
    int status;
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
  c.Send("GET /html HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [head1, body1] = c.Answer();
  EXPECT_TRUE(head1.starts_with("HTTP/1.1 200 OK\r\n")) << head1;
  EXPECT_NE(head1.find("Content-Length: 28\r\n"), std::string::npos) << head1;
  EXPECT_EQ(body1, "<html><body>hi</body></html>");

  // HEAD: the length of the GET, no body; the next answer must start right after the head.
  c.Send("HEAD /html HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [head2, body2] = c.Answer(true);
  EXPECT_NE(head2.find("Content-Length: 28\r\n"), std::string::npos) << head2;

  // Two requests in one send, the second with a chunked body.
  c.Send("GET /late-header HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /echo/p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  auto [head3, body3] = c.Answer();
  EXPECT_TRUE(head3.starts_with("HTTP/1.1 202 Accepted\r\n")) << head3;
  EXPECT_EQ(head3.find("X-Late"), std::string::npos) << head3;
  auto [head4, body4] = c.Answer();
  EXPECT_EQ(body4, "POST|/echo/p|/echo/p||hello");

  c.Send("GET /html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto [head5, body5] = c.Answer();
  EXPECT_NE(head5.find("Connection: close\r\n"), std::string::npos) << head5;
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, Http10ClosesAfterTheAnswer) {
  RawConn c(port);
  c.Send("GET /html HTTP/1.0\r\n\r\n");
  auto [head, body] = c.Answer();
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  EXPECT_EQ(body, "<html><body>hi</body></html>");
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, RejectedRequests) {
  struct Case {
    std::string name, request, statusLine;
  } cases[] = {
      {"bad escape", "GET /echo/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"body too large", "POST /echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"header too large", "GET /html HTTP/1.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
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

TEST_F(ServerTest, ExpectContinueGetsTheGoAhead) {
  RawConn c(port);
  c.Send("PUT /echo/up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto [interim, none] = c.Answer(true);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  auto [head, body] = c.Answer();
  EXPECT_EQ(body, "PUT|/echo/up|/echo/up||data");
}

TEST_F(ServerTest, HeaderValuesCannotStartNewLines) {
  RawConn c(port);
  c.Send("GET /inject/%0d%0aSet-Cookie:%20evil HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [head, body] = c.Answer();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 301")) << head;
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
}

TEST_F(ServerTest, FailingHandlersCloseWithoutAnAnswer) {
  for (const std::string target : {"/panic", "/files/broken.txt"}) {
    SCOPED_TRACE(target);
    LogCapture log;
    RawConn c(port);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(log.Has("http: panic serving 127.0.0.1:")) << target;
    auto resp = http::Get(URL(target), 5s);
    EXPECT_FALSE(resp);
  }
}

TEST(Client, Errors) {
  SilentListener silent;
  SilentListener closed;
  const int closedPort = closed.port;
  ::close(closed.fd);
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
    auto resp = http::Get(c.url, 300ms);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().text.starts_with("Get \"" + c.url + "\": ")) << resp.error().text;
    EXPECT_NE(resp.error().text.find(c.error), std::string::npos) << resp.error().text;
  }
}

TEST(ListenAndServe, FailsAtOnceWhenItCannotListen) {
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
    auto done = std::make_shared<std::promise<plat::Error>>();
    std::thread([done, addr = c.addr] {
      static http::ServeMux mux;
      done->set_value(http::ListenAndServe(addr, mux));
    }).detach();
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "it serves instead of failing";
    EXPECT_NE(f.get().text.find(c.error), std::string::npos);
  }
}

}  // namespace
