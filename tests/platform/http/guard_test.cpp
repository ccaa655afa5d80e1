// Requests from other web sites and from names that rebind to this machine: refused before
// any handler runs, while the program's own callers pass.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/fakes.h"
#include "platform/http/internal.h"
#include "support/log_capture.h"

namespace {

namespace http = plat::http;
namespace internal = plat::http::internal;

// A name can be made to resolve to this machine, while a literal address can't be pointed
// elsewhere, so localhost is the one name let in. An IPv4 address needs four decimal parts up to
// 255, and shortened, hexadecimal or single-number forms are refused. IPv6 needs its brackets and
// no zone. A port may be missing, but after a colon it must be digits and at most 65535.
TEST(Guard, HostNames) {
  struct {
    std::string host;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"localhost:3262", true},
      {"LocalHost:80", true},
      {"127.0.0.1", true},
      {"127.0.0.1:3262", true},
      {"192.168.1.20:3262", true},  // the machine's address on the network
      {"0.0.0.0:3262", true},
      {"[::1]", true},
      {"[::1]:3262", true},
      {"[fe80::1]:3262", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:3262", false},
      {"localhost.", false},
      {"localhost.evil.example:3262", false},
      {"127.0.0.1.nip.io:3262", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"2130706433", false},
      {"256.0.0.1", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[fe80::1%25eth0]:3262", false},
      {"[localhost]", false},
      {"localhost:", false},
      {"localhost:65536", false},
      {"localhost:32a", false},
      {"localhost:+80", false},
      {"127.0.0.1:3262:1", false},
      {"user@127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(internal::HostAllowed(c.host), c.allowed);
  }
}

TEST(Guard, SameOrigin) {
  struct {
    std::string origin, host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:3262", "127.0.0.1:3262", true},
      {"http://localhost:3262", "localhost:3262", true},
      {"HTTP://LOCALHOST:3262", "localhost:3262", true},
      {"http://localhost", "localhost:80", true},  // the default port is left out
      {"http://localhost:80", "localhost", true},
      {"http://[::1]:3262", "[::1]:3262", true},
      {"http://localhost:3262", "127.0.0.1:3262", false},
      {"http://127.0.0.1:3263", "127.0.0.1:3262", false},
      {"http://127.0.0.1", "127.0.0.1:3262", false},
      {"https://127.0.0.1:3262", "127.0.0.1:3262", false},
      {"null", "127.0.0.1:3262", false},
      {"", "127.0.0.1:3262", false},
      {"http://", "", false},
      {"http://127.0.0.1:3262/", "127.0.0.1:3262", false},
      {"http://127.0.0.1:3262", "", false},
      {"file://", "127.0.0.1:3262", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " against " + c.host);
    EXPECT_EQ(internal::SameOrigin(c.origin, c.host), c.same);
  }
}

// Through the route table: a refused request reaches no handler, answers 403 with its reason
// and logs one line; every other one is served as before.
TEST(Guard, RouteTableRefusesBeforeAnyHandler) {
  const std::string kHost = "127.0.0.1:3262";
  // What a browser sends as Origin from a page that was loaded through kHost.
  const std::string kSelf = "http://127.0.0.1:3262";
  const std::string kHostText = "403 host not allowed\n";
  const std::string kOriginText = "403 cross-origin request not allowed\n";
  const std::string kSiteText = "403 cross-site request not allowed\n";
  // The checks run in a fixed order, and the first that fails gives the reason. Host is checked on
  // every path: the rebinding name under /api/ is refused for its host although its Origin agrees
  // with it. Origin and then Sec-Fetch-Site matter only under /api/, so /index.html and /apix pass
  // with a foreign Origin. Without an Origin, both cross-site and same-site are refused, in any
  // letter case, while none passes.
  struct {
    std::string what, method, path;
    // The plain caller adds no fields and passes, but an empty Host or an empty Origin is refused.
    // A missing field and an empty one must therefore stay distinct.
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string body;  // of a refusal
  } cases[] = {
      {"a plain caller", "POST", "/api/config/settings", {}, 200, ""},
      {"a probe of a second start", "GET", "/api/nw/check", {{"Host", kHost}}, 200, ""},
      {"the front end", "POST", "/api/config/settings",
       {{"Host", kHost}, {"Origin", kSelf}, {"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {"the front end by name", "GET", "/api/ksevm/evms",
       {{"Host", "localhost:3262"}, {"Origin", "http://localhost:3262"}}, 200, ""},
      {"a typed address", "GET", "/api/nw/start", {{"Host", kHost}, {"Sec-Fetch-Site", "none"}}, 200, ""},
      {"the shell page's redirect", "GET", "/", {{"Host", kHost}, {"Sec-Fetch-Site", "cross-site"}}, 200, ""},
      {"a foreign page's link to a file", "GET", "/index.html",
       {{"Host", kHost}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200, ""},
      {"a path that only starts alike", "POST", "/apix", {{"Host", kHost}, {"Origin", "null"}}, 200, ""},
      {"a rebinding name", "GET", "/", {{"Host", "evil.example:3262"}}, 403, kHostText},
      {"a rebinding name under /api/", "POST", "/api/config/settings",
       {{"Host", "evil.example:3262"}, {"Origin", "http://evil.example:3262"}, {"Sec-Fetch-Site", "same-origin"}},
       403, kHostText},
      {"an empty Host", "GET", "/api/nw/check", {{"Host", ""}}, 403, kHostText},
      {"another port", "POST", "/api/config/settings",
       {{"Host", kHost}, {"Origin", "http://127.0.0.1:8000"}, {"Sec-Fetch-Site", "same-site"}}, 403, kOriginText},
      {"a sandboxed page", "POST", "/api/ksevm/evms/B/address/160/params", {{"Host", kHost}, {"Origin", "null"}}, 403,
       kOriginText},
      {"an empty Origin", "PUT", "/api/regcontrol/compile", {{"Host", kHost}, {"Origin", ""}}, 403, kOriginText},
      {"another name for this host", "POST", "/api/config/settings",
       {{"Host", kHost}, {"Origin", "http://localhost:3262"}}, 403, kOriginText},
      {"an image on another site", "GET", "/api/nw/start", {{"Host", kHost}, {"Sec-Fetch-Site", "cross-site"}}, 403,
       kSiteText},
      {"an image on another port", "GET", "/api/nw/start", {{"Host", kHost}, {"Sec-Fetch-Site", "Same-Site"}}, 403,
       kSiteText},
      // Operations that a navigation triggers: only hosts that a browser guards as local.
      {"a window by name", "GET", "/api/nw/start", {{"Host", "localhost:8080"}}, 200, ""},
      {"a window through another loopback address", "GET", "/api/nw/start", {{"Host", "127.7.0.1"}}, 200, ""},
      {"a window through IPv6 loopback", "GET", "/api/nw/start", {{"Host", "[0:0:0:0:0:0:0:1]:3262"}}, 200, ""},
      {"a window for a plain tool", "GET", "/api/nw/start", {}, 200, ""},
      {"the exit button's redirect", "GET", "/api//nw/stop/AB12", {{"Host", kHost}}, 301, ""},
      {"the list through the network", "GET", "/api/nw/check", {{"Host", "192.168.1.20:3262"}}, 200, ""},
      {"a path that only starts alike through the network", "GET", "/api/nw/startx", {{"Host", "0.0.0.0"}}, 200,
       ""},
      {"a window through the network", "GET", "/api/nw/start", {{"Host", "192.168.1.20:3262"}}, 403, kHostText},
      {"a window through a mapped loopback", "GET", "/api/nw/start", {{"Host", "[::ffff:127.0.0.1]:3262"}}, 403,
       kHostText},
      {"a window through any address", "GET", "/api/nw/start", {{"Host", "0.0.0.0:3262"}}, 403, kHostText},
      {"a window through any IPv6 address", "GET", "/api/nw/start", {{"Host", "[::]:3262"}}, 403, kHostText},
      {"a window through a mapped any address", "GET", "/api/nw/start", {{"Host", "[::ffff:0.0.0.0]"}}, 403,
       kHostText},
      {"a window with a trailing slash", "GET", "/api/nw/start/", {{"Host", "0.0.0.0"}}, 403, kHostText},
      {"a window through a redirect", "GET", "/api/./nw//start", {{"Host", "0.0.0.0"}}, 403, kHostText},
      {"a stop through the network", "GET", "/api/nw/stop/AB12", {{"Host", "10.0.0.5"}}, 403, kHostText},
      {"a stop through a redirect", "GET", "/api//nw/stop/AB12", {{"Host", "[::]"}}, 403, kHostText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    // Each case gets its own table, because the limit on refusal lines is counted per table and
    // would otherwise carry over from case to case.
    http::ServeMux mux;
    mux.Handle("/api/", [&](http::ResponseWriter& w, const http::Request&) { ++calls, w.Write("api"); });
    mux.Handle("/", [&](http::ResponseWriter& w, const http::Request&) { ++calls, w.Write("root"); });
    mux.LoopbackOnly("/api/nw/start");
    // The trailing slash makes this a prefix, so /api/nw/stop/AB12 falls under it.
    mux.LoopbackOnly("/api/nw/stop/");
    http::Request r = httptest::MakeRequest(c.method, c.path);
    for (const auto& [name, value] : c.fields) r.header.Add(name, value);
    test_support::LogCapture log;
    httptest::Recorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(calls, 0);
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
      // Stops the test when there is no line, since the next check reads lines[0].
      ASSERT_EQ(log.lines.size(), 1u);
      // Cuts the reason out of the body: "403 host not allowed\n" has 21 bytes, and 21 - 5 = 16 of
      // them from offset 4 are "host not allowed". The path is logged as the caller sent it, not
      // cleaned.
      EXPECT_EQ(log.lines[0].find("http: refused " + c.method + " " + c.path + ": " + c.body.substr(4, c.body.size() - 5)),
                0u)
          << log.lines[0];
    } else if (c.status != 301) {
      // A 301 is left out of this branch because it comes from the table itself, not from a
      // handler.
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

// The refusal's log line holds a few hundred bytes of each of the caller's texts.
TEST(Guard, LogLineCutsTheCallersTexts) {
  http::ServeMux mux;
  mux.Handle("/", [](http::ResponseWriter& w, const http::Request&) { w.Write("root"); });
  // With its slash the path has 100001 bytes; 256 are kept, which leaves the 99745 named in the
  // line. The three texts differ in letter and length, so a mix-up between them would show.
  const std::string path = "/" + std::string(100000, 'p');
  http::Request r = httptest::MakeRequest("GET", path);
  r.header.Add("Host", std::string(200000, 'h'));
  // The request is refused for its Host, yet the line quotes the Origin too, so that text needs
  // its own cut.
  r.header.Add("Origin", std::string(300000, 'o'));
  test_support::LogCapture log;
  httptest::Recorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 403);
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string& l = log.lines[0];
  EXPECT_NE(l.find(path.substr(0, 256) + "... (99745 more bytes): host not allowed"), std::string::npos) << l;
  EXPECT_NE(l.find("Host \"" + std::string(256, 'h') + "... (199744 more bytes)\""), std::string::npos) << l;
  EXPECT_NE(l.find("Origin \"" + std::string(256, 'o') + "... (299744 more bytes)\""), std::string::npos) << l;
  // Three cuts of 256 bytes make 768, and the rest is left for the fixed words and the counts.
  EXPECT_LT(l.size(), 1500u);
}

// A flood of refusals writes 20 lines a second; once the second is over, the next request
// writes a line that counts the others, so that every refusal is told of.
TEST(Guard, RefusalLinesAreBoundedEachSecond) {
  http::ServeMux mux, other;
  for (auto* m : {&mux, &other}) m->Handle("/", [](http::ResponseWriter& w, const http::Request&) { w.Write("root"); });
  http::Request r = httptest::MakeRequest("GET", "/");
  r.header.Add("Host", "evil.example");
  test_support::LogCapture log;
  auto refuse = [&](const http::ServeMux& m) {
    httptest::Recorder w;
    m.ServeHTTP(w, r);
    EXPECT_EQ(w.status, 403);
  };
  // The duration is kept because the checks below depend on how many seconds the flood touched.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) refuse(mux);
  const auto took = std::chrono::steady_clock::now() - start;
  refuse(other);  // each route table keeps its own count
  // Longer than a second, so that the flood's last second is over when the next request arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The next request that passes tells the count of the flood.
  http::Request fine = httptest::MakeRequest("GET", "/");
  httptest::Recorder ok;
  // A request that passes is enough to bring out the count; it needn't be another refusal.
  mux.ServeHTTP(ok, fine);
  EXPECT_EQ(ok.status, 200);
  ASSERT_FALSE(log.lines.empty());
  if (took < std::chrono::seconds(1))  // else the last second of the flood may have had room for all
    EXPECT_NE(log.lines.back().find(" more requests refused in a second, not logged"), std::string::npos)
        << log.lines.back();
  // Falls into a new second, so it is logged in full and becomes the last line, as the final check
  // expects.
  refuse(mux);

  std::size_t refused = 0;
  std::uint64_t counted = 0;
  for (const std::string& l : log.lines) {
    if (l.starts_with("http: refused GET /: host not allowed")) ++refused;
    unsigned long long n = 0;
    // sscanf returns 1 only if a number follows "http: ", so the ordinary refusal lines add
    // nothing.
    if (std::sscanf(l.c_str(), "http: %llu more requests refused in a second, not logged", &n) == 1) counted += n;
  }
  // The flood spans a second or two (more on a slow machine), each with its 20 lines.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count() + 1;
  EXPECT_LE(refused, static_cast<std::size_t>(20 * seconds + 2)) << refused << " lines in " << seconds << " s";
  // At least 20 lines from the flood, one from the other table and one from the last refusal.
  EXPECT_GE(refused, 22u);
  // 500 + 1 + 1 refusals, each either logged or counted. When the flood fits in one second, that
  // is 22 lines and a count of 480.
  EXPECT_EQ(refused + counted, 502u);
  EXPECT_TRUE(log.lines.back().starts_with("http: refused GET /")) << log.lines.back();
}

}  // namespace
