/*
 * Runs the lookup of an installed version against throwaway folder trees. A table row says which
 * folders and files to create, which version to ask for, and which path or error and log line must
 * come back. The rows share no state, since the loop makes a fresh root for each and removes it at
 * the end.
 */
#include "nw/findnw.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

namespace fs = std::filesystem;

// Each case lays out Root/nw and asks for a version ("0": the greatest installed one).
TEST(FindNodeWebkit, VersionFoldersUnderRoot) {
  struct Case {
    std::string name;
    bool makeNwFolder;
    std::vector<std::string> dirs, files;
    std::string version;
    std::string want;    // the path below Root, or the error with "<root>" for Root
    bool error;
    std::string logged;  // the version the scan logs, "" for no log line
  };
  // In the first row "0.9.2" beats "0.9.10" because '2' is above '1', and both beat "0.10.0"
  // because '9' is above '1'. No row creates anything inside a version folder, so the expected
  // paths end in an nw that does not exist.
  const Case cases[] = {
      {"versions compare as text", true,
       {"node-webkit-v0.10.0-linux-x64", "node-webkit-v0.9.2-linux-x64", "node-webkit-v0.9.10-linux-x64"}, {}, "0",
       "/nw/node-webkit-v0.9.2-linux-x64/nw", false, "0.9.2"},
      {"plain files and other platforms are passed over", true,
       {"node-webkit-v0.9.8-win-ia32", "node-webkit-v0.9.7-osx-ia32", "node-webkit-v0.1.0-linux-x64"},
       {"node-webkit-v0.9.9-linux-x64"}, "0", "/nw/node-webkit-v0.1.0-linux-x64/nw", false, "0.1.0"},
      {"not anchored; the path is rebuilt from the version", true, {"old-node-webkit-v0.11.1-linux-x64.bak"}, {}, "0",
       "/nw/node-webkit-v0.11.1-linux-x64/nw", false, "0.11.1"},
      {"no matching folder", true, {"node-webkit-v0.9-linux-x64", "nw"}, {"node-webkit-v0.9.2-linux-x64"}, "0",
       "No node-webkit installation found", true, ""},
      {"empty nw folder", true, {}, {}, "0", "No node-webkit installation found", true, ""},
      {"missing nw folder", false, {}, {}, "0",
       R"(Unable to open directory "<root>/nw":open <root>/nw: No such file or directory)", true, ""},
      {"explicit version: no scan, nothing checked", false, {}, {}, "0.8.6", "/nw/node-webkit-v0.8.6-linux-x64/nw",
       false, ""},
      {"explicit version beats installed ones", true, {"node-webkit-v0.9.2-linux-x64"}, {}, "0.10.0",
       "/nw/node-webkit-v0.10.0-linux-x64/nw", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp overwrites the six X in place, so it needs a writable string, and root is copied
    // only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "nw-root-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string root = tmpl;
    if (c.makeNwFolder) fs::create_directory(root + "/nw");
    for (const auto& d : c.dirs) fs::create_directory(root + "/nw/" + d);
    for (const auto& f : c.files) std::ofstream(root + "/nw/" + f) << "not a folder";

    std::vector<std::string> lines;
    // The observer writes into lines by reference, so it is detached right after the lookup,
    // before lines goes out of scope.
    plat::log::SetObserverForTest([&](std::string_view line) { lines.emplace_back(line); });
    auto got = nw::lookupNodeWebkit(root, c.version);
    plat::log::SetObserverForTest({});

    if (c.error) {
      std::string want = c.want;
      // The expected error can name the root twice, so the loop replaces until no mark is left. It
      // ends because root does not itself contain "<root>".
      for (std::size_t at; (at = want.find("<root>")) != std::string::npos;) want.replace(at, 6, root);
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text, want);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, root + c.want);
    }
    if (c.logged.empty()) {
      // The streamed part runs only when the check fails, so front() is not reached on an empty
      // list.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // Exactly one line must be logged, and the fatal check guards lines[0]. Only the end of the
      // line is compared.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with(" Latest version == " + c.logged + "\n")) << lines[0];
    }
    fs::remove_all(root);
  }
}

}  // namespace
