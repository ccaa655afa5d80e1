// Code points in UTF-8 and UTF-16 text, and (on Windows) the module-file-name lookup that both
// the platform layer and the executable-folder lookup make.
//
//   auto [r, width] = plat::os::DecodeRune("Ärger", 0);     // U+00C4, 2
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

// The UTF-8 code point at s[i] and its width in bytes; a bad byte (or an overlong form, a
// surrogate, a value past U+10FFFF) reads as U+FFFD of width 1.
struct Rune {
  char32_t r;
  std::size_t width;
};
Rune DecodeRune(std::string_view s, std::size_t i);

// Appends r in UTF-8.
void AppendRune(std::string& out, char32_t r);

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
