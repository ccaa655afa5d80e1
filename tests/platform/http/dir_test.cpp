/*
 * Exercises the file system that serves a real folder, first directly and then through the file
 * server handler. Each fixture test works on its own temporary tree, removed afterwards, with one
 * file placed beside the served folder that no request may reach. What Open, Stat, Read, Seek and
 * Readdir return is compared with what was written to disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/fakes.h"
#include "platform/http/internal.h"

namespace {

namespace http = plat::http;
namespace fs = std::filesystem;

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/ksc_http_dirXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base + "/app";
    // Comes before the writes, since opening a file for output does not create its folders.
    fs::create_directories(root + "/sub");
    Write(root + "/a.txt", "hello");
    Write(root + "/sub/b.css", "body {}");
    // Lies next to the root, not in it, so a name that climbed out with ".." would find a real
    // file.
    Write(base + "/outside.txt", "secret");
    dir = http::Dir(root);
  }
  void TearDown() override { fs::remove_all(base); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next step reads it.
  static void Write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

  std::string base, root;
  std::shared_ptr<http::FileSystem> dir;
};

TEST_F(DirTest, OpenStaysInsideTheFolder) {
  using Kind = plat::ErrorKind;
  struct Case {
    // The row with a NUL gives its length, 11, because a plain literal would be cut to "/a.txt"
    // and would open.
    std::string name;
    bool opens;
    Kind kind = Kind::Other;  // of the error, when it fails
  } cases[] = {
      {"/a.txt", true},
      {"a.txt", true},
      {"/sub/../a.txt", true},
      {"//a.txt", true},
      {"/../outside.txt", false, Kind::NotFound},  // cleans to "/outside.txt" below the root
      {"../../outside.txt", false, Kind::NotFound},
      {std::string("/a.txt\0.css", 11), false, Kind::Invalid},
      {"/missing", false, Kind::NotFound},
      {"/a.txt/inside", false, Kind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = dir->Open(c.name);
    EXPECT_EQ(f.has_value(), c.opens);
    if (!f) {
      EXPECT_EQ(f.error().kind, c.kind) << f.error().text;
    }
    if (f) {
      // Every name that opens leads to a.txt, so the same five bytes are expected whatever the
      // spelling.
      std::uint8_t buf[16];
      auto n = (*f)->Read(buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
    }
  }
  auto missing = dir->Open("/missing");
  ASSERT_FALSE(missing);
  // The text names the full path on disk, not the name that was asked for.
  EXPECT_EQ(missing.error().text, "open " + root + "/missing: no such file or directory");
}

// The names each platform refuses before the folder is asked, Windows' own checked here too.
TEST(DirNames, RefusedPerPlatform) {
  using Rule = plat::http::internal::NameRule;
  // In these rows Posix refuses only the name with a NUL. Windows also refuses backslashes and
  // colons, which there can separate folders, name a drive or select a stream; other punctuation
  // passes under both.
  struct {
    std::string name;
    bool posix, windows;  // refused under each rule
  } cases[] = {
      {"/a.txt", false, false},
      {"/sub/b.css", false, false},
      {"/", false, false},
      {"/a b~$&+,;=@.txt", false, false},
      {std::string("/a.txt\0.css", 11), true, true},
      {"/..\\..\\outside.txt", false, true},
      {"\\a.txt", false, true},
      {"/sub\\b.css", false, true},
      {"\\\\server\\share\\x", false, true},
      {"C:/Windows/win.ini", false, true},
      {"/c:/Windows/win.ini", false, true},
      {"/C:", false, true},
      {"/a.txt:stream", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plat::http::internal::BadDirName(c.name, Rule::Posix), c.posix);
    EXPECT_EQ(plat::http::internal::BadDirName(c.name, Rule::Windows), c.windows);
  }
}

TEST_F(DirTest, FileOperations) {
  auto f = dir->Open("/a.txt");
  ASSERT_TRUE(f);
  auto info = (*f)->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->Name(), "a.txt");
  EXPECT_EQ((*info)->Size(), 5);
  EXPECT_FALSE((*info)->IsDir());
  struct stat st;
  ASSERT_EQ(::stat((root + "/a.txt").c_str(), &st), 0);
  // The mask drops the file type bits, as Mode carries only the permissions for a plain file.
  EXPECT_EQ((*info)->Mode(), st.st_mode & 0777);
  // Compared in whole seconds, because st_mtime has no finer part.
  EXPECT_EQ(std::chrono::system_clock::to_time_t((*info)->ModTime()), st.st_mtime);

  // Whence 2 counts from the end: 5 - 2 = 3, which leaves two bytes. The read after them reports
  // the end as an error, not as a count of zero.
  EXPECT_EQ((*f)->Seek(-2, 2), 3);
  std::uint8_t buf[8];
  EXPECT_EQ((*f)->Read(buf), 2u);
  auto eof = (*f)->Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(plat::IsEOF(eof.error()));
  EXPECT_FALSE((*f)->Readdir(1));
}

TEST_F(DirTest, ReaddirListsEveryEntryThenEnds) {
  Write(root + "/c.txt", "c");
  auto d = dir->Open("/");
  ASSERT_TRUE(d);
  EXPECT_TRUE((*(*d)->Stat())->IsDir());
  EXPECT_NE((*(*d)->Stat())->Mode() & http::ModeDir, 0u);
  std::set<std::string> names;
  for (;;) {
    // The open folder remembers its place between calls. The end comes as an end-of-file error,
    // not as an empty list, so the loop needs no count.
    auto list = (*d)->Readdir(1);
    if (!list) {
      EXPECT_TRUE(plat::IsEOF(list.error()));
      break;
    }
    ASSERT_EQ(list->size(), 1u);
    // Collected in a set because a folder on disk gives its entries in no fixed order.
    names.insert(list->front()->Name() + (list->front()->IsDir() ? "/" : ""));
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "c.txt", "sub/"}));
  // Uses a new handle, since d is already at its end. A count of 0 asks for all entries at once.
  auto all = (*http::Dir(root)->Open("/"))->Readdir(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(DirTest, ServedThroughTheFileServer) {
  auto handler = http::FileServer(dir);
  auto serve = [&](const std::string& path) {
    httptest::Recorder w;
    handler(w, httptest::MakeRequest("GET", path));
    return w;
  };
  auto css = serve("/sub/b.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body {}");
  EXPECT_EQ(css.h.Get("Content-Type"), "text/css; charset=utf-8");
  // The location is relative: seen from /sub, "sub/" leads to /sub/.
  EXPECT_EQ(serve("/sub").h.Get("Location"), "sub/");
  EXPECT_EQ(serve("/sub/").body, "<pre>\n<a href=\"b.css\">b.css</a>\n</pre>\n");
  EXPECT_EQ(serve("/../outside.txt").status, 404);

  // Written only now, after the listing checks, to show that a folder with an index page answers
  // with that page.
  Write(root + "/index.html", "<p>home</p>");
  EXPECT_EQ(serve("/").body, "<p>home</p>");
}

TEST_F(DirTest, UnreadableFileIsForbidden) {
  // Permission bits do not stop root from reading, so the open would succeed and the 403 could not
  // be seen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ::chmod((root + "/a.txt").c_str(), 0);
  httptest::Recorder w;
  http::FileServer(dir)(w, httptest::MakeRequest("GET", "/a.txt"));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "403 Forbidden\n");
}

}  // namespace
