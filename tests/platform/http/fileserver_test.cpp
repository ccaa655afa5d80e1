/*
 * Checks the handler that http::FileServer returns against an in-memory tree, with no sockets.
 * Serve builds a request, runs the handler into a Recorder and returns it, and the tests then
 * compare status, header fields and body. The fixture and the handler share one MemFS, so a test
 * can add files or set a read failure after construction and the next request meets them. That
 * MemFS also records opened paths and size queries, which some tests use to check how an answer
 * was made. gtest builds a new fixture for each test, but the records pile up over the requests
 * within one test.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/fakes.h"

namespace {

using httptest::kModTime;
using httptest::MemFS;
using httptest::Recorder;
namespace http = plat::http;

const std::string kIndex = "<!DOCTYPE html><html>home</html>";
// Nothing in these bytes marks them as a script, so the text/javascript expected for
// /scripts/app.js has to come from the file's name.
const std::string kApp = "var x = 1;\n";

class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest() : fs(std::make_shared<MemFS>()), handler(http::FileServer(fs)) {
    fs->AddFile("/index.html", kIndex);
    fs->AddFile("/scripts/app.js", kApp);
    fs->AddDir("/scripts/controllers");
    fs->AddFile("/notes", "hello world\n");
    // The length is given because a string built from the bare literal would end at the first zero
    // byte and be empty.
    fs->AddFile("/data.bin", std::string("\x00\x01\x02\x03", 4));
    // The name has no extension, so the image/png expected later can only come from the leading
    // bytes.
    fs->AddFile("/picture", "\x89PNG\x0D\x0A\x1A\x0A rest");
    fs->AddFile("/digits.txt", "0123456789");
    fs->AddFile("/empty.txt", "");
    // A default time is the epoch, which the handler takes as no known date: no Last-Modified and
    // no 304.
    fs->AddFile("/epoch.txt", "old", http::Time{});
    // HTTP dates carry whole seconds. The extra half second must be dropped before comparing, or a
    // client that sends back the date it was given would never get a 304.
    fs->AddFile("/fraction.txt", "f", kModTime + std::chrono::milliseconds(500));
    // Listed in this order on purpose: the handler must not sort.
    fs->AddFile("/odd/z.txt", "z");
    fs->AddFile("/odd/a&b <c>.txt", "a");
    // No node goes with this name, so the expected listing leaves it out and a direct request for
    // it gets 404.
    fs->nodes["/odd"].children.push_back("/odd/ghost");  // listed but cannot be opened
    fs->AddFile("/odd/q?#.txt", "q");
    fs->AddDir("/odd/sub");
  }

  // Runs one request through the handler. The query travels apart from the path, without its
  // question mark. Nothing here resets the file system's records, so a test that looks at them
  // either makes a single request or clears the counter first.
  Recorder Serve(const std::string& method, const std::string& path,
                 const std::map<std::string, std::string>& headers = {}, const std::string& query = "") {
    http::Request r = httptest::MakeRequest(method, path, query);
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    Recorder w;
    handler(w, r);
    return w;
  }

  // Must stay declared before handler: members are initialised in this order, and the handler is
  // built from fs.
  std::shared_ptr<MemFS> fs;
  http::Handler handler;
};

// The locations are relative, so the client resolves them against the path it asked for. From
// /scripts, "scripts/" leads to /scripts/; from /scripts/app.js/, "../app.js" leads to
// /scripts/app.js. The query has to survive the redirect.
TEST_F(FileServerTest, Redirects) {
  struct Case {
    std::string path, query, location;
  } cases[] = {
      {"/index.html", "", "./"},
      {"/scripts/index.html", "x=1", "./?x=1"},  // even where there is no such file
      {"/scripts", "", "scripts/"},
      {"/scripts/controllers", "a=b", "controllers/?a=b"},
      {"/scripts/app.js/", "", "../app.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder w = Serve("GET", c.path, {}, c.query);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.h.Get("Location"), c.location);
    EXPECT_EQ(w.body, "");
  }
}

TEST_F(FileServerTest, RootServesItsIndexThroughTheDoubleSlashPath) {
  Recorder w = Serve("GET", "/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kIndex);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.h.Get("Last-Modified"), "Tue, 10 Nov 1970 23:00:00 GMT");
  // The directory is opened first, then its index. Joining "/" and "/index.html" gives two
  // slashes, while /odd/ in the listing test gives one, so a file system has to accept both forms.
  EXPECT_EQ(fs->opened, (std::vector<std::string>{"/", "//index.html"}));
}

TEST_F(FileServerTest, ListingKeepsOrderAndEscapes) {
  Recorder w = Serve("GET", "/odd/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.h.Get("Last-Modified"), "Tue, 10 Nov 1970 23:00:00 GMT");
  // Each name is escaped in two ways: for a URL inside href and for HTML in the visible text. A
  // raw ? or # in the link would start a query or a fragment and cut the name short.
  EXPECT_EQ(w.body,
            "<pre>\n"
            "<a href=\"/z.txt\">/z.txt</a>\n"
            "<a href=\"/a&b%20%3Cc%3E.txt\">/a&amp;b &lt;c&gt;.txt</a>\n"
            "<a href=\"/q%3F%23.txt\">/q?#.txt</a>\n"
            "<a href=\"/sub/\">/sub/</a>\n"
            "</pre>\n");
  // The index is tried even though /odd has none; its failed open is what leads to the listing.
  EXPECT_EQ(fs->opened.at(1), "/odd/index.html");
}

TEST_F(FileServerTest, ListingReadsPastTheFirstHundred) {
  std::string want = "<pre>\n";
  // Names are added from f249 down to f0, so a handler that sorted them would fail here. substr(5)
  // drops "/many" and leaves "/f249".
  for (int i = 0; i < 250; ++i) {
    std::string name = "/many/f" + std::to_string(249 - i);
    fs->AddFile(name, "x");
    want += "<a href=\"" + name.substr(5) + "\">" + name.substr(5) + "</a>\n";
  }
  Recorder w = Serve("GET", "/many/");
  EXPECT_EQ(w.body, want + "</pre>\n");
}

TEST_F(FileServerTest, ContentType) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"/scripts/app.js", "text/javascript; charset=utf-8"},
      {"/digits.txt", "text/plain; charset=utf-8"},
      {"/notes", "text/plain; charset=utf-8"},  // sniffed
      {"/data.bin", "application/octet-stream"},
      {"/picture", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The counter runs on over all requests, so it is cleared for each case; a full answer may
    // then ask for the size once.
    fs->sizeCalls = 0;
    Recorder w = Serve("GET", c.path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(fs->sizeCalls, 1);
    EXPECT_EQ(w.h.Get("Content-Type"), c.type);
    // A sniff must not eat the start of the body.
    EXPECT_EQ(w.body, fs->nodes[c.path].data);
    EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(w.body.size()));
    EXPECT_EQ(w.h.Get("Accept-Ranges"), "bytes");
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  const std::string at = "Tue, 10 Nov 1970 23:00:00 GMT";
  // One second earlier, the smallest step an HTTP date can show.
  const std::string before = "Tue, 10 Nov 1970 22:59:59 GMT";
  struct Case {
    std::string name, method, path;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"same second", "GET", "/scripts/app.js", {{"If-Modified-Since", at}}, 304},
      {"later", "GET", "/scripts/app.js", {{"If-Modified-Since", "Wed, 11 Nov 1970 00:00:00 GMT"}}, 304},
      {"older copy", "GET", "/scripts/app.js", {{"If-Modified-Since", before}}, 200},
      {"old date form", "GET", "/scripts/app.js", {{"If-Modified-Since", "Tuesday, 10-Nov-70 23:00:00 GMT"}}, 304},
      {"asctime form", "GET", "/scripts/app.js", {{"If-Modified-Since", "Tue Nov 10 23:00:00 1970"}}, 304},
      {"unreadable date", "GET", "/scripts/app.js", {{"If-Modified-Since", "yesterday"}}, 200},
      {"sub-second mtime", "GET", "/fraction.txt", {{"If-Modified-Since", at}}, 304},
      {"epoch mtime is no date", "GET", "/epoch.txt", {{"If-Modified-Since", at}}, 200},
      {"HEAD too", "HEAD", "/scripts/app.js", {{"If-Modified-Since", at}}, 304},
      {"not for POST", "POST", "/scripts/app.js", {{"If-Modified-Since", at}}, 200},
      {"directory", "GET", "/odd/", {{"If-Modified-Since", at}}, 304},
      {"directory, older copy", "GET", "/odd/", {{"If-Modified-Since", before}}, 200},
      {"none-match any", "GET", "/scripts/app.js", {{"If-None-Match", "*"}}, 304},
      {"none-match any, POST", "POST", "/scripts/app.js", {{"If-None-Match", "*"}}, 412},
      {"unmodified since before", "GET", "/scripts/app.js", {{"If-Unmodified-Since", before}}, 412},
      {"unmodified since at", "GET", "/scripts/app.js", {{"If-Unmodified-Since", at}}, 200},
      {"if-match without tag", "GET", "/scripts/app.js", {{"If-Match", "\"v1\""}}, 412},
  };
  // If-Modified-Since counts for GET and HEAD and is ignored for POST or when its date can't be
  // read. If-None-Match with * matches any existing file, which means 304 for a GET but 412 for a
  // POST. An If-Match that finds no equal tag also gives 412.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs->sizeCalls = 0;
    Recorder w = Serve(c.method, c.path, c.headers);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(fs->sizeCalls, 0) << "a 304 must not load the data";
      EXPECT_EQ(w.body, "");
      EXPECT_EQ(w.h.Get("Content-Type"), "");
    }
  }
  EXPECT_EQ(Serve("GET", "/epoch.txt").h.Get("Last-Modified"), "");
}

TEST_F(FileServerTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange, body;
  } cases[] = {
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=-100", 206, "bytes 0-9/10", "0123456789"},
      {"bytes= 3-3 ,", 206, "bytes 3-3/10", "3"},
      {"bytes=20-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"bytes=x-", 416, "", "invalid range\n"},
      {"items=1-2", 416, "", "invalid range\n"},
      {"bytes=0-9,0-9", 200, "", "0123456789"},  // asks for more than the file: whole file
  };
  // Each digit equals its offset, so the body shows which bytes were sent. With 10 bytes, -3
  // starts at 10 - 3 = 7, and 8-100 is cut to 8-9. A well-formed range that overlaps nothing gets
  // 416 with the file's size in Content-Range; a malformed one gets 416 without that field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Recorder w = Serve("GET", "/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.h.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(w.body, c.body);
    if (c.status != 416) EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(c.body.size()));
  }
  // An empty file answers whole whatever the range.
  EXPECT_EQ(Serve("GET", "/empty.txt", {{"Range", "bytes=5-"}}).status, 200);
}

TEST_F(FileServerTest, IfRangeDecidesBetweenPartAndWhole) {
  Recorder same = Serve("GET", "/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 10 Nov 1970 23:00:00 GMT"}});
  EXPECT_EQ(same.status, 206);
  EXPECT_EQ(same.body, "01");
  // The date differs from the file's, so the client's part may belong to other contents; the whole
  // file is sent rather than a piece that might not fit.
  Recorder changed = Serve("GET", "/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 10 Nov 1970 22:00:00 GMT"}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "0123456789");
}

TEST_F(FileServerTest, MultipleRanges) {
  Recorder w = Serve("GET", "/digits.txt", {{"Range", "bytes=0-1,5-6"}});
  ASSERT_EQ(w.status, 206);
  std::string type = w.h.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // This has to stop the test, since substr below throws when the type is shorter than the prefix.
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string b = type.substr(prefix.size());
  // The fixed length lets the HEAD answer below declare the same total even if its boundary
  // differs.
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(w.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                        "\r\n--" + b + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                        "\r\n--" + b + "--\r\n");
  EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(w.body.size()));

  // HEAD declares the same length without reading.
  Recorder head = Serve("HEAD", "/digits.txt", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(head.h.Get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServerTest, HeadSendsTheLengthOnly) {
  Recorder w = Serve("HEAD", "/scripts/app.js");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(kApp.size()));
  EXPECT_EQ(w.h.Get("Content-Type"), "text/javascript; charset=utf-8");
}

// The answer follows the kind of the open's error, whatever its text says.
TEST_F(FileServerTest, FailedOpens) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/missing", 404, "404 page not found\n"},
      {"/scripts/missing.js", 404, "404 page not found\n"},
      {"/odd/ghost", 404, "404 page not found\n"},
      {"/secret", 403, "403 Forbidden\n"},
      {"/locked", 403, "403 Forbidden\n"},
      {"/lying", 404, "404 page not found\n"},
      {"/busy", 404, "404 page not found\n"},  // neither kind: not found, whatever the text
  };
  // The fixture adds no /secret, /locked, /lying or /busy, so their errors come from the fake
  // itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder w = Serve("GET", c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(FileServerTest, UncleanPathIsCleanedBeforeOpening) {
  Recorder w = Serve("GET", "/scripts/../scripts/./app.js");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kApp);
  // The first path opened is already the cleaned one: ".." takes away the first "scripts" and "."
  // drops out.
  EXPECT_EQ(fs->opened.front(), "/scripts/app.js");
}

TEST_F(FileServerTest, ReadErrorAbandonsTheAnswer) {
  fs->AddFile("/broken.txt", std::string(100000, 'b'));
  // The read fails 40000 bytes into 100000, too late to turn a begun answer into an error page.
  // The handler throws instead, and the server tests expect such a connection to close without an
  // answer.
  fs->nodes["/broken.txt"].failAfter = 40000;
  EXPECT_ANY_THROW(Serve("GET", "/broken.txt"));
}

}  // namespace
