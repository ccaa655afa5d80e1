// The simulated boards' internals: the boards, their devices and register ranges, and the
// tables that buildSimEvms fills. For sim.cpp and the module's tests; callers use sim.h.
//
//   ksevm::buildSimEvms();  ksevm::resetSimRegisters();
//   ksevm::SimEvm& b = *ksevm::simEvms.at("simZC22");
//   regop::RegXfer x = b.Write(regop::NewRegAddr({0, 0, 5}), bytes);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ksevm/evm.h"
#include "ksevm/sim.h"
#include "regfile/regop/regop.h"

namespace ksevm {

// Returns the register-table key of a: bus address 0; book and page 0 below their model.
regop::RegAddr regKey(const regop::RegAddr& a);
// Returns whether (book, page, register) of a is at most that of b.
bool addrLessEq(const regop::RegAddr& a, const regop::RegAddr& b);

// Identity of one device on a board's bus.
struct Device {
  std::string Id;
  std::string Name;
  std::string Type;
  std::uint8_t Saddr = 0;
};

using regType = int;  // kind of a range; nothing reads it

// Registers start to stop, both included.
struct memRange {
  regop::RegAddr start;
  regop::RegAddr stop;
  regType rType = 0;
};

// Returns whether r holds a.
bool inRange(const regop::RegAddr& a, const memRange& r);
// Returns whether one of ranges holds a.
bool inValidMem(const regop::RegAddr& a, const std::vector<memRange>& ranges);

struct SimDevice : Device {
  regop::RegAddr curReg;              // where the last transfer got to
  std::vector<memRange> validMem;     // every other register is reserved
  std::unordered_map<regop::RegAddr, std::uint8_t> regMap;  // registers written since the reset
};

// What both simulated kinds do alike: the record, and parameter and firmware calls that
// change nothing but the record's Pfwid and Sfwid.
class SimBoard : public EvmOps, public Evm {
 public:
  Evm& EvmObj() override { return *this; }
  plat::Status FlashFirmware(std::string_view name, std::istream& data) override;
  plat::Result<std::string> GetFWVersion() override;
  plat::Result<EvmParams> ReadParams(std::uint8_t saddr) override;
  plat::Status SetPrimaryParams(std::string_view fwid, std::string_view swid, int freq) override;
  plat::Status SetSecondaryFWID(std::string_view fwid) override;
  plat::Status WriteParams(std::uint8_t saddr, const EvmParams& params) override;
};

class SimEvm final : public SimBoard {
 public:
  regop::RegXfer Read(const regop::RegAddr& addr, std::span<std::uint8_t> buf) override;
  regop::RegXfer Write(const regop::RegAddr& addr, std::span<const std::uint8_t> buf) override;

  // Returns the device that addr's bus address names (0: the only device).
  plat::Result<SimDevice*> findSlave(const regop::RegAddr& addr);

  std::map<std::string, SimDevice> sdev;  // by device Id

 private:
  // Moves n bytes into rd (a read) or out of wr (a write).
  regop::RegXfer transfer(const regop::RegAddr& addr, bool write, std::uint8_t* rd, const std::uint8_t* wr,
                          std::size_t n);
};

class VrmEvm final : public SimBoard {
 public:
  regop::RegXfer Read(const regop::RegAddr& addr, std::span<std::uint8_t> buf) override;
  regop::RegXfer Write(const regop::RegAddr& addr, std::span<const std::uint8_t> buf) override;

  // Always fails: the board has no devices.
  plat::Result<SimDevice*> findSlave(const regop::RegAddr& addr);

  std::map<std::string, std::uint8_t> regs;  // by the address's text form
};

extern std::map<std::string, std::unique_ptr<SimEvm>> simEvms;
extern std::map<std::string, std::unique_ptr<VrmEvm>> vrmEvms;

// The VRM board's pause after every write.
inline constexpr std::chrono::milliseconds kVrmWritePause{500};
// Replaces the pause (tests); a negative value restores kVrmWritePause.
void setVrmWritePauseForTest(std::chrono::milliseconds pause);

}  // namespace ksevm
