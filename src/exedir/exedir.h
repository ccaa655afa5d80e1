// Where the running executable lies: the settings file and the log file lie in its folder.
//
//   if (auto st = exedir::initExeDir(); !st) ...   // start-up, once
//   auto folder = exedir::ExeFolder();         // "C:\Tools\" or "/opt/ksc/"
//   if (folder) path = *folder + "zorvik_settings.json";
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace exedir {

// Binds the platform's module-file-name call (Windows: GetModuleFileNameW of kernel32.dll;
// elsewhere there is nothing to bind). Returns the platform's Error, which ends start-up
// with status 2.
plat::Status initExeDir();

// The executable's full path from the platform. Returns the path or the call's Error.
plat::Result<std::string> moduleFileName();

// The same as moduleFileName.
plat::Result<std::string> ExecutablePath();

// ExecutablePath after lexical cleaning by the platform's rules. Returns the path or the Error.
plat::Result<std::string> CleanExecutablePath();

// The executable's folder with its trailing separator. Returns it or the Error.
plat::Result<std::string> ExeFolder();

// End of public API.  The folder of a path by each platform's rules, usable on any platform:
// cleaned, then cut after the last separator that follows the volume name.
std::string windowsFolder(std::string_view path);  // "C:/Tools/./app.exe" -> "C:\Tools\"
std::string posixFolder(std::string_view path);    // "/opt/x//kscbend" -> "/opt/x/"

}  // namespace exedir
