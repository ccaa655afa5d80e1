// UTF-16 text as UTF-8, and (on Windows) the module-file-name lookup that both the platform
// layer and the executable-folder lookup make.
//
//   std::string s = plat::os::UTF16ToUTF8(u"C:\\Tools\\app.exe");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <expected>
#include <windows.h>

#include "platform/error.h"
#endif

namespace plat::os {

// Decodes UTF-16; an unpaired surrogate becomes U+FFFD. Returns the UTF-8 text.
std::string UTF16ToUTF8(std::u16string_view s);

#ifdef _WIN32
// Calls getModuleFileName (GetModuleFileNameW, or a pointer bound to it) for the process's
// executable with a buffer of 260 units, without a retry. Returns the path or the call's Error.
using ModuleFileNameFunc = DWORD(WINAPI*)(HMODULE, LPWSTR, DWORD);
Result<std::string> ModuleFileName(ModuleFileNameFunc getModuleFileName);

// The system's message for a Windows error code.
std::string WindowsErrorText(DWORD code);
#endif

}  // namespace plat::os
