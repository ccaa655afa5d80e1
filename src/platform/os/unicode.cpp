#include "platform/os/unicode.h"

#include "platform/strings/strings.h"

namespace plat::os {

std::string UTF16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      r = 0xFFFD;
    }
    strings::AppendRune(out, r);
  }
  return out;
}

#ifdef _WIN32
Result<std::string> ModuleFileName(ModuleFileNameFunc getModuleFileName) {
  wchar_t buf[260];
  const DWORD n = getModuleFileName(nullptr, buf, 260);
  if (n == 0) return Fail(Error{WindowsErrorText(GetLastError())});
  return UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

std::string WindowsErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  std::u16string_view msg(reinterpret_cast<const char16_t*>(text), n);
  while (!msg.empty() && (msg.back() == u'\n' || msg.back() == u'\r')) msg.remove_suffix(1);
  std::string out = UTF16ToUTF8(msg);
  // FormatMessageW allocated this buffer and msg points into it, so it is freed only after the
  // conversion.
  LocalFree(text);
  return out;
}
#endif

}  // namespace plat::os
