#include "ksevm/ksevm.h"

#include <memory>

#include "ksevm/qvr.h"
#include "ksevm/sim.h"

namespace ksevm {

using plat::rest::Context;

EVMControl::EVMControl() : Service("/api/ksevm/"), lockMutex(qvrBoards().lockMutex) {
  Get<std::vector<ksevm::Evm>>("evms", "/evms", [this](Context& c) { return Evms(c); });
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
  evmTab.clear();
  for (EvmOps* b : qvrBoards().listQvrEvms()) evmTab[b->EvmObj().Id] = b;
}

std::expected<std::vector<ksevm::Evm>, plat::Error> EVMControl::Evms(Context&) {
  std::uint64_t s = listState.load();
  // A round under way may have enumerated before this request came: it needs the next.
  const std::uint64_t need = (s >> 1) + 1 + (s & 1);
  while ((s >> 1) < need) {
    if (s & 1) {
      listState.wait(s);
      s = listState.load();
      continue;
    }
    if (!listState.compare_exchange_weak(s, s | 1)) continue;
    const std::uint64_t round = (s >> 1) + 1;
    try {
      std::lock_guard<std::mutex> lock(lockMutex);
      updateQVREVMs();
      auto out = std::make_shared<std::vector<ksevm::Evm>>();
      out->reserve(evmTab.size());
      for (auto& [id, board] : evmTab) out->push_back(board->EvmObj());  // the map keeps them sorted by id
      std::lock_guard<std::shared_mutex> publish(lastListMutex);
      lastList = std::move(out);
    } catch (...) {
      listState.store(s);  // a waiter takes the round
      listState.notify_all();
      throw;
    }
    s = round << 1;
    listState.store(s);
    listState.notify_all();
  }
  std::shared_ptr<const std::vector<ksevm::Evm>> list;
  {
    std::shared_lock<std::shared_mutex> read(lastListMutex);
    list = lastList;
  }
  return *list;
}

std::expected<ksevm::Evm, plat::Error> EVMControl::Evm(Context& c) {
  std::lock_guard<std::mutex> lock(lockMutex);
  EvmOps* board = EvmLookup(c.String("Id"));
  if (!board) {
    c.SetStatus(404, true);
    return ksevm::Evm{};
  }
  return board->EvmObj();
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
