/*
 * Builds register addresses from one to three bytes, prints them and hashes them. The model
 * decides which parts the text shows, while the hash takes in every field, as equality does.
 */
#include "regfile/regop/regop.h"

#include <fmt/format.h>

namespace regop {

std::string RegAddr::String() const {
  std::string s;
  // Book, page and register print in decimal, the bus address in hex: a paged address with Page 1,
  // Offset 16 and Saddr 0x30 gives "P1_R16@0x30".
  if (VRM) s += fmt::format("V{}_", VirtualRegMap);
  // Models fall through to the parts they share; a model the system never builds prints
  // as model 0, so the register still shows.
  switch (Model) {
    case RegModelBooked:
      s += fmt::format("B{}_", Book);
      [[fallthrough]];
    case RegModelPaged:
      s += fmt::format("P{}_", Page);
      [[fallthrough]];
    default:
      s += fmt::format("R{}", Offset);
  }
  s += fmt::format("@0x{:02x}", Saddr);
  return s;
}

RegAddr NewRegAddr(std::span<const std::uint8_t> b) {
  switch (b.size()) {
    case 1:
      return RegAddr{.Model = RegModelFlat, .Offset = b[0]};
    case 2:
      return RegAddr{.Model = RegModelPaged, .Page = b[0], .Offset = b[1]};
    case 3:
      return RegAddr{.Model = RegModelBooked, .Book = b[0], .Page = b[1], .Offset = b[2]};
    default:
      return RegAddr{};
  }
}

RegAddr NewRegAddr(std::initializer_list<std::uint8_t> bytes) {
  return NewRegAddr(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

}  // namespace regop

std::size_t std::hash<regop::RegAddr>::operator()(const regop::RegAddr& a) const noexcept {
  // Each field has its own bits in the key, with Model from bit 48 up, so addresses with the three
  // defined models share a key only when they are equal.
  std::uint64_t k = std::uint64_t(a.Offset) | std::uint64_t(a.Page) << 8 | std::uint64_t(a.Book) << 16 |
                    std::uint64_t(a.VirtualRegMap) << 24 | std::uint64_t(a.Saddr) << 32 |
                    std::uint64_t(a.VRM) << 40;
  k ^= std::uint64_t(std::uint32_t(a.Model)) << 48;
  return std::hash<std::uint64_t>{}(k);
}
