#include "exedir/exedir.h"

#include "platform/os/os.h"

#ifdef _WIN32
#include "platform/os/unicode.h"
#endif

namespace exedir {

namespace {

// Cuts after the last separator that follows the volume name; keeps the separator.
std::string folderOf(std::string_view cleaned, std::size_t volLen, std::string_view separators) {
  const std::size_t cut = cleaned.find_last_of(separators);
  // A separator inside the volume name, as in \\host\share, is no place to cut, so the volume
  // alone is returned. With volLen 0 and no separator the result is empty.
  if (cut == std::string_view::npos || cut < volLen) return std::string(cleaned.substr(0, volLen));
  // "/opt/x/app" has its cut at 6 and gives the seven characters "/opt/x/", so a file name can be
  // appended directly.
  return std::string(cleaned.substr(0, cut + 1));
}

#ifdef _WIN32
plat::os::ModuleFileNameFunc boundModuleFileName = nullptr;
#endif

}  // namespace

std::string windowsFolder(std::string_view path) {
  const std::string cleaned = plat::os::CleanWindowsPath(path);
  return folderOf(cleaned, plat::os::WindowsVolumeNameLen(cleaned), "\\/");
}

std::string posixFolder(std::string_view path) { return folderOf(plat::os::CleanPath(path), 0, "/"); }

#ifdef _WIN32
plat::Status initExeDir() {
  HMODULE kernel = LoadLibraryW(L"kernel32.dll");
  FARPROC fn = kernel ? GetProcAddress(kernel, "GetModuleFileNameW") : nullptr;
  if (!fn) return plat::Fail(plat::Error{plat::os::WindowsErrorText(GetLastError())});
  boundModuleFileName = reinterpret_cast<plat::os::ModuleFileNameFunc>(fn);
  return {};
}

plat::Result<std::string> moduleFileName() {
  if (!boundModuleFileName) return plat::Failf("GetModuleFileNameW is not bound");
  return plat::os::ModuleFileName(boundModuleFileName);
}
#else
plat::Status initExeDir() { return {}; }

plat::Result<std::string> moduleFileName() { return plat::os::ExecutablePath(); }
#endif

plat::Result<std::string> ExecutablePath() { return moduleFileName(); }

plat::Result<std::string> CleanExecutablePath() {
  auto path = ExecutablePath();
  if (!path) return path;
#ifdef _WIN32
  return plat::os::CleanWindowsPath(*path);
#else
  return plat::os::CleanPath(*path);
#endif
}

plat::Result<std::string> ExeFolder() {
  auto path = CleanExecutablePath();
  if (!path) return path;
#ifdef _WIN32
  return windowsFolder(*path);
#else
  return posixFolder(*path);
#endif
}

}  // namespace exedir
