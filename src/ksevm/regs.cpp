// The board service's register and parameter endpoints and its register address notation.
#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "ksevm/ksevm.h"
#include "platform/log/log.h"

namespace ksevm {
namespace {

namespace log = plat::log;
using plat::rest::Context;

// Capture groups of the address pattern: each part's whole group, hex digits, decimal digits.
constexpr int kGroups = 20;
// Positions of one address part among the pattern's capture groups. For "Sx30_" whole holds
// "Sx30_", hex holds "30" and dec is empty; for "S48_" dec holds "48" and hex is empty.
struct PartGroups {
  int whole, hex, dec;
};
// Groups are numbered by their opening parentheses, four to a part. The second of each four, the
// text after the letter with its x, is not used. A change to the pattern's parentheses must be
// carried over to these numbers and to kGroups.
constexpr PartGroups kS{1, 3, 4}, kV{5, 7, 8}, kB{9, 11, 12}, kP{13, 15, 16}, kR{17, 19, 20};

// Compiled on first use and then shared, as matching with a const RE2 is thread-safe. S, V, B and
// P may be left out but must keep this order; R is required and ends the text. Hex takes exactly
// two digits after the x, decimal one or more.
const RE2& addrPattern() {
  static const RE2 re(
      "^(S(x([0-9a-fA-F]{2})|([0-9]+))_)?(V(x([0-9a-fA-F]{2})|([0-9]+))_)?(B(x([0-9a-fA-F]{2})|([0-9]+))_)?"
      "(P(x([0-9a-fA-F]{2})|([0-9]+))_)?(R(x([0-9a-fA-F]{2})|([0-9]+))$)");
  return re;
}

// The generic form of a list of numbers: "[16 0]", "[]" when absent.
std::string listText(const plat::json::List<std::int64_t>& values) {
  static const std::vector<std::int64_t> none;
  return fmt::format("[{}]", fmt::join(values ? *values : none, " "));
}

// An error takes precedence over the count. Without one, 3 bytes moved out of 8 give
// "Truncated:3/8".
std::string transferStatus(const regop::RegXfer& x, std::int64_t asked) {
  if (x.Err) return x.Err->text;
  if (x.Count != asked) return fmt::format("Truncated:{}/{}", x.Count, asked);
  return "OK";
}

// The posted record as the reply: 200 when the request was taken, 400 when it was rejected.
template <class T>
plat::Status writeRecord(Context& c, const T& record, bool accepted) {
  c.Header().Set("Content-Type", "application/json");
  c.SetStatus(accepted ? 200 : 400);
  c.Write(plat::json::Marshal(record));
  return {};
}

plat::Status writeDataResponse(Context& c, const EvmData& data, bool accepted) {
  return writeRecord(c, data, accepted);
}

plat::Status writeParamsResponse(Context& c, const EvmParams& params, bool accepted) {
  return writeRecord(c, params, accepted);
}

// The board table in the log's generic form of a table: "map[QVR88B_EVM_#1:0x55d0c0ffee00]".
std::string tableText(const std::map<std::string, EvmOps*>& tab) {
  std::vector<std::string> items;
  for (auto& [id, board] : tab) items.push_back(fmt::format("{}:{}", id, fmt::ptr(board)));
  return fmt::format("map[{}]", fmt::join(items, " "));
}

}  // namespace

//-----------------------------------------------------------------------------
// Address notation

std::uint8_t parseSpecByte(std::string_view hex, std::string_view dec) {
  std::uint64_t v = 0;
  if (!hex.empty()) {
    std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  } else {
    std::int64_t d = 0;
    auto [p, ec] = std::from_chars(dec.data(), dec.data() + dec.size(), d);
    // from_chars leaves d at 0 when the digits overflow. Taking the largest value instead makes
    // the low byte 255.
    if (ec == std::errc::result_out_of_range) d = std::numeric_limits<std::int64_t>::max();
    v = static_cast<std::uint64_t>(d);
  }
  // Decimal 300 becomes 44. With neither kind of digits the value is 0.
  return static_cast<std::uint8_t>(v % 256);
}

plat::Result<regop::RegAddr> parseAddrSpec(std::string_view spec) {
  re2::StringPiece g[kGroups + 1];
  if (!addrPattern().Match(spec, 0, spec.size(), RE2::ANCHOR_BOTH, g, kGroups + 1))
    return plat::Failf("Bad reg format {}", spec);
  auto present = [&](PartGroups p) { return !g[p.whole].empty(); };
  auto value = [&](PartGroups p) { return parseSpecByte(g[p.hex], g[p.dec]); };
  regop::RegAddr a;
  if (present(kS)) a.Saddr = value(kS);
  a.Offset = value(kR);
  if (present(kP)) {
    a.Model = regop::RegModelPaged;
    a.Page = value(kP);
  }
  if (present(kB)) {
    a.Model = regop::RegModelBooked;
    a.Book = value(kB);
  }
  if (present(kV)) {
    a.VRM = true;
    a.VirtualRegMap = value(kV);
  }
  return a;
}

//-----------------------------------------------------------------------------
// Endpoints

plat::Result<EvmData> EVMControl::Read(Context& c) {
  const std::string& id = c.String("EvmId");
  const std::string& spec = c.String("Address");
  const std::int64_t length = c.Int("Length");
  log::Printf("Reg read: {}[{}] from {}\n", log::Clip(spec), length, log::Clip(id));
  return WithBoard(id, [&](EvmOps* board) -> plat::Result<EvmData> {
    auto addr = parseAddrSpec(spec);
    if (!board || !addr || length > kMaxReadLength) {
      c.SetStatus(400, true);
      return EvmData{};
    }
    log::Printf("Reg read: {}[{}]==> {}\n", log::Clip(spec), length, *addr);
    if (length < 0) return plat::Failf("Reg read: negative length {}", length);

    std::vector<std::uint8_t> buf(static_cast<std::size_t>(length));
    regop::RegXfer x = board->Read(*addr, buf);
    const std::int64_t n = std::clamp<std::int64_t>(x.Count, 0, length);
    EvmData out;
    out.Status = transferStatus(x, length);
    if (n > 0) out.Data.emplace(buf.begin(), buf.begin() + n);
    log::Printf("Reg read: {}[{}] = [{}]\n", *addr, n, listText(out.Data));
    return out;
  });
}

plat::Status EVMControl::Write(Context& c, EvmData& data) {
  auto take = [&]() -> bool {
    if (!data.Data || data.Data->empty()) {
      data.Status = "Zero-length write";
      return false;
    }
    const std::string& id = c.String("EvmId");
    return WithBoard(id, [&](EvmOps* board) {
      if (!board) {
        data.Status = fmt::format("EVM not found {}", id);
        return false;
      }
      const std::string& spec = c.String("Address");
      auto addr = parseAddrSpec(spec);
      if (!addr) {
        data.Status = fmt::format("bad address specification {}", addr.error());
        return false;
      }
      log::Printf("Reg write: {}[{}] ==> {} = [{}]\n", log::Clip(spec), data.Data->size(), *addr,
                  log::Clip(listText(data.Data)));
      std::vector<std::uint8_t> buf(data.Data->begin(), data.Data->end());  // the low 8 bits of each
      data.Status = transferStatus(board->Write(*addr, buf), static_cast<std::int64_t>(buf.size()));
      return true;
    });
  };
  const bool accepted = take();
  return writeDataResponse(c, data, accepted);
}

plat::Status EVMControl::WriteParams(Context& c, EvmParams& params) {
  const bool accepted = WithBoard(c.String("EvmId"), [&](EvmOps* board) {
    return board && board->WriteParams(static_cast<std::uint8_t>(c.Int("Address")), params).has_value();
  });
  return writeParamsResponse(c, params, accepted);
}

plat::Result<EvmParams> EVMControl::ReadParams(Context& c) {
  const std::string& id = c.String("EvmId");
  const std::int64_t address = c.Int("Address");
  return WithBoard(id, [&](EvmOps* board) {
    if (!board) {
      log::Printf("Couldn't find EVM {} in {}", log::Clip(id), tableText(evmTab));
      c.SetStatus(400, true);
      return EvmParams{};
    }
    auto params = board->ReadParams(static_cast<std::uint8_t>(address));
    if (!params) {
      log::Printf("Couldn't read EVM params at 0x{:02x} {}", address, log::Clip(id));
      c.SetStatus(400, true);
      return EvmParams{};
    }
    return *params;
  });
}

}  // namespace ksevm
