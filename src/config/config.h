// The configuration record `Config` (the command-line options) and its getter. The first
// GetConfig parses the command line; every call, unless -local-fs is set, lays the settings'
// Width, Height, Debug and Frame over it.
//
//   config::SetCommandLine(argc, argv);   // once, in main
//   auto cfg = config::GetConfig();
//   if (cfg) log::Printf("Debug={}", cfg->Debug);
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "cfgopt/cfgopt.h"
#include "platform/error.h"

namespace config {

struct Config {
  cfgopt::Options Options;
  bool Help = false;
  std::int64_t Debug = 0;
  bool Server = false;
  std::int64_t Port = 0;
  std::string Root;
  std::string NwVersion;
  bool LocalTest = false;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool LocalFs = false;
  bool Frame = false;
  std::vector<std::string> Args;
};

// The record's fields as options, in field order, with their declaration tags.
std::vector<cfgopt::Field> configFields(Config& c);

// Keeps the process's arguments for the first GetConfig (argv[0] is the program's path).
void SetCommandLine(int argc, char** argv);

// Returns a copy of the configuration, taken under configMutex, or ParseOptions' Error (a
// configuration error, which ends start-up with status 1). The first call parses the command
// line; the option parser itself ends the process on help (0) and a bad command line (2).
plat::Result<Config> GetConfig();

extern std::mutex configMutex;

}  // namespace config
