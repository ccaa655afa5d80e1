// The user's settings: the live record `userConfig`, its file "zorvik_settings.json" beside the
// executable, and the REST service `UploadService` at "/api/config/".
//
//   if (auto st = config::initConfig(plat::rest::Default()); !st) ...   // start-up
//   config::UserConfig u = config::CurrentSettings();
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/describe.hpp>

#include "platform/error.h"
#include "platform/exit/exit.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/rest/rest.h"

namespace config {

struct UserConfig {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t Debug = 0;
  bool Frame = false;
  std::string Fwid;
  std::string Swid;
  std::int64_t Sfreq = 0;
  std::uint8_t Addr = 0;
  std::uint8_t FP = 0;
  plat::json::List<std::int64_t> Addrs;
  plat::json::List<std::int64_t> Sfreqs;
  plat::json::List<std::string> FWIDs;
  plat::json::List<std::string> SWIDs;
  bool operator==(const UserConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserConfig, (),
                      (Width, Height, Debug, Frame, Fwid, Swid, Sfreq, Addr, FP, Addrs, Sfreqs, FWIDs, SWIDs))

// The built-in defaults, used when there is no settings file.
const UserConfig& defaultUserConfig();

// The live record and its lock.
extern UserConfig userConfig;
extern std::mutex settingsMutex;

// A copy of the live record, taken under settingsMutex.
UserConfig CurrentSettings();

// The settings file's path: the executable's folder followed by "zorvik_settings.json".
plat::Result<std::string> settingsPath();

// Fills userConfig from the file, or from the defaults (writing them) when it cannot be opened.
plat::Status readSettings();
// Stores userConfig in the settings file (a link's target). It replaces the file with a new one
// given the same owner, group and mode, so a cut-short save never leaves it torn; where the new
// file would not be the same file to everyone (another owner, a second name, a mount, a folder
// that refuses it), it writes the file in place from offset 0 and then cuts it, so that the
// first value is always a whole record.
plat::Status writeSettings();

// Start-up: registers UploadService with the routing layer, then readSettings. Returns
// readSettings' Error, which ends start-up with status 2.
plat::Status initConfig(plat::rest::Registry& registry);

class UploadService : public plat::rest::Service {
 public:
  UploadService();
  plat::Status SaveUserConfig(UserConfig posted);
  UserConfig LoadUserConfig();
};

// The error report of this module, which the shell layer shares.
using plat::checkErr;

}  // namespace config
