/*
 * Checks the parts from which a session's package is made, then the package itself. The manifest
 * is parsed as JSON, the page is taken apart with regular expressions, and session ids are tested
 * both as drawn and for fixed numbers. The package tests write real zip files, read them back with
 * libzip, and provoke two failures. They depend on TMPDIR, which their fixture points at a private
 * folder and restores afterwards.
 */
#include "nw/session.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <zip.h>

#include "nw/rxutil/rxutil.h"
#include "platform/log/log.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Boost.JSON iterates an object in insertion order, so after parsing this is the order of the
// text. Comparing the whole list also catches extra or missing members.
std::vector<std::string> keysOf(const bj::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(Manifest, MembersInOrderWithWindowFromConfiguration) {
  struct Case {
    std::int64_t debug;
    bool frame;
    std::int64_t width, height;
    bool toolbar;
  };
  // The toolbar follows the sign of debug: 0 and -3 leave it off, 1 and 7 turn it on. Unequal
  // sizes such as 400 by 850 would expose swapped width and height.
  const Case cases[] = {
      {0, true, 400, 850, false},
      {-3, false, 400, 850, false},
      {1, false, 970, 970, true},
      {7, true, 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "debug " << c.debug << " frame " << c.frame);
    bj::value m = bj::parse(nw::manifestText(c.debug, c.frame, c.width, c.height));
    const bj::object& top = m.as_object();
    EXPECT_EQ(keysOf(top), (std::vector<std::string>{"name", "main", "description", "version", "window"}));
    EXPECT_EQ(top.at("name"), "ksc3g-demo");
    EXPECT_EQ(top.at("main"), "redirect.html");
    EXPECT_EQ(top.at("description"), "Kestrum Console Demo");
    EXPECT_EQ(top.at("version"), "0.0.1");
    const bj::object& w = top.at("window").as_object();
    EXPECT_EQ(keysOf(w), (std::vector<std::string>{"icon", "show", "toolbar", "frame", "position", "width", "height",
                                                   "min-width", "min-height", "max-width", "max-height"}));
    EXPECT_EQ(w.at("icon"), "favicon.ico");
    EXPECT_EQ(w.at("show"), true);
    EXPECT_EQ(w.at("toolbar"), c.toolbar);
    EXPECT_EQ(w.at("frame"), c.frame);
    EXPECT_EQ(w.at("position"), "center");
    // The minimum and maximum equal the size itself, which pins the window to it.
    for (const char* k : {"width", "min-width", "max-width"}) EXPECT_EQ(w.at(k), c.width) << k;
    for (const char* k : {"height", "min-height", "max-height"}) EXPECT_EQ(w.at(k), c.height) << k;
  }
}

TEST(Page, HeadTitleAndThreeStatementsToThePortAndSession) {
  const std::string page = nw::pageText(40123, "0123456789ABCDEF");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page;
  EXPECT_TRUE(rxutil::matchString(page, R"(<html lang="en">\s*<head>\s*<meta charset="utf-8">\s*)"
                                        R"(<title>Kestrum&trade; Console</title>\s*</head>)"))
      << page;
  // The three statements, in order, inside the body's one script element.
  auto script = rxutil::findSubmatch(page, R"((?s)<body>\s*<script language="javascript">(.*)</script>\s*</body>)");
  // A match gives the whole text plus one group, hence 2, and no match gives an empty list. The
  // check must be fatal because script[1] is read next.
  ASSERT_EQ(script.size(), 2u) << page;
  // The raw strings need the delimiter re because the pattern contains )" itself, which would end
  // a plain raw string early.
  auto steps = rxutil::findSubmatch(
      script[1], R"re((?s)^\s*var (\w+) = require\('nw\.gui'\);\s*(\w+)\.App\.clearCache\(\);\s*)re"
                 R"re(self\.location\.href = "([^"]*)";\s*$)re");
  ASSERT_EQ(steps.size(), 4u) << script[1];
  // The page may choose any variable name, but the one that receives nw.gui must be the one used
  // for clearCache.
  EXPECT_EQ(steps[1], steps[2]);
  EXPECT_EQ(steps[3], "http://127.0.0.1:40123/#0123456789ABCDEF");
}

TEST(SessionId, SixteenUpperHexDigitsFirstBelowEight) {
  // The ids are random, so many draws are needed to make a wrong first digit or a lost leading
  // zero likely to show.
  for (int i = 0; i < 2000; ++i) {
    const std::string sid = nw::newSessionId();
    ASSERT_TRUE(rxutil::matchString(sid, "^[0-7][0-9A-F]{15}$")) << sid;
  }
  // Small draws keep their leading zeros.
  EXPECT_EQ(nw::sessionIdOf(0), "0000000000000000");
  // 0xABC fills three digits, so thirteen zeros go in front.
  EXPECT_EQ(nw::sessionIdOf(0xABC), "0000000000000ABC");
  EXPECT_EQ(nw::sessionIdOf(0x0FFFFFFFFFFFFFFF), "0FFFFFFFFFFFFFFF");
  // The largest signed 64-bit value still begins with 7, as its top bit is clear, which is why a
  // first digit of 8 or more cannot come from a non-negative number.
  EXPECT_EQ(nw::sessionIdOf(INT64_MAX), "7FFFFFFFFFFFFFFF");
}

// Packages go to a temporary folder of the test's own.
class Package : public ::testing::Test {
 protected:
  // The folder is made before TMPDIR changes, because temp_directory_path reads that variable. The
  // old value is copied before setenv, which may invalidate the pointer from getenv.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nw-package-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char* old = getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    hadTmp_ = old != nullptr;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  // The observer goes first, since it may refer to locals of a test body that has already ended. A
  // TMPDIR that was unset is unset again rather than left as an empty text.
  void TearDown() override {
    plat::log::SetObserverForTest({});
    if (hadTmp_) setenv("TMPDIR", oldTmp_.c_str(), 1);
    else unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  std::string dir_, oldTmp_;
  bool hadTmp_ = false;
};

TEST_F(Package, DeflatedMembersInOrderInAnOwnerOnlyFile) {
  const std::vector<nw::PackageMember> members = {{"package.json", nw::manifestText(0, true, 400, 850)},
                                                  {"redirect.html", nw::pageText(3262, "00000000000000AB")}};
  // Writing the same members twice shows that the file name does not depend on the content and
  // that the second package does not replace the first.
  auto first = nw::writePackage(members);
  auto second = nw::writePackage(members);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);

  for (const std::string& path : {*first, *second}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_));
    EXPECT_TRUE(rxutil::matchString(fs::path(path).filename().string(), "^KSC_NW[0-9]{9}$"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
    // so 0600 means read and write for the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    int err = 0;
    // ZIP_CHECKCONS makes libzip run stricter consistency checks on the archive while opening it.
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr) << err;
    ASSERT_EQ(zip_get_num_entries(za, 0), 2);
    for (zip_uint64_t i = 0; i < 2; ++i) {
      zip_stat_t zs;
      ASSERT_EQ(zip_stat_index(za, i, 0, &zs), 0);
      EXPECT_STREQ(zs.name, members[i].name.c_str());
      EXPECT_EQ(zs.comp_method, ZIP_CM_DEFLATE);
      // zs.size is the uncompressed size, so the buffer holds the whole member and a short read
      // fails the count below.
      std::string text(zs.size, '\0');
      zip_file_t* f = zip_fopen_index(za, i, 0);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(zip_fread(f, text.data(), text.size()), static_cast<zip_int64_t>(text.size()));
      zip_fclose(f);
      EXPECT_EQ(text, members[i].text);
    }
    // Discarding closes the archive without writing anything back.
    zip_discard(za);
  }
}

// The failures come back with the way they end the process, reported by the caller alone
// (creation) or already in the log (a member).
TEST_F(Package, FailuresComeBackWithTheirExitStatus) {
  std::vector<std::string> lines;
  // The first 20 characters of a log line are cut off, so the texts expected below start after
  // them. A shorter line would make substr throw.
  plat::log::SetObserverForTest([&](std::string_view l) { lines.emplace_back(l.substr(20)); });

  // This folder does not exist, so the package file itself cannot be created.
  setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  auto lost = nw::writePackage({{"package.json", "{}"}});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().status, nw::kPackageLostStatus);
  EXPECT_EQ(lost.error().to, plat::ReportTo::Log);
  EXPECT_TRUE(rxutil::matchString(lost.error().error.text,
                                  "^open " + dir_ + "/missing/KSC_NW[0-9]{9}: No such file or directory$"))
      << lost.error().error.text;
  EXPECT_TRUE(lines.empty());

  setenv("TMPDIR", dir_.c_str(), 1);
  // With TMPDIR valid again the file is created and the first member goes in, then the second is
  // refused for its repeated name. That reaches the member failure rather than the creation
  // failure.
  auto twice = nw::writePackage({{"package.json", "{}"}, {"package.json", "{}"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status, 2);
  EXPECT_EQ(twice.error().to, plat::ReportTo::Stderr);
  EXPECT_EQ(twice.error().error.text, "File already exists");
  EXPECT_EQ(lines, (std::vector<std::string>{"Error: Unable to create package.json\n", "\tFile already exists\n"}));
  // The default-constructed iterator marks the end of the listing. The first failure left no file,
  // so the one found here belongs to the second.
  std::vector<fs::path> left{fs::directory_iterator(dir_), fs::directory_iterator()};
  ASSERT_EQ(left.size(), 1u);  // the partly written file stays for the report to point at
  EXPECT_TRUE(rxutil::matchString(left[0].filename().string(), "^KSC_NW[0-9]{9}$"));
}

}  // namespace
