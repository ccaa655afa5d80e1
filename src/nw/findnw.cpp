#include "nw/findnw.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "config/config.h"
#include "nw/rxutil/rxutil.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

#ifdef _WIN32
#include "exedir/exedir.h"
#include "platform/exit/exit.h"
#endif

namespace nw {
namespace {

namespace fs = std::filesystem;

// Where a version folder's name ends and what it holds, for the platform we run on.
struct ShellLayout {
  const char* suffix;
  const char* executable;
};

#if defined(_WIN32)
constexpr std::optional<ShellLayout> kLayout = ShellLayout{"-win-ia32", "nw.exe"};
#elif defined(__APPLE__)
constexpr std::optional<ShellLayout> kLayout = ShellLayout{"-osx-ia32", "node-webkit.app/Contents/MacOS/node-webkit"};
#elif defined(__linux__)
constexpr std::optional<ShellLayout> kLayout = ShellLayout{"-linux-x64", "nw"};
#else
constexpr std::optional<ShellLayout> kLayout;
#endif

// The greatest version among the version folders in dir, or "0" when there is none.
plat::Result<std::string> latestVersion(const std::string& dir, const std::string& suffix) {
  const std::string pattern = R"(node-webkit-v([0-9]+\.[0-9]+\.[0-9]+))" + suffix;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return plat::Failf("Unable to open directory {}:open {}: {}", plat::strings::QuoteText(dir), dir, ec.message());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

  std::string version = "0";
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    if (!e.is_directory(ec) || !rxutil::matchString(name, pattern)) continue;
    // Text order on purpose: the installations were named so that it picks the wanted one.
    if (std::string v = rxutil::findSubmatch(name, pattern)[1]; v > version) version = v;
  }
  return version;
}

}  // namespace

plat::Result<std::string> lookupNodeWebkit(const std::string& root, const std::string& version) {
  if (!kLayout) return plat::Failf("Unsupported arch");
#ifdef _WIN32
  auto folder = exedir::ExeFolder();
  if (!folder) return std::unexpected(plat::checkErr(folder.error(), "Unable to detect exe folder").error());
  std::error_code ec;
  if (const std::string beside = *folder + "nw.exe"; fs::exists(beside, ec)) return beside;
#endif
  std::string chosen = version;
  if (chosen == "0") {
    auto latest = latestVersion(root + "/nw", kLayout->suffix);
    if (!latest) return latest;
    if (*latest == "0") return plat::Failf("No node-webkit installation found");
    chosen = *latest;
    plat::log::Printf("Latest version == {}", chosen);
  }
  return root + "/nw/node-webkit-v" + chosen + kLayout->suffix + "/" + kLayout->executable;
}

plat::Result<std::string> findNodeWebkit() {
  auto cfg = config::GetConfig();
  if (!cfg) return plat::Fail(cfg.error());
  return lookupNodeWebkit(cfg->Root, cfg->NwVersion);
}

}  // namespace nw
