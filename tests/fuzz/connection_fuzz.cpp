// The server's connection loop (ServeConnectionForTest) over raw bytes: one or more requests in any
// framing, written into one end of a socket pair, with every limit shrunk so that inputs reach
// it. Nothing may crash, leak or hang, and what comes back must be a row of whole answers:
// each a status line with a status the server gives, a body as long as its Content-Length,
// and nothing after an answer that closes the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.h"
#include "platform/http/fakes.h"
#include "platform/http/http.h"
#include "platform/log/log.h"

namespace {

namespace http = plat::http;
using namespace std::chrono_literals;

const http::ServerLimits kLimits{.headerBytes = 512,
                                 .fieldBytes = 64,
                                 .chunkLineBytes = 16,
                                 .bodyBytes = 256,
                                 .bodyBudget = 200,
                                 .headerTime = 5s,
                                 .bodyGap = 5s,
                                 .idle = 5s,
                                 .smallBody = 64};

const http::ServeMux& Mux() {
  static const http::ServeMux* mux = [] {
    auto* m = new http::ServeMux;
    // No answer body starts like a status line, so a HEAD answer's missing body shows.
    m->Handle("/echo/", [](http::ResponseWriter& w, const http::Request& r) {
      w.Write("echo:" + r.method + "|" + r.path + "|" + r.header.Get("X-A") + "|" + r.body);
    });
    m->Handle("/panic", [](http::ResponseWriter&, const http::Request&) -> void { throw std::runtime_error("boom"); });
    auto fs = std::make_shared<httptest::MemFS>();
    fs->AddFile("/files/a.txt", "a file of some forty bytes, for ranges\n");
    fs->AddDir("/files/dir");
    fs->AddFile("/files/dir/b.html", "<html>b</html>");
    m->Handle("/files/", http::FileServer(fs));
    return m;
  }();
  return *mux;
}

bool Known(int status) {
  switch (status) {
    case 100: case 200: case 206: case 301: case 304: case 400: case 403: case 404: case 412: case 413: case 416:
    case 431: case 503:
      return true;
    default:
      return false;
  }
}

std::string Field(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  auto p = head.find(key);
  if (p == std::string_view::npos) return "";
  p += key.size();
  return std::string(head.substr(p, head.find("\r\n", p) - p));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::log::SwitchToFile("/dev/null");
  (void)Mux();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
  const int client = fds[0];
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::thread writer([client, input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed early
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(client, SHUT_WR);
  });
  std::string out;
  std::thread reader([client, &out] {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(client, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  http::ServeConnectionForTest(fds[1], Mux(), kLimits);
  writer.join();
  reader.join();
  ::close(client);

  std::string_view rest(out);
  bool closed = false;
  while (!rest.empty()) {
    FUZZ_CHECK(!closed, "bytes after an answer that closed the connection: {}", fuzz::Quote(rest.substr(0, 200)));
    FUZZ_CHECK(rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 "), "not a status line: {}",
               fuzz::Quote(rest.substr(0, 200)));
    const auto end = rest.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos, "an answer's head without its end: {}", fuzz::Quote(rest.substr(0, 200)));
    const std::string_view head = rest.substr(0, end + 2);
    rest.remove_prefix(end + 4);
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    FUZZ_CHECK(Known(status), "status {}: {}", status, fuzz::Quote(head));
    if (status == 100) continue;
    closed = Field(head, "Connection") == "close";
    const std::string length = Field(head, "Content-Length");
    if (length.empty() || rest.empty() || rest.starts_with("HTTP/1.")) continue;  // a HEAD answer has no body
    const std::size_t n = std::stoul(length);
    FUZZ_CHECK(rest.size() >= n, "a body of {} bytes for Content-Length {}", rest.size(), n);
    rest.remove_prefix(n);
  }
  return 0;
}
