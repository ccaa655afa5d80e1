// The board service under "/api/ksevm/": the board table, its lock, the board list and the
// register and parameter endpoints; and the board package's start-up.
//
//   ksevm::initBoardPackage(plat::rest::Default());      // once, in phase 1 of start-up
//   auto svc = plat::rest::Default().Find<ksevm::EVMControl>();
//   svc->WithBoard(id, [&](ksevm::EvmOps* board) { if (board) regop::EngineRun(cmds, *board, sink); });
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ksevm/evm.h"
#include "ksevm/refresh.h"
#include "platform/error.h"
#include "platform/rest/rest.h"
#include "regfile/regop/regop.h"

namespace ksevm {

class EVMControl : public plat::rest::Service {
 public:
  // An empty board table; declares the six endpoints.
  EVMControl();

  // Looks the board with that id up in the table and runs fn(board), board being nullptr when
  // the table has none; the lock is held from the lookup to the end of fn, so fn may use the
  // board but not keep it. Returns what fn returns. fn must not call the service again: the
  // lock is not re-entrant.
  template <class Fn>
  decltype(auto) WithBoard(const std::string& id, Fn&& fn) {
    std::lock_guard<std::mutex> lock(lockMutex);
    return std::forward<Fn>(fn)(EvmLookup(id));
  }

  // The endpoint operations (paths below "/api/ksevm/").
  // GET "/evms": refreshes the table; answers every board's record as JSON, sorted by id.
  plat::Status Evms(plat::rest::Context& c);
  // GET "/evms/{Id:string}": returns the record of one board; 404 when absent.
  plat::Result<ksevm::Evm> Evm(plat::rest::Context& c);
  // GET ".../read/address/{Address:string}/length/{Length:int}": returns the bytes read.
  plat::Result<EvmData> Read(plat::rest::Context& c);
  // POST ".../address/{Address:string}/write": replies with the posted record and its Status.
  plat::Status Write(plat::rest::Context& c, EvmData& data);
  // POST ".../address/{Address:int}/params": replies with the posted record (400 on failure).
  plat::Status WriteParams(plat::rest::Context& c, EvmParams& params);
  // GET ".../address/{Address:int}/params": returns the board's parameter record.
  plat::Result<EvmParams> ReadParams(plat::rest::Context& c);

  // For tests: the board table, to fill it without USB boards, and the lock, to see it free.
  struct AccessForTest {
    static std::map<std::string, EvmOps*>& Table(EVMControl& svc) { return svc.evmTab; }
    static std::mutex& Lock(EVMControl&) { return lockMutex; }
  };

 private:
  // Returns the board of the table with that id, or nullptr. Hold lockMutex.
  EvmOps* EvmLookup(const std::string& id);
  // Empties the table and refills it from the attached USB boards. Hold lockMutex.
  void updateQVREVMs();

  // Not re-entrant. Held for the whole of every board operation and of every use of a looked-up
  // board: it covers the table and all USB traffic (QvrBoards and the board layer take no
  // lock). One for the process, as the USB boards are.
  static inline std::mutex lockMutex;
  std::map<std::string, EvmOps*> evmTab;  // boards owned by their board kind's tables

  // List requests share refresh rounds; a round's answer is the list encoded as JSON.
  SharedRefresh<std::string> listRounds;
};

// The board package's start-up: builds the simulated boards, registers EVMControl with
// registry and creates the tables of open USB boards. Later calls return at once.
void initBoardPackage(plat::rest::Registry& registry);

// End of public API.

// Longest register read a request may ask for.
inline constexpr std::int64_t kMaxReadLength = 65536;

// The value of one address part: hex digits when given, else the decimal digits; modulo 256.
std::uint8_t parseSpecByte(std::string_view hex, std::string_view dec);
// Reads the service's address notation ("Sx30_B0_P1_R16"). Returns the address, or the
// error "Bad reg format <spec>".
plat::Result<regop::RegAddr> parseAddrSpec(std::string_view spec);

// Creates the service and registers it with registry.
void registerEVMControl(plat::rest::Registry& registry);

}  // namespace ksevm
