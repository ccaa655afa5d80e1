// USB boards: the attached boards as EvmOps over the board layer, each device path named
// "QVR88B_EVM_#n" for the life of the process. The tables of open boards and of names sit in
// one QvrBoards; the process has one (qvrBoards()). It takes no lock: the board service
// (EVMControl) calls it and uses its boards under the service's lock, which covers all USB
// traffic.
//
//   ksevm::QvrBoards& usb = ksevm::qvrBoards();
//   usb.initQvrTables();                                     // once, at start-up
//   std::vector<ksevm::EvmOps*> boards = usb.listQvrEvms();  // opens new, prunes gone
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ksevm/evm.h"
#include "regfile/regop/regop.h"

namespace ksevm {

class qvrEVM;

// The open USB boards and their names. The calls below, and every use of a board they list,
// run under the board service's lock.
class QvrBoards {
 public:
  QvrBoards();   // with empty tables
  ~QvrBoards();  // closes every open board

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

}  // namespace ksevm
