#include <string>

#include <gtest/gtest.h>

#include "platform/os/unicode.h"

namespace {

namespace os = plat::os;

TEST(UTF16ToUTF8, Table) {
  const struct {
    // In D83D D83D DE00 the first unit has no low half after it and becomes U+FFFD alone; the
    // other two give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    std::u16string in;
    std::string want;
  } cases[] = {
      {u"", ""},
      {u"C:\\Tools\\app.exe", "C:\\Tools\\app.exe"},
      {u"\u00c4rger\u2122", "\xc3\x84rger\xe2\x84\xa2"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},                           // a surrogate pair
      {std::u16string{u'a', char16_t(0xD83D)}, "a\xef\xbf\xbd"},     // lone high at the end
      {std::u16string{char16_t(0xDE00), u'b'}, "\xef\xbf\xbd" "b"},  // lone low
      {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},  // high, then a whole pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(os::UTF16ToUTF8(c.in), c.want);
  }
}

}  // namespace
