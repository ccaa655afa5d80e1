// The board interface and the three records that boards exchange with REST callers.
// Every board (USB or simulated) is an EvmOps and, through Read and Write, a register device.
//
//   ksevm::EvmOps& board = ...;
//   std::uint8_t buf[2];
//   regop::RegXfer x = board.Read(addr, buf);       // x.Count bytes, x.Err the board's error
//   std::string json = plat::json::Marshal(board.EvmObj());
#pragma once

#include <cstdint>
#include <expected>
#include <istream>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/json.h"
#include "regfile/regop/regop.h"

namespace ksevm {

// What a board is; JSON keys are the field names in this order.
struct Evm {
  std::string Id;         // unique in the board table ("QVR88B_EVM_#1")
  std::string Name;       // display name
  std::string Interface;  // "qvr88b" (USB) or "sim"
  std::string Path;       // HID device path of a USB board
  std::string Pfwid;      // primary parameter memory: firmware id, software id, sample rate
  std::string Pswid;
  std::int64_t Sfreq = 0;
  std::string Sfwid;      // secondary slots
  std::string Sswid;
  std::int64_t Ssfreq = 0;
  bool IsLocked = false;  // nothing sets these two
  std::string LockId;
};

// A register read's result, or a register write's request and result.
struct EvmData {
  std::string Status;                       // "OK", "Truncated:n/m" or the board's error
  plat::json::List<std::int64_t> Data;      // null when nothing was read; writes use the low 8 bits
};

// A board's parameter record.
struct EvmParams {
  std::string Fwid;
  std::string Swid;
  std::int64_t Freq = 0;
  std::uint8_t Features = 0;  // 0xff: unset, or its read failed
};

// The board interface, in slot order.
class EvmOps : public regop::RegDevice {
 public:
  // Returns the board's own record (not a copy).
  virtual Evm& EvmObj() = 0;
  // Returns the error of a firmware update from data.
  virtual plat::Status FlashFirmware(std::string_view name, std::istream& data) = 0;
  // Returns the firmware version text.
  virtual plat::Result<std::string> GetFWVersion() = 0;
  // Fills buf from consecutive registers from addr. Returns the count read and the board's error.
  regop::RegXfer Read(const regop::RegAddr& addr, std::span<std::uint8_t> buf) override = 0;
  // Returns the parameter record of the memory at bus address saddr.
  virtual plat::Result<EvmParams> ReadParams(std::uint8_t saddr) = 0;
  // Returns the error of setting the primary identity.
  virtual plat::Status SetPrimaryParams(std::string_view fwid, std::string_view swid, int freq) = 0;
  // Returns the error of setting the secondary firmware id.
  virtual plat::Status SetSecondaryFWID(std::string_view fwid) = 0;
  // Writes buf to consecutive registers from addr. Returns the count written and the board's error.
  regop::RegXfer Write(const regop::RegAddr& addr, std::span<const std::uint8_t> buf) override = 0;
  // Returns the error of writing the parameter record to the memory at bus address saddr.
  virtual plat::Status WriteParams(std::uint8_t saddr, const EvmParams& params) = 0;
};

// End of public API.

BOOST_DESCRIBE_STRUCT(Evm, (),
                      (Id, Name, Interface, Path, Pfwid, Pswid, Sfreq, Sfwid, Sswid, Ssfreq, IsLocked, LockId))
BOOST_DESCRIBE_STRUCT(EvmData, (), (Status, Data))
BOOST_DESCRIBE_STRUCT(EvmParams, (), (Fwid, Swid, Freq, Features))

}  // namespace ksevm
