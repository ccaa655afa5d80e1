// The board service under "/api/ksevm/": the board table, its lock, the board list and the
// register and parameter endpoints; and the board package's start-up.
//
//   ksevm::initBoardPackage(plat::rest::Default());      // once, in phase 1 of start-up
//   auto svc = plat::rest::Default().Find<ksevm::EVMControl>();
//   std::lock_guard<std::mutex> lock(svc->lockMutex);
//   if (ksevm::EvmOps* board = svc->EvmLookup(id)) regop::EngineRun(cmds, *board, sink);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ksevm/evm.h"
#include "platform/error.h"
#include "platform/rest/rest.h"
#include "regfile/regop/regop.h"

namespace ksevm {

class EVMControl : public plat::rest::Service {
 public:
  // An empty board table; declares the six endpoints.
  EVMControl();

  // The USB boards' lock (QvrBoards::lockMutex), which also covers the board table: held for
  // the whole of every board operation and of every use of a looked-up board.
  std::mutex& lockMutex;

  // Returns the board of the table with that id, or nullptr. Takes no lock: hold lockMutex.
  EvmOps* EvmLookup(const std::string& id);

  // The endpoint operations (paths below "/api/ksevm/").
  // GET "/evms": refreshes the table; returns every board's record, sorted by id.
  std::expected<std::vector<ksevm::Evm>, plat::Error> Evms(plat::rest::Context& c);
  // GET "/evms/{Id:string}": returns the record of one board; 404 when absent.
  std::expected<ksevm::Evm, plat::Error> Evm(plat::rest::Context& c);
  // GET ".../read/address/{Address:string}/length/{Length:int}": returns the bytes read.
  std::expected<EvmData, plat::Error> Read(plat::rest::Context& c);
  // POST ".../address/{Address:string}/write": replies with the posted record and its Status.
  plat::Status Write(plat::rest::Context& c, EvmData& data);
  // POST ".../address/{Address:int}/params": replies with the posted record (400 on failure).
  plat::Status WriteParams(plat::rest::Context& c, EvmParams& params);
  // GET ".../address/{Address:int}/params": returns the board's parameter record.
  std::expected<EvmParams, plat::Error> ReadParams(plat::rest::Context& c);

  // For tests: the board table, to fill it without USB boards.
  struct TestAccess {
    static std::map<std::string, EvmOps*>& Table(EVMControl& svc) { return svc.evmTab; }
  };

 private:
  // Empties the table and refills it from the attached USB boards. Hold lockMutex.
  void updateQVREVMs();

  std::map<std::string, EvmOps*> evmTab;  // boards owned by their board kind's tables

  // List requests that come while a refresh is under way share the next refresh, the first
  // that starts after them: a crowd of pollers costs one enumeration per round, not one each,
  // and no answer is older than its request. Waiters sleep on listState itself and read the
  // result side by side, so a finished round wakes them without a lock to queue for.
  std::atomic<std::uint64_t> listState{0};  // rounds done << 1 | a refresh under way
  std::shared_mutex lastListMutex;
  std::shared_ptr<const std::vector<ksevm::Evm>> lastList;  // of the last round done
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
[[nodiscard]] std::expected<regop::RegAddr, plat::Error> parseAddrSpec(std::string_view spec);

// Creates the service and registers it with registry.
void registerEVMControl(plat::rest::Registry& registry);

}  // namespace ksevm
