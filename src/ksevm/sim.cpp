#include "ksevm/sim_internal.h"

#include <array>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace ksevm {

std::map<std::string, std::unique_ptr<SimEvm>> simEvms;
std::map<std::string, std::unique_ptr<VrmEvm>> vrmEvms;

namespace {

namespace log = plat::log;
using regop::RegAddr;

// Milliseconds to sleep after a VRM write; atomic, so it can be changed while another thread is
// writing.
std::atomic<std::int64_t> vrmPauseMs{kVrmWritePause.count()};

// The registers that exist on every simulated chip: [book, page, register] bounds and kind.
struct RangeRow {
  std::array<std::uint8_t, 3> start, stop;
  regType kind;
};
// Both bounds belong to the range and are compared as one running address, not field by field. The
// row from {0x14, 0x01, 0x08} to {0x14, 0x1a, 0x4c} therefore holds page 0x02 register 0x00,
// although 0x00 is below 0x08.
constexpr RangeRow kChipRanges[] = {
    {{0x00, 0x00, 0x00}, {0x04, 0x00, 0x7f}, 0},  {{0x14, 0x01, 0x08}, {0x14, 0x1a, 0x4c}, 1},
    {{0x28, 0x01, 0x08}, {0x28, 0x09, 0x47}, 2},  {{0x28, 0x09, 0x48}, {0x28, 0x12, 0x0f}, 3},
    {{0x3c, 0x01, 0x08}, {0x3c, 0x23, 0x14}, 4},  {{0x50, 0x01, 0x08}, {0x50, 0x09, 0x47}, 5},
    {{0x50, 0x09, 0x48}, {0x50, 0x12, 0x0f}, 6},  {{0x52, 0x01, 0x08}, {0x52, 0x09, 0x47}, 7},
    {{0x52, 0x09, 0x48}, {0x52, 0x12, 0x0f}, 8},  {{0x64, 0x01, 0x08}, {0x64, 0x34, 0x1c}, 9},
    {{0x78, 0x01, 0x08}, {0x78, 0x67, 0x34}, 10}, {{0x64, 0x00, 0x30}, {0x64, 0x00, 0x32}, 11},
    {{0x78, 0x00, 0x30}, {0x78, 0x00, 0x32}, 11}, {{0x78, 0x00, 0x18}, {0x78, 0x00, 0x18}, 11},
    {{0x64, 0x00, 0x14}, {0x64, 0x00, 0x14}, 11}, {{0x78, 0x00, 0x14}, {0x78, 0x00, 0x14}, 11},
    {{0x28, 0x00, 0x01}, {0x28, 0x00, 0x01}, 11}, {{0x50, 0x00, 0x01}, {0x50, 0x00, 0x01}, 11},
    {{0x52, 0x00, 0x01}, {0x52, 0x00, 0x01}, 11}, {{0x78, 0x00, 0x10}, {0x78, 0x00, 0x13}, 11},
};

struct ChipBoardRow {
  const char *id, *name, *pfwid, *devName;
};
constexpr ChipBoardRow kChipBoards[] = {
    {"simZC22", "ZC22 Simulator", "FWIDLQ9ZC22", "LQ9ZC22-SIM"},
    {"simZC20", "ZC20 Simulator", "FWIDLQ9ZC20", "LQ9ZC20-SIM"},
    {"simZC14", "ZC14 Simulator", "FWIDLQ9ZC14", "LQ9ZC14-SIM"},
};
constexpr std::uint8_t kSimChipSaddr = 0x30;

std::unique_ptr<SimEvm> newChipBoard(const ChipBoardRow& row) {
  auto b = std::make_unique<SimEvm>();
  b->Id = row.id;
  b->Name = row.name;
  b->Interface = "sim";
  b->Pfwid = row.pfwid;
  SimDevice d;
  d.Id = row.id;
  d.Name = row.devName;
  d.Type = "pcodec";
  d.Saddr = kSimChipSaddr;
  for (const RangeRow& r : kChipRanges)
    d.validMem.push_back(memRange{regop::NewRegAddr(r.start), regop::NewRegAddr(r.stop), r.kind});
  // std::move only casts, and the pair's key is built before its value, so d.Id is copied before
  // the device is moved from.
  b->sdev.emplace(d.Id, std::move(d));
  return b;
}

plat::Error slaveNotFound(const RegAddr& addr, const std::string& board) {
  return plat::Errorf("Slave address 0x{:02x} not found in EVM {}", addr.Saddr, board);
}

}  // namespace

//-----------------------------------------------------------------------------
// Register keys and ranges

RegAddr regKey(const RegAddr& a) {
  RegAddr k = a;
  k.Saddr = 0;
  if (k.Model == regop::RegModelFlat) k.Book = k.Page = 0;
  if (k.Model == regop::RegModelPaged) k.Book = 0;
  return k;
}

// The first field that differs decides, so page 2 offset 0 lies above page 1 offset 0xff of the
// same book.
bool addrLessEq(const RegAddr& a, const RegAddr& b) {
  if (a.Book != b.Book) return a.Book < b.Book;
  if (a.Page != b.Page) return a.Page < b.Page;
  return a.Offset <= b.Offset;
}

bool inRange(const RegAddr& a, const memRange& r) { return addrLessEq(r.start, a) && addrLessEq(a, r.stop); }

// One matching range is enough and their order does not matter. An empty list makes every register
// reserved.
bool inValidMem(const RegAddr& a, const std::vector<memRange>& ranges) {
  for (const memRange& r : ranges)
    if (inRange(a, r)) return true;
  return false;
}

//-----------------------------------------------------------------------------
// Both kinds

plat::Status SimBoard::FlashFirmware(std::string_view, std::istream&) { return {}; }

plat::Result<std::string> SimBoard::GetFWVersion() { return "v1.0"; }

plat::Result<EvmParams> SimBoard::ReadParams(std::uint8_t) { return EvmParams{}; }

plat::Status SimBoard::SetPrimaryParams(std::string_view fwid, std::string_view, int) {
  Pfwid = fwid;
  return {};
}

plat::Status SimBoard::SetSecondaryFWID(std::string_view fwid) {
  Sfwid = fwid;
  return {};
}

plat::Status SimBoard::WriteParams(std::uint8_t, const EvmParams&) { return {}; }

//-----------------------------------------------------------------------------
// Chip boards

plat::Result<SimDevice*> SimEvm::findSlave(const RegAddr& addr) {
  if (addr.Saddr == 0) {
    log::Print("Slave address not set");
    if (sdev.size() == 1) return &sdev.begin()->second;
    log::Print("Slave address not set in a multi-device EVM");
    return plat::Failf("Slave address not set in a multi-device EVM");
  }
  for (auto& [id, d] : sdev)
    if (d.Saddr == addr.Saddr) return &d;
  return plat::Fail(slaveNotFound(addr, Id));
}

// Shared by Read and Write so that both apply the same checks. Only the pointer of the chosen
// direction is used; the other one is null.
regop::RegXfer SimEvm::transfer(const RegAddr& addr, bool write, std::uint8_t* rd, const std::uint8_t* wr,
                                std::size_t n) {
  const char* verb = write ? "write" : "read";
  log::Printf("{}({},{})", write ? "SimEvmWrite" : "SimEvmRead", addr, n);
  auto dev = findSlave(addr);
  if (!dev) return {0, dev.error()};
  SimDevice& d = **dev;
  // Copied whole to keep the slave, model, book and page; the loop changes only the offset. After
  // a page boundary error it still names the last register tried inside the page.
  d.curReg = addr;
  for (std::size_t i = 0; i < n; ++i) {
    auto i64 = static_cast<std::int64_t>(i);
    // Ten bytes from offset 250 move six, 250 to 255, and then fail with count 6.
    if (addr.Offset + i > 255)
      return {i64, plat::Errorf("Attempt to {} beyond page boundary at {} on ({}:{}).  Not currently supported", verb,
                                d.curReg, d.Id, d.Name)};
    d.curReg.Offset = static_cast<std::uint8_t>(addr.Offset + i);
    // Tested for each byte, as a transfer may run out of a range: five bytes from book 0x14, page
    // 0x1a, offset 0x4a move three and fail at 0x4d.
    if (!inValidMem(d.curReg, d.validMem))
      return {i64, plat::Errorf("Attempt to {} reserved location {} on ({}:{})", verb, d.curReg, d.Id, d.Name)};
    const RegAddr key = regKey(d.curReg);
    if (!write) {
      // A register that was never written reads as 0. Looking it up with find keeps reads from
      // adding entries to the map.
      auto it = d.regMap.find(key);
      rd[i] = it == d.regMap.end() ? 0 : it->second;
    } else {
      d.regMap[key] = wr[i];
    }
  }
  return {static_cast<std::int64_t>(n), std::nullopt};
}

regop::RegXfer SimEvm::Read(const RegAddr& addr, std::span<std::uint8_t> buf) {
  return transfer(addr, false, buf.data(), nullptr, buf.size());
}

regop::RegXfer SimEvm::Write(const RegAddr& addr, std::span<const std::uint8_t> buf) {
  return transfer(addr, true, nullptr, buf.data(), buf.size());
}

//-----------------------------------------------------------------------------
// The VRM board

plat::Result<SimDevice*> VrmEvm::findSlave(const RegAddr& addr) {
  return plat::Fail(slaveNotFound(addr, Id));
}

regop::RegXfer VrmEvm::Read(const RegAddr& addr, std::span<std::uint8_t> buf) {
  log::Printf("VrmEvmRead({},{})", addr, buf.size());
  if (buf.empty()) return {0, std::nullopt};
  // Keyed by the printed address, not by regKey. Write must build its key the same way, or reads
  // would miss what was written.
  auto it = regs.find(addr.String());
  buf[0] = it == regs.end() ? 0 : it->second;
  return {static_cast<std::int64_t>(buf.size()), std::nullopt};
}

regop::RegXfer VrmEvm::Write(const RegAddr& addr, std::span<const std::uint8_t> buf) {
  log::Printf("VrmEvmWrite({},{})", addr, buf.size());
  if (buf.empty()) return {0, std::nullopt};  // nothing written, so no pause either
  const std::uint8_t v = buf[0];
  regs[addr.String()] = v;
  // Register 3 packs four fields into one byte. For 0x5d, binary 0101 1101, the log shows vol=5,
  // mute=1, input=2 and a/b=1.
  if (addr.Offset == 3)
    log::Printf("REG3({:x}): vol={} mute={} input={} a/b={}", v, v >> 4, (v >> 3) & 1, (v >> 1) & 3, v & 1);
  // Sleeps in the calling thread with the value already stored, so a lock the caller holds stays
  // held for the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(vrmPauseMs.load()));
  return {static_cast<std::int64_t>(buf.size()), std::nullopt};
}

void setVrmWritePauseForTest(std::chrono::milliseconds pause) {
  // A negative pause brings back the default; zero turns the waiting off.
  vrmPauseMs = pause.count() < 0 ? kVrmWritePause.count() : pause.count();
}

//-----------------------------------------------------------------------------
// Start-up

void buildSimEvms() {
  // Destroys the boards of an earlier call, so pointers to them or their devices must not be kept
  // across a rebuild.
  simEvms.clear();
  for (const ChipBoardRow& row : kChipBoards) {
    auto b = newChipBoard(row);
    // Copied out first because the emplace below gives away the pointer through which the id is
    // reached.
    std::string id = b->Id;
    simEvms.emplace(std::move(id), std::move(b));
  }
  vrmEvms.clear();
  auto vrm = std::make_unique<VrmEvm>();
  vrm->Id = "sim-uq-evm";
  vrm->Name = "uQ EVM Simulator";
  vrm->Interface = "sim";
  vrm->Pfwid = vrm->Id;
  std::string id = vrm->Id;
  vrmEvms.emplace(std::move(id), std::move(vrm));
}

// Empties the chip boards' registers, which then read 0 again; devices and valid ranges stay. The
// VRM board keeps its values.
void resetSimRegisters() {
  for (auto& [id, board] : simEvms)
    for (auto& [devId, d] : board->sdev) d.regMap = {};
}

}  // namespace ksevm
