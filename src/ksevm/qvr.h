// USB boards: the attached boards as EvmOps over the board layer, each device path named
// "QVR88B_EVM_#n" for the life of the process. The tables of open boards and of names sit in
// one QvrBoards beside lockMutex, the lock that covers them and all USB traffic; the process
// has one (qvrBoards()), which the board service and the compiler's execute lock.
//
//   ksevm::QvrBoards& usb = ksevm::qvrBoards();
//   usb.initQvrTables();                                     // once, at start-up
//   std::lock_guard<std::mutex> lock(usb.lockMutex);
//   std::vector<ksevm::EvmOps*> boards = usb.listQvrEvms();  // opens new, prunes gone
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ksevm/evm.h"
#include "ksevm/evmlib/evmlib.h"
#include "regfile/regop/regop.h"

namespace ksevm {

class qvrEVM;

// The open USB boards, their names, and the lock that every use of them holds: the calls
// below run under lockMutex.
class QvrBoards {
 public:
  // Not re-entrant. Held for the whole of every board operation and of every use of a board it
  // listed: it covers the tables and all USB traffic, which the board layer does not lock.
  std::mutex lockMutex;

  // Empties the tables of open boards and of board names, closing every open board.
  void initQvrTables();
  // Returns the attached boards, opened and named, in the board layer's order; boards that do
  // not open are left out, open boards that are gone are closed.
  std::vector<EvmOps*> listQvrEvms();
  // Returns the board name of path, giving it the next "QVR88B_EVM_#n" when it has none.
  std::string evmNameForPath(const std::string& path);
  // Closes and forgets every open board whose id boards does not hold.
  void pruneQvrEvms(const std::vector<EvmOps*>& boards);

 private:
  using BoardTable = std::map<std::string, std::unique_ptr<qvrEVM>>;
  // Logs the board's end and closes its handle (its name stays given); returns the next entry.
  BoardTable::iterator disconnect(BoardTable::iterator it);

  BoardTable qvrEvms;                           // open boards by name
  std::map<std::string, std::string> evmPaths;  // names by device path; a name is never given twice
};

// Returns the process's USB boards, created on first use with empty tables.
QvrBoards& qvrBoards();

// Returns the HID device paths of the attached boards.
std::vector<std::string> listEvmPaths();
// Returns the board layer's mode byte of a: model 0 -> 0x02, 1 -> 0x01, else 0x00; +0x80 with VRM.
std::uint8_t addrModeByte(const regop::RegAddr& a);
// Returns the board layer's register word of a: Book << 24 | Page << 16 | Offset.
std::uint32_t regWord(const regop::RegAddr& a);

// End of public API.

// Fwid and Swid are kept in fields of this many bytes, NUL included.
inline constexpr std::size_t kIdFieldBytes = 32;

// What a parameter memory may hold as far as the service knows: what was read at the open, or
// what a parameter write through the service may have left (each field it might have reached).
struct KnownIdentity {
  std::set<std::string> fwid, swid;
  std::set<std::int32_t> rate;  // as the memory gives it back: 24 bits, or -1 when unread
};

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

  // Whether the memories that identify a board hold, as its handle's last open read them, what
  // this board's held: then it is this board, whatever happened to its device meanwhile.
  bool holdsItsIdentity() const;
  // Takes what the handle's last open read as what the memories hold.
  void rememberIdentity();

  evm_handle* hdl;

 private:
  std::map<std::uint8_t, KnownIdentity> known;  // EVM_PRIMARY_PARAMS, EVM_SECONDARY_PARAMS
};

}  // namespace ksevm
