// The program against callers that misbehave: pages that navigate to it through an address
// that no browser guards, framing that leaves a body's end open, bodies that hold the shared
// budget, floods of refused requests, and pages that frame the front end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/text.h"

namespace {

using e2e::Program;
using test_support::Has;

// A raw connection to the program on 127.0.0.1, closed when it goes.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;

  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until count answers' status lines have come or the program closes the connection
  // (10 s at most); what arrived.
  std::string Answers(int count = std::numeric_limits<int>::max()) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto seen = [&] {
      int n = 0;
      for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    while (seen() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// The status lines in an exchange's text, in order.
std::vector<std::string> StatusLines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = text.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
    out.push_back(text.substr(at, text.find("\r\n", at) - at));
  return out;
}

// One request with these header lines on a connection of its own; the status lines answered.
std::vector<std::string> Exchange(int port, const std::string& request) {
  Raw c(port);
  c.Send(request);
  return StatusLines(c.Answers());
}

// A page on any site navigates to the session service through an address that the browser
// sends no fetch metadata to: no window opens, and without a shell the program does not end.
TEST(Hostile, NavigationsThroughOtherAddressesOpenNoWindow) {
  Program p;
  p.Start({"-server"});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  const std::string port = std::to_string(p.Port());
  const std::vector<std::string> hosts = {"192.168.1.20:" + port, "[::ffff:127.0.0.1]:" + port, "0.0.0.0:" + port,
                                          "[::]:" + port, "[::ffff:0.0.0.0]:" + port};
  for (const std::string& host : hosts) {
    for (const std::string target : {"/api/nw/start", "/api//nw/start", "/api/nw/start/", "/api/nw/stop/A1B2"}) {
      SCOPED_TRACE(host + " " + target);
      EXPECT_EQ(Exchange(p.Port(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, host)),
                std::vector<std::string>{"HTTP/1.1 403 Forbidden"});
    }
  }
  EXPECT_TRUE(p.Running()) << p.Stderr();
  EXPECT_EQ(p.Get("/api/nw/check").body, "[]");
  EXPECT_TRUE(Has(p.ReadFile("logfile.txt"), "http: refused GET /api/nw/start: host not allowed; Host \"0.0.0.0:"));
  // The list stays open to the network, and the program's own callers go on as before.
  EXPECT_EQ(Exchange(p.Port(), "GET /api/nw/check HTTP/1.1\r\nHost: 192.168.1.20\r\nConnection: close\r\n\r\n"),
            std::vector<std::string>{"HTTP/1.1 200 OK"});
  EXPECT_EQ(p.Get("/api/nw/stop/A1B2").status, 404);
  EXPECT_EQ(Exchange(p.Port(), "GET /api//nw/stop/A1B2 HTTP/1.1\r\nHost: localhost:" + port +
                                   "\r\nConnection: close\r\n\r\n"),
            std::vector<std::string>{"HTTP/1.1 301 Moved Permanently"});
}

// A coding list that does not end in chunked, or two hosts: 400 and the connection ends, so
// a body is never served as a request of its own.
TEST(Hostile, AmbiguousFramingIsRefused) {
  Program p;
  p.Start({"-server"});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  const std::string smuggled = "GET /api/nw/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const std::string coding : {"gzip", "identity", "chunked, identity", "xchunked"}) {
    SCOPED_TRACE(coding);
    EXPECT_EQ(Exchange(p.Port(), "POST /api/config/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " +
                                     coding + "\r\n\r\n" + smuggled),
              std::vector<std::string>{"HTTP/1.1 400 Bad Request"});
  }
  EXPECT_EQ(Exchange(p.Port(), "GET /api/nw/check HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"),
            std::vector<std::string>{"HTTP/1.1 400 Bad Request"});
}

// Sixteen callers that declare the largest compile hold the whole body budget and send
// nothing: the front end's settings save is still read and stored.
TEST(Hostile, SettingsSaveWhileLargeBodiesHoldTheBudget) {
  Program p;
  p.Start({"-server"});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  std::vector<std::unique_ptr<Raw>> holders;
  for (int i = 0; i < 16; ++i) {
    holders.push_back(std::make_unique<Raw>(p.Port()));
    holders.back()->Send(
        "PUT /api/regcontrol/compile HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777216\r\n"
        "Expect: 100-continue\r\n\r\n");
    // The go-ahead comes once the body's share is claimed.
    ASSERT_EQ(StatusLines(holders.back()->Answers(1)), std::vector<std::string>{"HTTP/1.1 100 Continue"});
  }
  // Past them, a large body finds no room.
  EXPECT_EQ(Exchange(p.Port(), "PUT /api/regcontrol/compile HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: 1000000\r\n\r\n"),
            std::vector<std::string>{"HTTP/1.1 503 Service Unavailable"});
  auto settings = p.Get("/api/config/settings");
  ASSERT_EQ(settings.status, 200);
  std::string saved = settings.body;
  saved.replace(saved.find("\"Width\":400"), 11, "\"Width\":512");
  EXPECT_EQ(p.Post("/api/config/settings", saved).status, 202);
  EXPECT_TRUE(Has(p.Get("/api/config/settings").body, "\"Width\":512"));
}

// A flood of refused requests on one connection, each with long texts, adds only a few lines
// to the log, and the first refusal after it says how many went unlogged.
TEST(Hostile, RefusalsDoNotFloodTheLog) {
  Program p;
  p.Start({"-server"});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  constexpr int kRefused = 300;
  const std::string request = "GET /" + std::string(30000, 'p') + " HTTP/1.1\r\nHost: evil.example\r\nOrigin: " +
                              std::string(30000, 'o') + "\r\n\r\n";
  Raw c(p.Port());
  std::string all;
  for (int i = 0; i < kRefused; ++i) all += request;
  c.Send(all);
  EXPECT_EQ(StatusLines(c.Answers(kRefused)).size(), static_cast<std::size_t>(kRefused));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  c.Send(request);
  EXPECT_EQ(StatusLines(c.Answers(1)).size(), 1u);

  const std::string log = p.ReadFile("logfile.txt");
  std::size_t lines = 0, counted = 0;
  for (std::size_t at = 0; (at = log.find("http: refused GET /", at)) != std::string::npos; ++at) ++lines;
  for (std::size_t at = 0; (at = log.find("http: ", at)) != std::string::npos; ++at) {
    unsigned long n = 0;
    if (std::sscanf(log.c_str() + at, "http: %lu more requests refused in a second, not logged", &n) == 1) counted += n;
  }
  EXPECT_LE(lines, 60u);
  EXPECT_EQ(lines + counted, kRefused + 1u);
  EXPECT_LT(log.size(), 64u << 10) << "bytes of log";
}

// The front end's files tell the browser that no page may frame them; the REST answers and
// the settings tree are as before.
TEST(Hostile, FrontEndCannotBeFramed) {
  Program p;
  p.Start({"-server"});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  for (const std::string target : {"/", "/scripts/app.js", "/views/main.html"}) {
    SCOPED_TRACE(target);
    auto a = p.Get(target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["x-frame-options"], "DENY");
    EXPECT_EQ(a.headers["content-security-policy"], "frame-ancestors 'none'");
  }
  for (const std::string target : {"/api/nw/check", "/jsonfs/"}) {
    SCOPED_TRACE(target);
    auto a = p.Get(target);
    EXPECT_EQ(a.headers.count("x-frame-options"), 0u);
    EXPECT_EQ(a.headers.count("content-security-policy"), 0u);
  }
}

}  // namespace
