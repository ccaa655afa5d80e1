#include "ksevm/ksevm.h"

#include <memory>

#include "ksevm/qvr.h"
#include "ksevm/sim.h"

namespace ksevm {

using plat::rest::Context;

EVMControl::EVMControl() : Service("/api/ksevm/") {
  GetWritten("evms", "/evms", [this](Context& c) { return Evms(c); });
  Get<ksevm::Evm>("evm", "/evms/{Id:string}", [this](Context& c) { return Evm(c); });
  Get<EvmData>("read", "/evms/{EvmId:string}/read/address/{Address:string}/length/{Length:int}",
               [this](Context& c) { return Read(c); });
  Post<EvmData>("write", "/evms/{EvmId:string}/address/{Address:string}/write",
                [this](Context& c, EvmData& d) { return Write(c, d); });
  Post<EvmParams>("writeParams", "/evms/{EvmId:string}/address/{Address:int}/params",
                  [this](Context& c, EvmParams& p) { return WriteParams(c, p); });
  Get<EvmParams>("readParams", "/evms/{EvmId:string}/address/{Address:int}/params",
                 [this](Context& c) { return ReadParams(c); });
}

EvmOps* EVMControl::EvmLookup(const std::string& id) {
  auto it = evmTab.find(id);
  return it == evmTab.end() ? nullptr : it->second;
}

void EVMControl::updateQVREVMs() {
  // The table holds bare pointers to boards that listQvrEvms may destroy, so no entry of the
  // previous list may survive the refill.
  evmTab.clear();
  for (EvmOps* b : qvrBoards().listQvrEvms()) evmTab[b->EvmObj().Id] = b;
}

plat::Status EVMControl::Evms(Context& c) {
  // Every list request of a round answers the same bytes, encoded once.
  std::shared_ptr<const std::string> body = listRounds.Get([this] {
    std::vector<ksevm::Evm> list;
    {
      // Covers the refill and the copying of the records. The JSON encoding works on the copies
      // after the lock is released, so it does not hold up board traffic.
      std::lock_guard<std::mutex> lock(lockMutex);
      updateQVREVMs();
      list.reserve(evmTab.size());
      for (auto& [id, board] : evmTab) list.push_back(board->EvmObj());  // the map keeps them sorted by id
    }
    return std::make_shared<const std::string>(plat::json::Marshal(list));
  });
  c.Header().Set("Content-Type", "application/json");
  c.Write(*body);
  return {};
}

plat::Result<ksevm::Evm> EVMControl::Evm(Context& c) {
  return WithBoard(c.String("Id"), [&](EvmOps* board) {
    if (!board) {
      c.SetStatus(404, true);
      return ksevm::Evm{};
    }
    return board->EvmObj();
  });
}

void registerEVMControl(plat::rest::Registry& registry) { registry.Register(std::make_shared<EVMControl>()); }

void initBoardPackage(plat::rest::Registry& registry) {
  static std::once_flag once;
  std::call_once(once, [&registry] {
    buildSimEvms();
    resetSimRegisters();
    registerEVMControl(registry);
    qvrBoards().initQvrTables();
  });
}

}  // namespace ksevm
