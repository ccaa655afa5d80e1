// The built-in file tree as the program serves it at "/": the start page, redirects,
// listings, conditional requests and byte ranges, checked against the files under app/.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

using e2e::Program;

// Both files and listings are expected to carry this exact text as Last-Modified. It is also sent
// back as If-Modified-Since, where it forms the boundary case.
constexpr const char* kLastModified = "Tue, 10 Nov 1970 23:00:00 GMT";
constexpr const char* kAngular = "/bower_components/angular/angular.js";

// The path must begin with a slash, since it is appended directly to "/app". Binary mode keeps the
// bytes and the size equal to what is on disk. A file that can't be opened gives an empty string
// rather than an error, so callers check the result before comparing against it.
std::string SourceFile(const std::string& path) {
  std::ifstream in(Program::SourceDir() + "/app" + path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The link targets of a directory listing, in page order.
std::vector<std::string> Links(const std::string& page) {
  // Matches only anchors whose sole attribute is href; group 1 holds the target without its
  // quotes.
  static const std::regex link(R"re(<a href="([^"]*)">)re");
  std::vector<std::string> out;
  // The iterators refer into page and to the static pattern, so both must outlive the loop. A
  // default-constructed iterator marks the end.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// One program for the whole suite: the tree is read-only, so the cases cannot disturb each other.
class BuiltInTree : public ::testing::Test {
 protected:
  // Runs once before the first case. Waiting for readiness matters because the cases send requests
  // straight away, without retrying.
  static void SetUpTestSuite() {
    program_ = new Program();
    program_->Start({"-server"});
    ASSERT_TRUE(program_->WaitReady()) << program_->Stderr();
  }
  // Resetting the pointer leaves no dangling value if the suite is set up again in the same
  // process.
  static void TearDownTestSuite() {
    delete program_;
    program_ = nullptr;
  }
  // Valid only between suite set-up and tear-down, as it dereferences the shared pointer
  // unchecked.
  static const Program& P() { return *program_; }

 private:
  static Program* program_;
};
Program* BuiltInTree::program_ = nullptr;

TEST_F(BuiltInTree, StartPageRedirectsAndMissingEntries) {
  const std::string index = SourceFile("/index.html");
  // Stops here if the source is missing; otherwise an empty expected text would make the body
  // comparison below misleading.
  ASSERT_FALSE(index.empty()) << "app/index.html not found under " << Program::SourceDir();
  auto root = P().Get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(root.body, index);

  // Locations are relative to the requested path: "../app.js" seen from "/scripts/app.js/"
  // resolves to "/scripts/app.js", and "./" from "/index.html" resolves to "/".
  struct Row {
    std::string target;
    int status;
    std::string location;  // "" where none is expected
  } rows[] = {
      {"/index.html", 301, "./"},
      {"/bower_components", 301, "bower_components/"},
      {"/scripts/app.js/", 301, "../app.js"},
      // Entries of the table without data.
      {"/favicon.ico", 404, ""},
      {"/bower_components/jquery-ui/themes/smoothness/jquery-ui.css", 404, ""},
      {"/bower_components/bootstrap/dist/fonts/glyphicons-halflings-regular.eot", 404, ""},
      {"/bower_components/angular-ui/build/angular-ui.min.js", 404, ""},
      {"/no/such/path", 404, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    auto a = P().Get(r.target);
    EXPECT_EQ(a.status, r.status);
    // Rows with an empty location rely on an absent header reading as an empty string.
    EXPECT_EQ(a.headers["location"], r.location);
  }
}

TEST_F(BuiltInTree, ListingsInTableOrder) {
  // Each target is the entry's own name with a leading slash, and a directory also ends in one.
  struct Row {
    std::string target;
    std::vector<std::string> links;
  } rows[] = {
      {"/bower_components/",
       {"/angular/",          "/angular-animate/",  "/angular-bootstrap/", "/angular-cookies/", "/angular-foundation/",
        "/angular-mocks/",    "/angular-resource/", "/angular-route/",     "/angular-sanitize/", "/angular-scenario/",
        "/angular-ui/",       "/bootstrap/",        "/es5-shim/",          "/fastclick/",        "/foundation/",
        "/greensock-as3/",    "/greensock-js/",     "/jquery/",            "/jquery-placeholder/", "/jquery-ui/",
        "/jquery.cookie/",    "/json3/",            "/lodash/",            "/modernizr/",        "/restangular/"}},
      {"/scripts/", {"/app.js", "/controllers/", "/ui-bootstrap-tpls-0.10.0.js"}},
      // The .eot is an entry without data, so the listing leaves it out.
      {"/bower_components/bootstrap/dist/fonts/",
       {"/glyphicons-halflings-regular.svg", "/glyphicons-halflings-regular.ttf",
        "/glyphicons-halflings-regular.woff"}},
      {"/styles/",
       {"/flaticon.css", "/flaticon.eot", "/flaticon.svg", "/flaticon.ttf", "/flaticon.woff", "/main.css"}},
      // Only the root has an index file: a directory's own index.html is not in the tree.
      {"/views/", {"/main.html"}},
      {"/bower_components/angular/", {"/angular.js"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    auto a = P().Get(r.target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "text/html; charset=utf-8");
    // Comparing whole vectors makes a missing, extra or reordered link fail, not just a wrong
    // name.
    EXPECT_EQ(Links(a.body), r.links) << a.body;
  }
}

TEST_F(BuiltInTree, LastModifiedAndIfModifiedSince) {
  // The dates straddle the modification time: 22:59:59 is one second before 23:00:00, so the
  // content counts as changed and is sent in full.
  struct Row {
    std::string target;
    std::string since;  // "" sends no If-Modified-Since
    int status;
  } rows[] = {
      {"/scripts/app.js", "", 200},
      {"/scripts/app.js", "Wed, 11 Nov 1970 00:00:00 GMT", 304},
      {"/scripts/app.js", kLastModified, 304},  // not newer counts as unmodified
      {"/scripts/app.js", "Tue, 10 Nov 1970 22:59:59 GMT", 200},
      {"/scripts/", "", 200},
      {"/scripts/", "Sun, 01 Jan 2023 00:00:00 GMT", 304},
      {"/", "Sun, 01 Jan 2023 00:00:00 GMT", 304},
      {kAngular, "Sun, 01 Jan 2023 00:00:00 GMT", 304},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target + " since " + r.since);
    e2e::Headers h;
    if (!r.since.empty()) h["If-Modified-Since"] = r.since;
    auto a = P().Get(r.target, h);
    EXPECT_EQ(a.status, r.status);
    if (r.status == 304) {
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.headers["last-modified"], kLastModified);
      EXPECT_FALSE(a.body.empty());
    }
  }
}

TEST_F(BuiltInTree, ByteRangesOfAngular) {
  const std::string src = SourceFile(kAngular);
  // Guards the unsigned arithmetic below: size - 500 would wrap around for a shorter file, and the
  // fixed ranges reach offset 1123.
  ASSERT_GT(src.size(), 2000u);
  const std::size_t size = src.size();

  auto whole = P().Get(kAngular);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-length"], std::to_string(size));
  // Comparing inside EXPECT_TRUE keeps a failure from printing both copies of the file.
  EXPECT_TRUE(whole.body == src) << "the served angular.js differs from the source file";

  // Range ends are inclusive, so 100-1123 covers 1123 - 100 + 1 = 1024 bytes. "-500" means the
  // last 500 bytes, starting at size - 500.
  struct Row {
    std::string range;
    std::size_t from, length;
  } rows[] = {
      {"bytes=0-0", 0, 1},
      {"bytes=100-1123", 100, 1024},
      {fmt::format("bytes={}-", size - 10), size - 10, 10},
      {"bytes=-500", size - 500, 500},
      {fmt::format("bytes={}-{}", size - 3, size + 1000), size - 3, 3},  // cut at the end
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.range);
    auto a = P().Get(kAngular, {{"Range", r.range}});
    EXPECT_EQ(a.status, 206);
    // Turns offset and length back into an inclusive end: 100 + 1024 - 1 = 1123. For the range cut
    // at the end, this gives size - 1 instead of the requested size + 1000.
    EXPECT_EQ(a.headers["content-range"], fmt::format("bytes {}-{}/{}", r.from, r.from + r.length - 1, size));
    EXPECT_TRUE(a.body == src.substr(r.from, r.length)) << "body of " << a.body.size() << " bytes differs";
  }

  // Two ranges come back as parts of one multipart answer, each with its own Content-Range.
  auto multi = P().Get(kAngular, {{"Range", "bytes=10-19,1000-1099"}});
  EXPECT_EQ(multi.status, 206);
  // Only the prefix is compared, so the test doesn't depend on the boundary's value.
  EXPECT_TRUE(multi.headers["content-type"].starts_with("multipart/byteranges; boundary="))
      << multi.headers["content-type"];
  // The first pair spells out its type so that the bare {1000, 100} can take the same one.
  for (auto [from, length] : {std::pair<std::size_t, std::size_t>{10, 10}, {1000, 100}}) {
    // Header order and line breaks must match exactly. The closing line break after the data shows
    // that the part ends where its range does.
    const std::string part = fmt::format("Content-Range: bytes {}-{}/{}\r\nContent-Type: text/javascript; "
                                         "charset=utf-8\r\n\r\n{}\r\n",
                                         from, from + length - 1, size, src.substr(from, length));
    EXPECT_NE(multi.body.find(part), std::string::npos) << "part at " << from << " missing";
  }

  // Offsets run from 0 to size - 1, so a range starting at size selects nothing. Unlike an end
  // past the file, which is cut, this start is refused, and the answer reports only the total
  // size.
  auto beyond = P().Get(kAngular, {{"Range", fmt::format("bytes={}-", size)}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["content-range"], fmt::format("bytes */{}", size));
}

}  // namespace
