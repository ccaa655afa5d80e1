#include <array>

#include "regfile/regop/internal.h"

namespace regop {
namespace {

using internal::Stepper;
using Text = plat::Result<std::string>;

// Formats that are recognised but write nothing.
constexpr std::array<std::string_view, 5> silentFormats = {"acx", "asm", "blk", "hdr", "xfg"};

// Writes cmd in format, with cfg making the "cfg" text; the block advances on every way out.
template <class F>
Text encodeWith(RegCmd& cmd, std::string_view format, F&& cfg) {
  if (!cmd.Block) return std::unexpected(internal::UnlinkedError(cmd));
  // Its destructor runs after the text is built, so the builder still sees the address tracked
  // before this command.
  Stepper step(*cmd.Block);
  if (format == "cfg") return cfg(*cmd.Block);
  for (auto f : silentFormats)
    if (format == f) return std::string();
  return std::unexpected(plat::Errorf("Unknown format \"{}\"", format));
}

// A burst's size: 2 for up to one value, then one more per four values.
std::int64_t burstSize(std::size_t n) { return 2 + (std::int64_t(n) - 1 + 3) / 4; }

}  // namespace

// From book 0, page 1 to book 2, page 3 on chip 0x30 this gives "w 30 00 00", "w 30 7f 02" and "w
// 30 00 03". When the tracked address already matches, the result is empty.
std::string encodeAddrSwitch(RegCmdBlock& block, const RegAddr& a) {
  RegAddr& t = block.Addr;
  std::string p;
  if (a.VRM && t.VirtualRegMap != a.VirtualRegMap) {
    p += fmt::format("w {:02x} F0 {:02x}\n", a.Saddr, a.VirtualRegMap);
    t.VirtualRegMap = a.VirtualRegMap;
  }
  if (a.Model == RegModelBooked && t.Book != a.Book) {
    // The chip takes a book only on page 0.
    if (t.Page != 0) {
      p += fmt::format("w {:02x} 00 00\n", a.Saddr);
      // Recorded so that the page test below compares with page 0: a target on page 0 then needs
      // no further select.
      t.Page = 0;
    }
    p += fmt::format("w {:02x} 7f {:02x}\n", a.Saddr, a.Book);
    t.Book = a.Book;
  }
  if (a.Model != RegModelFlat && t.Page != a.Page) p += fmt::format("w {:02x} 00 {:02x}\n", a.Saddr, a.Page);
  t.Page = a.Page;
  return p;
}

// Mask 0xC3 with value 0x42 gives "01xxxx10", which parseBitspec() reads back to the same pair.
// Value bits outside the mask are lost.
std::string bitSpecString(std::uint8_t mask, std::uint8_t value) {
  std::string s;
  for (int bit = 7; bit >= 0; --bit) {
    if (mask >> bit & 1)
      s += (value >> bit & 1) ? '1' : '0';
    else
      s += 'x';
  }
  return s;
}

Text RegCmdWrite::Encode(std::string_view format) {
  return encodeWith(*this, format, [&](RegCmdBlock& b) {
    return encodeAddrSwitch(b, Addr) + fmt::format("w {:02x} {:02x} {:02x}\n", Addr.Saddr, Addr.Offset, Value);
  });
}

Text RegCmdWrBurst::Encode(std::string_view format) {
  return encodeWith(*this, format, [&](RegCmdBlock& b) {
    std::string s = encodeAddrSwitch(b, Addr);
    // A burst without values writes nothing but its selects.
    if (Values.empty()) return s;
    s += fmt::format("w {:02x} {:02x} {:02x}\n", Addr.Saddr, Addr.Offset, Values[0]);
    for (std::size_t i = 1; i < Values.size(); ++i) s += fmt::format("> {:02x}\n", Values[i]);
    return s;
  });
}

Text RegCmdRdBurst::Encode(std::string_view format) {
  return encodeWith(*this, format, [&](RegCmdBlock& b) {
    // The last field is the number of registers to read, in hex, not a value: 16 registers print
    // as "10".
    return encodeAddrSwitch(b, Addr) + fmt::format("r {:02x} {:02x} {:02x}\n", Addr.Saddr, Addr.Offset, Values.size());
  });
}

Text RegCmdUpdtBits::Encode(std::string_view format) {
  return encodeWith(*this, format, [&](RegCmdBlock& b) {
    return encodeAddrSwitch(b, Addr) +
           fmt::format("s {:02x} {:02x} {}\n", Addr.Saddr, Addr.Offset, bitSpecString(Mask, Value));
  });
}

Text RegCmdWaitBits::Encode(std::string_view format) {
  return encodeWith(*this, format, [&](RegCmdBlock& b) {
    return encodeAddrSwitch(b, Addr) +
           fmt::format("f {:02x} {:02x} {}\n", Addr.Saddr, Addr.Offset, bitSpecString(Mask, Value));
  });
}

Text RegCmdDelay::Encode(std::string_view format) {
  // The division drops any remainder: a count of 1'500'000 prints as "d 1".
  return encodeWith(*this, format, [&](RegCmdBlock&) { return fmt::format("d {}\n", Delay.count() / 1'000'000); });
}

Text RegCmdLock::Encode(std::string_view format) {
  return encodeWith(*this, format, [&](RegCmdBlock&) { return fmt::format("l {}\n", Lock ? 1 : 0); });
}

std::int64_t RegCmdWrite::Size() const { return 1; }
std::int64_t RegCmdDelay::Size() const { return 1; }
std::int64_t RegCmdUpdtBits::Size() const { return 2; }
std::int64_t RegCmdWaitBits::Size() const { return 2; }
std::int64_t RegCmdLock::Size() const { return 1; }
// Sizes by number of values: 0 and 1 give 2, 2 to 5 give 3, 6 to 9 give 4.
std::int64_t RegCmdWrBurst::Size() const { return burstSize(Values.size()); }
std::int64_t RegCmdRdBurst::Size() const { return burstSize(Values.size()); }

}  // namespace regop
