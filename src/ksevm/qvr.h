// USB boards: the attached boards as EvmOps over the board layer, each device path named
// "QVR88B_EVM_#n" for the life of the process. Every call runs under EVMControl's lockMutex.
//
//   ksevm::initQvrTables();                                 // once, at start-up
//   std::vector<ksevm::EvmOps*> boards = ksevm::listQvrEvms();  // opens new, prunes gone
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksevm/evm.h"
#include "ksevm/evmlib/evmlib.h"
#include "regfile/regop/regop.h"

namespace ksevm {

// Creates the tables of open boards and of board names, empty.
void initQvrTables();
// Returns the attached boards, opened and named, in the board layer's order; boards that do
// not open are left out, open boards that are gone are closed.
std::vector<EvmOps*> listQvrEvms();
// Returns the HID device paths of the attached boards.
std::vector<std::string> listEvmPaths();
// Returns the board name of path, giving it the next "QVR88B_EVM_#n" when it has none.
std::string evmNameForPath(const std::string& path);
// Closes and forgets every open board whose id boards does not hold.
void pruneQvrEvms(const std::vector<EvmOps*>& boards);
// Returns the board layer's mode byte of a: model 0 -> 0x02, 1 -> 0x01, else 0x00; +0x80 with VRM.
std::uint8_t addrModeByte(const regop::RegAddr& a);
// Returns the board layer's register word of a: Book << 24 | Page << 16 | Offset.
std::uint32_t regWord(const regop::RegAddr& a);

// End of public API.

// Fwid and Swid are kept in fields of this many bytes, NUL included.
inline constexpr std::size_t kIdFieldBytes = 32;

// One open USB board; owns its handle and closes it when destroyed (pruned).
class qvrEVM final : public EvmOps, public Evm {
 public:
  qvrEVM(std::string id, std::string path, evm_handle* h);
  ~qvrEVM() override;
  qvrEVM(const qvrEVM&) = delete;
  qvrEVM& operator=(const qvrEVM&) = delete;

  Evm& EvmObj() override { return *this; }
  plat::Status FlashFirmware(std::string_view name, std::istream& data) override;
  std::expected<std::string, plat::Error> GetFWVersion() override;
  regop::RegXfer Read(const regop::RegAddr& addr, std::span<std::uint8_t> buf) override;
  std::expected<EvmParams, plat::Error> ReadParams(std::uint8_t saddr) override;
  plat::Status SetPrimaryParams(std::string_view fwid, std::string_view swid, int freq) override;
  plat::Status SetSecondaryFWID(std::string_view fwid) override;
  regop::RegXfer Write(const regop::RegAddr& addr, std::span<const std::uint8_t> buf) override;
  plat::Status WriteParams(std::uint8_t saddr, const EvmParams& params) override;

  evm_handle* hdl;
};

}  // namespace ksevm
