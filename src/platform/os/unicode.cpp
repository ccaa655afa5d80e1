#include "platform/os/unicode.h"

namespace plat::os {

Rune DecodeRune(std::string_view s, std::size_t i) {
  constexpr Rune bad{0xFFFD, 1};
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // the accepted range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return bad;
  }
  if (i + width > s.size() || b(1) < lo || b(1) > hi) return bad;
  char32_t r = c & (0xFF >> (width + 1));
  for (std::size_t k = 1; k < width; ++k) {
    if ((b(k) & 0xC0) != 0x80) return bad;
    r = (r << 6) | (b(k) & 0x3F);
  }
  return {r, width};
}

void AppendRune(std::string& out, char32_t r) {
  const auto cont = [](char32_t bits) { return static_cast<char>(0x80 | (bits & 0x3F)); };
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += {static_cast<char>(0xC0 | (r >> 6)), cont(r)};
  } else if (r < 0x10000) {
    out += {static_cast<char>(0xE0 | (r >> 12)), cont(r >> 6), cont(r)};
  } else {
    out += {static_cast<char>(0xF0 | (r >> 18)), cont(r >> 12), cont(r >> 6), cont(r)};
  }
}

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
    AppendRune(out, r);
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
  LocalFree(text);
  return out;
}
#endif

}  // namespace plat::os
