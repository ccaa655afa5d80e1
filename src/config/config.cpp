/*
 * Builds the configuration record from the stored arguments on the first successful GetConfig and
 * hands out copies of it. SetCommandLine takes no lock, so it has to run before another thread can
 * call GetConfig. GetConfig holds configMutex throughout and takes settingsMutex inside it; code
 * holding settingsMutex must therefore not call GetConfig, or the two could deadlock.
 */
#include "config/config.h"

#include <memory>

#include "config/settings.h"

namespace config {

std::mutex configMutex;

namespace {

std::vector<std::string> commandLine;
std::unique_ptr<Config> theConfig;  // set by the first GetConfig that parses, never replaced

}  // namespace

std::vector<cfgopt::Field> configFields(Config& c) {
  using cfgopt::Bind;
  // The tag defaults replace the member initialisers: without -port, Port goes from 0 to 3262.
  return {
      Bind("Options", c.Options, R"~(help:"Kestrum Console™" system:"false" user:"false")~"),
      Bind("Help", c.Help, R"~(help:"Display this help text" call:"Usage")~"),
      Bind("Debug", c.Debug, R"~(help:"Set debug level" default:"0")~"),
      Bind("Server", c.Server, R"~(help:"Start server only" default:"false")~"),
      Bind("Port", c.Port, R"~(help:"Choose port number" default:"3262")~"),
      Bind("Root", c.Root, R"~(help:"Root directory" default:".")~"),
      Bind("NwVersion", c.NwVersion, R"~(help:"node webkit version to use" default:"0")~"),
      Bind("LocalTest", c.LocalTest, R"~(help:"Run in test mode" default:"false")~"),
      Bind("Width", c.Width, R"~(help:"Window width in pixels" default:"970")~"),
      Bind("Height", c.Height, R"~(help:"Window height in pixels" default:"970")~"),
      Bind("LocalFs", c.LocalFs, R"~(help:"Use local file system (for development only)" default:"false")~"),
      Bind("Frame", c.Frame, R"~(help:"Show a frame around the window" default:"true")~"),
      Bind("Args", c.Args, R"~(min:"0" max:"0")~"),
  };
}

void SetCommandLine(int argc, char** argv) { commandLine.assign(argv, argv + argc); }

plat::Result<Config> GetConfig() {
  std::lock_guard<std::mutex> lock(configMutex);
  if (!theConfig) {
    auto parsed = std::make_unique<Config>();
    // A failed parse returns before theConfig is set, so the next call parses again.
    if (auto st = cfgopt::ParseOptions(configFields(*parsed), commandLine); !st) return plat::Fail(st.error());
    theConfig = std::move(parsed);
  }
  // With Width 400 in the settings, -width 1200 still yields 400 unless -local-fs is given.
  if (!theConfig->LocalFs) {
    std::lock_guard<std::mutex> settingsLock(settingsMutex);
    theConfig->Width = userConfig.Width;
    theConfig->Height = userConfig.Height;
    theConfig->Debug = userConfig.Debug;
    theConfig->Frame = userConfig.Frame;
  }
  return *theConfig;
}

}  // namespace config
