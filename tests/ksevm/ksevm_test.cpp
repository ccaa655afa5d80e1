// The board service's table, lookup and start-up, and the board records' JSON.
#include "ksevm/ksevm.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ksevm/sim_internal.h"
#include "service_fixture.h"

namespace {

using ksevmtest::ServiceTest;

TEST(Records, Json) {
  ksevm::Evm e;
  e.Id = "QVR88B_EVM_#1";
  e.Sfreq = -1;
  // Fields left unset are still written, as "", 0 or false, so the text also pins the field order
  // and the defaults.
  EXPECT_EQ(plat::json::Marshal(e),
            R"({"Id":"QVR88B_EVM_#1","Name":"","Interface":"","Path":"","Pfwid":"","Pswid":"","Sfreq":-1,)"
            R"("Sfwid":"","Sswid":"","Ssfreq":0,"IsLocked":false,"LockId":""})");
  // An absent Data and an empty one stay distinct in the JSON: nullopt becomes null, an empty
  // vector becomes [].
  EXPECT_EQ(plat::json::Marshal(ksevm::EvmData{"OK", std::nullopt}), R"({"Status":"OK","Data":null})");
  EXPECT_EQ(plat::json::Marshal(ksevm::EvmData{"OK", std::vector<int64_t>{}}), R"({"Status":"OK","Data":[]})");

  ksevm::EvmParams p;
  // Keys match whatever their case: "FWID" and "freq" fill Fwid and Freq. Features takes 255 as
  // its top value; 256 and -1 make Unmarshal fail instead of wrapping to 0 and 255.
  ASSERT_TRUE(plat::json::Unmarshal(R"({"FWID":"a","features":255,"freq":-1})", p));
  EXPECT_EQ(p.Fwid, "a");
  EXPECT_EQ(p.Features, 255);
  EXPECT_EQ(p.Freq, -1);
  EXPECT_FALSE(plat::json::Unmarshal(R"({"Features":256})", p));
  EXPECT_FALSE(plat::json::Unmarshal(R"({"Features":-1})", p));
}

TEST_F(ServiceTest, EvmAnswersFromTheTableWithoutARefresh) {
  AddBoard("QVR88B_EVM_#2").rec.Name = "FW2";
  // The # of the id has to travel as %23, since a bare # would start the URL's fragment.
  ksevmtest::RecordingWriter found = Serve("GET", "/evms/QVR88B_EVM_%232");
  EXPECT_EQ(found.status, 200);
  EXPECT_NE(found.body.find(R"({"Id":"QVR88B_EVM_#2","Name":"FW2",)"), std::string::npos) << found.body;

  ksevmtest::RecordingWriter missing = Serve("GET", "/evms/QVR88B_EVM_%231");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // Both answers must have let go of the table's lock, the 404 as well as the 200.
  std::mutex& lock = ksevm::EVMControl::AccessForTest::Lock(*svc);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// WithBoard runs its function with the table's board, or nullptr, under the lock, and frees
// the lock when the function ends or throws.
TEST_F(ServiceTest, WithBoardRunsWithTheTableBoardUnderTheLock) {
  ksevmtest::FakeBoard& b = AddBoard("QVR88B_EVM_#1");
  std::mutex& lock = ksevm::EVMControl::AccessForTest::Lock(*svc);
  auto lockFree = [&] {
    if (!lock.try_lock()) return false;
    lock.unlock();
    return true;
  };
  struct Row {
    std::string id;
    ksevm::EvmOps* board;
  };
  // An unknown or empty id does not skip the function: it runs with nullptr, still under the lock,
  // so a callback has to check its argument.
  for (const Row& r : {Row{"QVR88B_EVM_#1", &b}, Row{"QVR88B_EVM_#9", nullptr}, Row{"", nullptr}}) {
    SCOPED_TRACE(r.id);
    bool lockedInFn = false;
    ksevm::EvmOps* seen = svc->WithBoard(r.id, [&](ksevm::EvmOps* board) {
      lockedInFn = !lockFree();
      return board;
    });
    EXPECT_EQ(seen, r.board);
    EXPECT_TRUE(lockedInFn);
    EXPECT_TRUE(lockFree());
  }
  // The lambda names int as its return type because a body that only throws would otherwise be
  // deduced as void.
  EXPECT_THROW(svc->WithBoard("QVR88B_EVM_#1", [](ksevm::EvmOps*) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_TRUE(lockFree());
}

TEST(InitBoardPackage, RegistersTheServiceOnceAndKeepsSimulatedBoardsApart) {
  // The second call leaves its own registry without the service and the board lists at 3 and 1, so
  // the once-only state lies outside the registry. An earlier call in the same process would
  // therefore make the first lookup fail.
  plat::rest::Registry first, second;
  ksevm::initBoardPackage(first);
  ksevm::initBoardPackage(second);
  auto svc = first.Find<ksevm::EVMControl>();
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(second.Find<ksevm::EVMControl>(), nullptr);
  EXPECT_TRUE(ksevm::EVMControl::AccessForTest::Table(*svc).empty());
  EXPECT_EQ(ksevm::simEvms.size(), 3u);
  EXPECT_EQ(ksevm::vrmEvms.size(), 1u);
  // The simulated boards are kept in lists of their own, so their ids find nothing in the
  // service's table.
  for (const char* id : {"simZC22", "sim-uq-evm"})
    EXPECT_EQ(svc->WithBoard(id, [](ksevm::EvmOps* board) { return board; }), nullptr) << id;
}

}  // namespace
