// The program as a whole: settings file, options, log file, single-instance check, routes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/text.h"

namespace {

using e2e::Program;

using test_support::Has;

// The settings file of a first start, as the writer lays it out.
std::string DefaultSettingsFile() {
  const std::vector<std::string> names = {
      "LQ9ZC22EVM-U", "ZC34EVM-K",    "LQ9ZC11EVM-K", "LQ9ZC12EVM-U", "LQ9ZC13EVM-U", "LQ9ZC14EVM-K",
      "LQ9ZC15EVM-U", "LQ9ZC16EVM-K", "LQ9ZC17EVM-U", "LQ9ZC18EVM-U", "LQ9ZC19EVM-K", "LQ9ZC20EVM-K",
      "LQ9ZC20EVM-U", "LQ9ZC21EVM-U", "LQ9ZC22EVM-U", "LQ9ZC23EVM-U", "LQ9ZC24EVM-U", "LQ9ZC25EVM-K",
      "LQ9ZC26EVM-U", "LQ9ZC27EVM-U", "LQ9ZC28EVM-U", "LQ9ZC29EVM-K", "ZC35EVM-K",    "ZC31EVM",
      "ZC32EVM",      "ZC33EVM"};
  auto list = [](const std::vector<std::string>& items) {
    std::string s = "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) s += "        " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    return s + "    ]";
  };
  std::vector<std::string> quoted;
  for (auto& n : names) quoted.push_back("\"" + n + "\"");
  return "{\n"
         "    \"Width\": 400,\n"
         "    \"Height\": 850,\n"
         "    \"Debug\": 0,\n"
         "    \"Frame\": true,\n"
         "    \"Fwid\": \"LQ9ZC22EVM-U\",\n"
         "    \"Swid\": \"LQ9ZC22EVM-U\",\n"
         "    \"Sfreq\": 44100,\n"
         "    \"Addr\": 160,\n"
         "    \"FP\": 0,\n"
         "    \"Addrs\": " + list({"160", "162", "164", "166", "168", "170", "172", "174"}) + ",\n" +
         "    \"Sfreqs\": " +
         list({"192000", "96000", "48000", "44100", "32000", "24000", "22050", "16000", "12000", "11025", "8000", "-1"}) +
         ",\n" + "    \"FWIDs\": " + list(quoted) + ",\n" + "    \"SWIDs\": " + list(quoted) + "\n}";
}

const char* kSettings = "zorvik_settings.json";

TEST(Settings, FirstStartWritesDefaultsAndServesThem) {
  Program p;
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  EXPECT_EQ(p.ReadFile(kSettings), DefaultSettingsFile());
  auto a = p.Get("/api/config/settings");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(Has(a.body, R"("Width":400,"Height":850,"Debug":0,"Frame":true)")) << a.body;
  EXPECT_TRUE(Has(a.body, R"("Addr":160)"));
}

TEST(Settings, SaveLoadAndRestart) {
  Program p;
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();

  // Keys match without regard to case; what the body lacks is zero in the new record.
  auto saved = p.Post("/api/config/settings", R"({"width":600,"FWIDS":["A","B"],"Addr":164})");
  EXPECT_EQ(saved.status, 202);
  EXPECT_EQ(saved.body, "");
  auto a = p.Get("/api/config/settings");
  EXPECT_EQ(a.body,
            R"({"Width":600,"Height":0,"Debug":0,"Frame":false,"Fwid":"","Swid":"","Sfreq":0,"Addr":164,"FP":0,)"
            R"("Addrs":null,"Sfreqs":null,"FWIDs":["A","B"],"SWIDs":null})");
  EXPECT_TRUE(Has(p.ReadFile(kSettings), "\"Width\": 600,\n"));

  // An empty object zeroes the record, and that record survives a restart.
  EXPECT_EQ(p.Post("/api/config/settings", "{}").status, 202);
  p.Kill();
  p.Wait();
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  EXPECT_EQ(p.Get("/api/config/settings").body,
            R"({"Width":0,"Height":0,"Debug":0,"Frame":false,"Fwid":"","Swid":"","Sfreq":0,"Addr":0,"FP":0,)"
            R"("Addrs":null,"Sfreqs":null,"FWIDs":null,"SWIDs":null})");
}

TEST(Settings, BodiesThatDoNotDecodeChangeNothing) {
  Program p;
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  const std::string before = p.ReadFile(kSettings);
  for (std::string body : {"", "{", R"({"Width":"wide"})", R"({"Addr":256})", R"({"Addr":-1})", "[1]"}) {
    SCOPED_TRACE(body);
    auto a = p.Post("/api/config/settings", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_FALSE(a.body.empty());
  }
  EXPECT_EQ(p.ReadFile(kSettings), before);
  EXPECT_TRUE(Has(p.Get("/api/config/settings").body, R"("Width":400)"));
}

TEST(Settings, FileThatDoesNotDecodeEndsStartUp) {
  for (std::string content : {"", "{\"Width\": \"wide\"}", "not json", "{\"Addr\": 300}"}) {
    SCOPED_TRACE(content);
    Program p;
    p.WriteFile(kSettings, content);
    p.Start();
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_TRUE(Has(p.Stderr(), "Error: Error decoding settings file\n")) << p.Stderr();
    EXPECT_TRUE(Has(p.Stderr(), "\t")) << p.Stderr();
    EXPECT_EQ(p.ReadFile(kSettings), content);
  }
}

TEST(Settings, FileKeepsOnlyWhatItHolds) {
  Program p;
  p.WriteFile(kSettings, R"({"width": 500} trailing text is not read)");
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  auto body = p.Get("/api/config/settings").body;
  EXPECT_TRUE(Has(body, R"("Width":500,"Height":0,"Debug":0,"Frame":false)")) << body;
  EXPECT_TRUE(Has(body, R"("FWIDs":null)"));
}

// Start-up reads the file only to the end of its first value, whatever its size; a first
// value that has not ended within 16 MiB does not decode.
TEST(Settings, OnlyTheFirstValueIsRead) {
  const std::int64_t kHuge = 6LL << 30;  // sparse: it costs the disk nothing
  const struct {
    const char* name;
    std::string start;    // the file's first bytes
    std::int64_t length;  // the file's length, the rest a hole; 0: start alone
    const char* tabLine;  // nullptr: start-up serves Width 502
  } cases[] = {
      {"6 GiB after a small first value", R"({"Width":502})", kHuge, nullptr},
      {"6 GiB after a first value cut short", R"({"Width":502,)", kHuge, "\tjson: syntax error at offset 13\n"},
      {"a first value longer than 16 MiB",
       R"({"Width":502, "Fwid": ")" + std::string(17 << 20, 'a'),
       0,
       "\tjson: the first value does not end within 16777216 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Options o;
    o.beforeExec = [] {
      rlimit mem{1LL << 30, 1LL << 30};  // reading the whole file could not succeed
      setrlimit(RLIMIT_AS, &mem);
    };
    Program p(o);
    p.WriteFile(kSettings, c.start);
    const std::string path = p.Dir() + "/" + kSettings;
    if (c.length) ASSERT_EQ(truncate(path.c_str(), c.length), 0);
    p.Start();
    if (!c.tabLine) {
      ASSERT_TRUE(p.WaitReady()) << p.Stderr();
      EXPECT_TRUE(Has(p.Get("/api/config/settings").body, R"("Width":502,"Height":0,)"));
    } else {
      EXPECT_EQ(p.Wait(), 2);
      EXPECT_TRUE(Has(p.Stderr(), "Error: Error decoding settings file\n")) << p.Stderr();
      EXPECT_TRUE(Has(p.Stderr(), c.tabLine)) << p.Stderr();
    }
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(c.length ? c.length : c.start.size()));
    std::filesystem::remove(path);
  }
}

TEST(Settings, PathThatOpensButDoesNotReadEndsStartUp) {
  Program p;
  std::filesystem::create_directory(p.Dir() + "/" + kSettings);
  p.Start();
  EXPECT_EQ(p.Wait(), 2);
  const std::string path = p.Dir() + "/" + kSettings;
  EXPECT_TRUE(Has(p.Stderr(), "Error: Error decoding settings file\n")) << p.Stderr();
  EXPECT_TRUE(Has(p.Stderr(), "\tread " + path + ": Is a directory\n")) << p.Stderr();
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

//-----------------------------------------------------------------------------
// How a save treats the file it replaces

constexpr uid_t kNobody = 65534;

// Runs the program as an ordinary user: as root, as "nobody", so that file and folder
// permissions bind it as they bind anyone. more runs first, still privileged.
e2e::Options AsUser(std::function<void()> more = {}) {
  e2e::Options o;
  o.beforeExec = e2e::AsIds(kNobody, kNobody, {}, std::move(more));
  return o;
}

// Gives the program's folder to the user AsUser runs it as.
void HandOver(const Program& p) {
  if (geteuid() == 0) ASSERT_EQ(chown(p.Dir().c_str(), kNobody, kNobody), 0);
}

struct stat StatOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Temporary files of saves left in dir.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (Has(e.path().filename().string(), ".tmp-")) names.push_back(e.path().filename().string());
  return names;
}

// The record that a save of Width w leaves first in the file.
std::string SavedWidth(int w) { return fmt::format("{{\n    \"Width\": {},\n", w); }

const char* kDebugOne = R"({"Width": 7, "Debug": 1})";  // keeps the log on standard error

// Gives the folder to the user AsUser runs the program as, with kDebugOne as the settings file
// (of the test's user); returns the file's path.
std::string HandOverWithSettings(const Program& p) {
  HandOver(p);
  p.WriteFile(kSettings, kDebugOne);
  return p.Dir() + "/" + kSettings;
}

// A file that the in-place write could not open is never replaced: not at start-up (no
// readable file, so the defaults are written), not by a save.
TEST(SettingsFile, FileThatCannotBeOpenedForWritingIsKept) {
  const struct {
    const char* name;
    mode_t mode;
    bool serves;  // start-up reads the file
  } cases[] = {
      {"neither readable nor writable: start-up ends", 0000, false},
      {"read-only: the save fails", 0444, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(AsUser());
    const std::string path = HandOverWithSettings(p);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const ino_t inode = StatOf(path).st_ino;
    p.Start();
    if (c.serves) {
      ASSERT_TRUE(p.WaitReady()) << p.Stderr();
      EXPECT_EQ(p.Post("/api/config/settings", R"({"Width": 9})").status, 500);
    } else {
      EXPECT_EQ(p.Wait(), 2);
    }
    EXPECT_TRUE(Has(p.Stderr(), "Error: Error opening file " + path + "\n")) << p.Stderr();
    EXPECT_TRUE(Has(p.Stderr(), "\topen " + path + ": Permission denied\n")) << p.Stderr();
    EXPECT_EQ(p.ReadFile(kSettings), kDebugOne);
    EXPECT_EQ(StatOf(path).st_ino, inode);
    EXPECT_EQ(StatOf(path).st_mode & 07777, c.mode);
    EXPECT_EQ(Leftovers(p.Dir()), std::vector<std::string>{});
  }
}

TEST(SettingsFile, SaveKeepsModeAndOwner) {
  Program p;
  const std::string path = p.Dir() + "/" + kSettings;
  p.WriteFile(kSettings, kDebugOne);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const bool root = geteuid() == 0;  // only root can give the file away and keep it so
  if (root) ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  EXPECT_EQ(p.Post("/api/config/settings", R"({"Width": 5})").status, 202);
  EXPECT_TRUE(Has(p.ReadFile(kSettings), "\"Width\": 5,\n"));
  const struct stat st = StatOf(path);
  EXPECT_EQ(st.st_mode & 07777, 0640);
  if (root) {
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
  }
}

TEST(SettingsFile, NewFileTakesTheUmask) {
  e2e::Options o;
  o.beforeExec = [] { umask(027); };
  Program p(o);
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  const std::string path = p.Dir() + "/" + kSettings;
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0640);
  EXPECT_EQ(p.Post("/api/config/settings", "{}").status, 202);
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0640);
}

// A link at the settings path stays a link, and its target gets every save; the new file is
// made beside the target.
TEST(SettingsFile, SymbolicLinkKeepsItsTarget) {
  const struct {
    const char* name;
    bool absolute;
    const char* content;  // of the target; nullptr: the target does not exist yet
  } cases[] = {
      {"relative link", false, R"({"Width": 500})"},
      {"absolute link", true, R"({"Width": 500})"},
      {"dangling link: the defaults go to its target", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    const std::string path = p.Dir() + "/" + kSettings;
    std::filesystem::create_directory(p.Dir() + "/store");
    const std::string target = c.absolute ? p.Dir() + "/store/kept.json" : "store/kept.json";
    if (c.content) p.WriteFile("store/kept.json", c.content);
    std::filesystem::create_symlink(target, path);
    p.Start();
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    EXPECT_TRUE(Has(p.Get("/api/config/settings").body, c.content ? R"("Width":500,)" : R"("Width":400,)"));
    EXPECT_TRUE(Has(p.ReadFile("store/kept.json"), c.content ? c.content : "\"Width\": 400,\n"));

    EXPECT_EQ(p.Post("/api/config/settings", R"({"Width": 321})").status, 202);
    ASSERT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(path)));
    EXPECT_EQ(std::filesystem::read_symlink(path).string(), target);
    EXPECT_TRUE(Has(p.ReadFile("store/kept.json"), "\"Width\": 321,\n"));
    EXPECT_EQ(Leftovers(p.Dir()), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(p.Dir() + "/store"), std::vector<std::string>{});
  }
}

// No new file can be made in the folder, but the file is writable: the save writes it in place.
TEST(SettingsFile, FolderNotWritableFileWritableSavesInPlace) {
  Program p(AsUser());
  const std::string path = HandOverWithSettings(p);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const ino_t inode = StatOf(path).st_ino;
  ASSERT_EQ(chmod(p.Dir().c_str(), 0555), 0);
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  EXPECT_EQ(p.Post("/api/config/settings", R"({"Width": 77})").status, 202);
  chmod(p.Dir().c_str(), 0700);
  EXPECT_TRUE(Has(p.ReadFile(kSettings), "\"Width\": 77,\n"));
  EXPECT_EQ(StatOf(path).st_ino, inode);
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0666);
  EXPECT_TRUE(Has(p.Get("/api/config/settings").body, R"("Width":77,)"));
}

// A save that cannot lock the folder against the saves of other processes (a folder it may not
// read, another process holding the lock far longer than a save takes) leaves the temporary name
// alone and writes the file in place.
TEST(SettingsFile, FolderThatCannotBeLockedSavesInPlace) {
  const struct {
    const char* name;
    mode_t folderMode;
    bool held;  // the test holds the folder's lock during the save
  } cases[] = {
      {"the folder cannot be read", 0333, false},
      {"another process holds the folder's lock", 0755, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(AsUser());
    const std::string path = HandOverWithSettings(p);
    if (geteuid() == 0) ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);  // the saver's own file
    const ino_t inode = StatOf(path).st_ino;
    p.Start();
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    ASSERT_EQ(chmod(p.Dir().c_str(), c.folderMode), 0);
    const int lock = c.held ? open(p.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (c.held) ASSERT_EQ(flock(lock, LOCK_EX), 0);
    EXPECT_EQ(p.Post("/api/config/settings", R"({"Width": 61, "Debug": 1})").status, 202) << p.Stderr();
    if (lock >= 0) close(lock);
    chmod(p.Dir().c_str(), 0700);
    EXPECT_TRUE(Has(p.ReadFile(kSettings), SavedWidth(61))) << p.ReadFile(kSettings);
    EXPECT_EQ(StatOf(path).st_ino, inode);
    EXPECT_EQ(Leftovers(p.Dir()), std::vector<std::string>{});
    EXPECT_FALSE(Has(p.Stderr(), "Error")) << p.Stderr();
  }
}

// A save that fails answers 500 and leaves the old file whole, with no temporary file behind.
TEST(SettingsFile, FailedSaveKeepsTheOldFile) {
  // A record far larger than the file may grow.
  std::string big = R"({"Width": 1, "FWIDs": [)";
  for (int i = 0; i < 1000; ++i) big += fmt::format("{}\"{:040}\"", i ? "," : "", i);
  big += "]}";
  const std::string longName = std::string(245, 's') + ".json";  // its temporary name is too long
  const struct {
    const char* name;
    std::string target;  // where the settings path links to; empty: no link
    std::function<void()> beforeExec;
    std::string body, message;
  } cases[] = {
      {"the temporary file cannot be created", longName, {}, R"({"Width": 2})", "Error opening file"},
      {"the disk is full",
       "",
       [] {
         signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails, as on a full disk
         rlimit lim{16 << 10, 16 << 10};
         setrlimit(RLIMIT_FSIZE, &lim);
       },
       big, "Error writing file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Options o;
    o.beforeExec = c.beforeExec;
    Program p(o);
    const std::string path = p.Dir() + "/" + kSettings;
    const std::string file = c.target.empty() ? kSettings : c.target;
    p.WriteFile(file, kDebugOne);
    if (!c.target.empty()) std::filesystem::create_symlink(c.target, path);
    p.Start();
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    EXPECT_EQ(p.Post("/api/config/settings", c.body).status, 500);
    EXPECT_TRUE(Has(p.Stderr(), "Error: " + c.message + " " + path + "\n")) << p.Stderr();
    EXPECT_EQ(p.ReadFile(file), kDebugOne);
    EXPECT_EQ(Leftovers(p.Dir()), std::vector<std::string>{});
  }
}

// Under a file-size limit (a quota, ulimit -f) a write past it fails as a write: the save
// answers 500 and keeps the old file whole, a log line is dropped whole, and the process lives.
TEST(SettingsFile, FileSizeLimitFailsTheWriteNotTheProcess) {
  std::string big = R"({"Width": 1, "FWIDs": [)";
  for (int i = 0; i < 1000; ++i) big += fmt::format("{}\"{:040}\"", i ? "," : "", i);
  big += "]}";
  auto limit = [] {
    rlimit lim{16 << 10, 16 << 10};
    setrlimit(RLIMIT_FSIZE, &lim);
  };
  const struct {
    const char* name;
    bool inPlace;  // the folder closed: the save writes the file in place
    const char* tabLine;
  } cases[] = {
      {"a new file renamed over the old one", false, "\twrite {}.tmp-save: File too large\n"},
      {"the file written in place", true, "\treserve {}: File too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Options o;
    if (c.inPlace) o = AsUser(limit);
    else o.beforeExec = limit;
    Program p(o);
    if (c.inPlace) HandOver(p);
    const std::string path = p.Dir() + "/" + kSettings;
    p.WriteFile(kSettings, kDebugOne);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    if (c.inPlace) ASSERT_EQ(chmod(p.Dir().c_str(), 0555), 0);
    p.Start();
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    EXPECT_EQ(p.Post("/api/config/settings", big).status, 500);
    EXPECT_TRUE(p.Running()) << p.Stderr();
    EXPECT_TRUE(Has(p.Stderr(), "Error: Error writing file " + path + "\n")) << p.Stderr();
    EXPECT_TRUE(Has(p.Stderr(), fmt::format(fmt::runtime(c.tabLine), path))) << p.Stderr();
    EXPECT_EQ(p.ReadFile(kSettings), kDebugOne);
    EXPECT_EQ(Leftovers(p.Dir()), std::vector<std::string>{});
    EXPECT_EQ(p.Post("/api/config/settings", R"({"Width": 8, "Debug": 1})").status, 202);
    EXPECT_TRUE(Has(p.ReadFile(kSettings), SavedWidth(8)));
    chmod(p.Dir().c_str(), 0700);
  }

  // The log file: a line past the limit goes, the next one that fits is written.
  SCOPED_TRACE("the log file");
  e2e::Options o;
  o.beforeExec = limit;
  Program p(o);
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  EXPECT_EQ(p.Get("/jsonfs/" + std::string(20000, 'x')).status, 404);
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Get("/jsonfs/after").status, 404);
  const std::string log = p.ReadFile("logfile.txt");
  EXPECT_TRUE(Has(log, "-->Not found >>/jsonfs/after<<\n")) << log;
  EXPECT_FALSE(Has(log, "xxxxxxxxxx")) << log.size();
  EXPECT_TRUE(log.ends_with('\n'));
}

// Ids of ordinary users and a group they share, none of which the system names.
constexpr uid_t kOwner = 54321, kSaver = 54322;
constexpr gid_t kGroup = 5000;

// Where a new file would not be the same file to everyone, the save writes the old one in
// place: its inode, owner, group, mode and other names stay, and its real owner can still start.
TEST(SettingsFile, SaveNeverHandsTheFileToAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs files of other users: run as root";
  const struct {
    const char* name;
    mode_t folderMode;
    gid_t folderGroup;
    uid_t fileOwner;
    mode_t fileMode;
    uid_t saver;
    bool secondName;
  } cases[] = {
      {"another user's file in a group folder", 0775, kGroup, kOwner, 0660, kSaver, false},
      {"another user's file in a sticky folder", 01777, 0, kOwner, 0666, kSaver, false},
      {"a file with a second hard link", 0775, kGroup, kSaver, 0640, kSaver, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto who = std::make_shared<uid_t>(c.saver);  // the user the program runs as
    e2e::Options o;
    o.beforeExec = [who] { e2e::AsIds(*who, kGroup, {kGroup})(); };
    Program p(o);
    const std::string path = p.Dir() + "/" + kSettings;
    p.WriteFile(kSettings, kDebugOne);
    ASSERT_EQ(chown(p.Dir().c_str(), 0, c.folderGroup), 0);
    ASSERT_EQ(chmod(p.Dir().c_str(), c.folderMode), 0);
    ASSERT_EQ(chown(path.c_str(), c.fileOwner, kGroup), 0);
    ASSERT_EQ(chmod(path.c_str(), c.fileMode), 0);
    const std::string other = p.Dir() + "/other-name.json";
    if (c.secondName) ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    const struct stat before = StatOf(path);
    p.Start();
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    EXPECT_EQ(p.Post("/api/config/settings", R"({"Width": 31, "Debug": 1})").status, 202) << p.Stderr();
    EXPECT_TRUE(Has(p.ReadFile(kSettings), SavedWidth(31))) << p.ReadFile(kSettings);
    const struct stat after = StatOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, c.fileOwner);
    EXPECT_EQ(after.st_gid, kGroup);
    EXPECT_EQ(after.st_mode & 07777, c.fileMode);
    if (c.secondName) EXPECT_EQ(p.ReadFile("other-name.json"), p.ReadFile(kSettings));
    EXPECT_EQ(Leftovers(p.Dir()), std::vector<std::string>{});
    EXPECT_FALSE(Has(p.Stderr(), "Error")) << p.Stderr();
    p.Kill();
    p.Wait();

    // The file's owner starts with the saved record.
    *who = c.fileOwner;
    p.Start();
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    EXPECT_TRUE(Has(p.Get("/api/config/settings").body, R"("Width":31,)"));
  }
}

// A POSIX access list in the form the kernel keeps it in an extended attribute: the owner,
// kOwner and the mask may read and write, the group read, others nothing.
std::string AccessList() {
  std::string b;
  auto u32 = [&b](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i))); };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    b.push_back(static_cast<char>(tag)), b.push_back(static_cast<char>(tag >> 8));
    b.push_back(static_cast<char>(perm)), b.push_back(static_cast<char>(perm >> 8));
    u32(id);
  };
  u32(2);  // the format's version
  entry(0x01, 6, ~0u);     // owner
  entry(0x02, 6, kOwner);  // a named user
  entry(0x04, 4, ~0u);     // group
  entry(0x10, 6, ~0u);     // mask
  entry(0x20, 0, ~0u);     // others
  return b;
}

bool HasAccessList(const std::string& path) { return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0; }

// A new file would not have the old one's access list, or would get one the folder hands down:
// the file is written in place and keeps what it had.
TEST(SettingsFile, AccessListsAreKept) {
  const struct {
    const char* name;
    const char* attr;  // set on the file, or the folder's default for new files
    bool onFolder;
  } cases[] = {
      {"the file has an access list", "system.posix_acl_access", false},
      {"the folder hands an access list down", "system.posix_acl_default", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(AsUser());
    const std::string path = HandOverWithSettings(p);
    if (geteuid() == 0) ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    const std::string list = AccessList();
    if (setxattr((c.onFolder ? p.Dir() : path).c_str(), c.attr, list.data(), list.size(), 0) != 0) {
      if (errno == ENOTSUP) GTEST_SKIP() << "this file system keeps no access lists";
      FAIL() << "setxattr: " << std::strerror(errno);
    }
    const struct stat before = StatOf(path);
    p.Start();
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    EXPECT_EQ(p.Post("/api/config/settings", R"({"Width": 51, "Debug": 1})").status, 202) << p.Stderr();
    EXPECT_TRUE(Has(p.ReadFile(kSettings), SavedWidth(51)));
    EXPECT_EQ(StatOf(path).st_ino, before.st_ino);
    EXPECT_EQ(StatOf(path).st_mode, before.st_mode);
    EXPECT_EQ(HasAccessList(path), !c.onFolder);
    EXPECT_EQ(Leftovers(p.Dir()), std::vector<std::string>{});
  }
}

// Mounts dir/store/real.json over dir's settings file in a mount namespace of the calling
// process's own, so that nothing outlives it; false where the system does not allow it.
bool MountOverSettings(const std::string& dir) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount((dir + "/store/real.json").c_str(), (dir + "/" + kSettings).c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A file mounted over the settings path cannot be renamed over: it is written in place.
TEST(SettingsFile, BindMountedFileIsWrittenInPlace) {
  auto dir = std::make_shared<std::string>();
  e2e::Options o;
  o.beforeExec = e2e::AsIds(kNobody, kNobody, {}, [dir] {
    if (!MountOverSettings(*dir)) _exit(125);
  });
  Program p(o);
  *dir = p.Dir();
  HandOver(p);
  std::filesystem::create_directory(p.Dir() + "/store");
  p.WriteFile("store/real.json", kDebugOne);
  p.WriteFile(kSettings, "placeholder");
  const std::string source = p.Dir() + "/store/real.json";
  if (geteuid() == 0) ASSERT_EQ(chown(source.c_str(), kNobody, kNobody), 0);
  const pid_t probe = fork();
  if (probe == 0) _exit(MountOverSettings(p.Dir()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "mount not permitted here: the test cannot mount a file over the settings path";

  const ino_t inode = StatOf(source).st_ino;
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  EXPECT_TRUE(Has(p.Get("/api/config/settings").body, R"("Width":7,)"));
  EXPECT_EQ(p.Post("/api/config/settings", R"({"Width": 41, "Debug": 1})").status, 202) << p.Stderr();
  EXPECT_TRUE(Has(p.ReadFile("store/real.json"), SavedWidth(41))) << p.ReadFile("store/real.json");
  EXPECT_EQ(StatOf(source).st_ino, inode);
  EXPECT_EQ(p.ReadFile(kSettings), "placeholder");  // outside the program's mounts
  EXPECT_EQ(Leftovers(p.Dir()), std::vector<std::string>{});
  EXPECT_FALSE(Has(p.Stderr(), "Error")) << p.Stderr();  // the way round is no failure
}

TEST(CommandLine, HelpErrorsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // parts expected on standard output and standard error
  };
  const std::vector<Case> cases = {
      {{"-help"}, 0, ": Kestrum Console™\n", "  -port=3262: Choose port number\n"},
      {{"--help"}, 0, ": Kestrum Console™\n", "  -root=\".\": Root directory\n"},
      {{"-h"}, 2, "", "Usage of "},
      {{"-foo"}, 2, "", "flag provided but not defined: -foo\n"},
      {{"-frame=maybe"}, 2, "", "invalid boolean value \"maybe\" for  -frame: "},
      {{"-port=x"}, 2, "", "invalid value \"x\" for flag -port: "},
      {{"-port=0b101"}, 2, "", "invalid value \"0b101\" for flag -port: "},
      {{"-port=3_262"}, 2, "", "invalid value \"3_262\" for flag -port: "},
      {{"---port=1"}, 2, "", "bad flag syntax: ---port=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Program p;
    std::vector<std::string> args = c.args;
    args.push_back("-port=1");  // never reached by a good start
    p.Start(args);
    EXPECT_EQ(p.Wait(), c.status);
    if (!c.out.empty()) EXPECT_TRUE(Has(p.Stdout(), c.out)) << p.Stdout();
    EXPECT_TRUE(Has(p.Stderr(), c.err)) << p.Stderr();
    // The settings file is read, and written with the defaults, even for the help text.
    EXPECT_TRUE(p.Exists(kSettings));
  }
}

TEST(CommandLine, HexadecimalPort) {
  Program p;
  p.Start({"-server", fmt::format("-port=0x{:X}", p.Port())});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  EXPECT_EQ(p.Get("/api/config/settings").status, 200);
}

TEST(LogFile, DebugLevelFromSettingsChoosesDestination) {
  {
    Program p;  // debug 0 by default: the file is emptied, every line after "Debug=0" goes there
    p.WriteFile("logfile.txt", "old content\n");
    p.Start();
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    EXPECT_TRUE(Has(p.Stderr(), "Debug=0\n"));
    std::string log = p.ReadFile("logfile.txt");
    EXPECT_FALSE(Has(log, "old content"));
    EXPECT_TRUE(Has(log, "Starting server\n")) << log;
    EXPECT_FALSE(Has(p.Stderr(), "Starting server"));
  }
  {
    Program p;  // debug 1 in the settings: no log file, everything on standard error
    p.WriteFile(kSettings, R"({"Debug": 1})");
    p.Start({"-server", "-debug=0"});
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    EXPECT_FALSE(p.Exists("logfile.txt"));
    EXPECT_TRUE(Has(p.Stderr(), "Debug=1\n"));
    EXPECT_TRUE(Has(p.Stderr(), "Starting server\n"));
  }
  {
    Program p;  // with -local-fs the command line's level stays in force
    p.Start({"-server", "-local-fs", "-debug=2"});
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    EXPECT_FALSE(p.Exists("logfile.txt"));
    EXPECT_TRUE(Has(p.Stderr(), "Debug=2\n"));
  }
}

// A second start empties the log while the first instance keeps writing to it: the first
// instance's later lines must land at the new end, with no hole of NUL bytes before them.
TEST(LogFile, SecondStartLeavesTheRunningInstancesLogReadable) {
  Program p;
  p.Start({"-server"});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  EXPECT_EQ(p.Get("/jsonfs/before.json").status, 404);  // a line of the first instance
  ASSERT_TRUE(Has(p.ReadFile("logfile.txt"), "-->Not found >>/jsonfs/before.json<<\n"));

  // The same program in the same folder: it empties the log, finds the first and gives up.
  const std::string second =
      fmt::format("cd '{}' && ./kscbend -server -port={} >/dev/null 2>&1", p.Dir(), p.Port());
  const int status = std::system(second.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);

  EXPECT_EQ(p.Get("/jsonfs/after.json").status, 404);
  const std::string log = p.ReadFile("logfile.txt");
  EXPECT_EQ(log.find('\0'), std::string::npos) << "NUL bytes in the log";
  EXPECT_FALSE(Has(log, "before.json")) << log;  // emptied by the second start
  EXPECT_TRUE(Has(log, "Attempt to start duplicate server.  Aborting\n")) << log;
  EXPECT_TRUE(Has(log, "-->Not found >>/jsonfs/after.json<<\n")) << log;
}

// A foreign program on the port answering 404: the check logs both lines, serving cannot bind.
TEST(SingleInstance, ForeignServerOnPort) {
  Program p;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(p.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  std::atomic<bool> stop{false};
  std::thread foreign([&] {
    while (!stop) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!read(c, buf, sizeof buf);
      const char* resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, resp, strlen(resp));
      close(c);
    }
  });
  p.WriteFile(kSettings, R"({"Debug": 1})");
  p.Start({"-server"});
  EXPECT_EQ(p.Wait(), 0);
  stop = true;
  shutdown(fd, SHUT_RDWR);
  close(fd);
  foreign.join();
  EXPECT_TRUE(Has(p.Stderr(), "Current server check: err=<nil>\n")) << p.Stderr();
  EXPECT_TRUE(Has(p.Stderr(), "Current server check: resp=404 Not Found\n")) << p.Stderr();
}

TEST(SingleInstance, NothingOnPort) {
  Program p;
  p.WriteFile(kSettings, R"({"Debug": 1})");
  p.Start({"-server"});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  EXPECT_TRUE(Has(p.Stderr(), "Current server check: err=")) << p.Stderr();
  EXPECT_FALSE(Has(p.Stderr(), "Current server check: err=<nil>"));
}

TEST(Routes, JsonTreeRedirectsAndRestAnswers) {
  Program p;
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();

  auto listing = p.Get("/jsonfs/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.headers["last-modified"], "Tue, 10 Nov 1970 23:00:00 GMT");
  EXPECT_FALSE(Has(listing.body, "<a href"));
  EXPECT_EQ(p.Get("/jsonfs").status, 301);

  EXPECT_EQ(p.Get("/jsonfs/x.json").status, 404);
  EXPECT_EQ(p.Get("/jsonfs/a//b").status, 301);
  EXPECT_TRUE(Has(p.ReadFile("logfile.txt"), "-->Not found >>/jsonfs/x.json<<\n")) << p.ReadFile("logfile.txt");

  auto moved = p.Get("//api/config/settings");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers["location"], "/api/config/settings");

  auto unmatched = p.Get("/api/config/nothing");
  EXPECT_EQ(unmatched.status, 404);
  EXPECT_FALSE(unmatched.body.empty());
}

// Paths that a caller sends reach the log file cut at 64 KiB, through both file trees.
TEST(Routes, LongNotFoundPathsAreCutInTheLog) {
  Program p;
  p.Start();
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  const std::string name(200000, 'n');
  for (const std::string prefix : {"/jsonfs/", "/"}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(p.Get(prefix + name).status, 404);
    const std::string path = prefix + name;
    EXPECT_TRUE(Has(p.ReadFile("logfile.txt"), "-->Not found >>" + path.substr(0, 65536) +
                                                   fmt::format("... ({} more bytes)<<\n", path.size() - 65536)));
  }
  EXPECT_LT(p.ReadFile("logfile.txt").size(), 3 * 65536u);
}

TEST(Routes, LocalFileSystemServesRootApp) {
  Program p;
  std::string root = p.Dir() + "/root";
  std::filesystem::create_directories(root + "/app");
  p.WriteFile("root/app/hello.txt", "hello from disk\n");
  p.Start({"-server", "-local-fs", "-root=" + root});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  auto a = p.Get("/hello.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello from disk\n");
  EXPECT_EQ(p.Get("/missing.txt").status, 404);
}

}  // namespace
