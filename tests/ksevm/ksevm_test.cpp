// The board service's table, lookup and start-up, and the board records' JSON.
#include "ksevm/ksevm.h"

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
  EXPECT_EQ(plat::json::Marshal(e),
            R"({"Id":"QVR88B_EVM_#1","Name":"","Interface":"","Path":"","Pfwid":"","Pswid":"","Sfreq":-1,)"
            R"("Sfwid":"","Sswid":"","Ssfreq":0,"IsLocked":false,"LockId":""})");
  EXPECT_EQ(plat::json::Marshal(ksevm::EvmData{"OK", std::nullopt}), R"({"Status":"OK","Data":null})");
  EXPECT_EQ(plat::json::Marshal(ksevm::EvmData{"OK", std::vector<int64_t>{}}), R"({"Status":"OK","Data":[]})");

  ksevm::EvmParams p;
  ASSERT_TRUE(plat::json::Unmarshal(R"({"FWID":"a","features":255,"freq":-1})", p));
  EXPECT_EQ(p.Fwid, "a");
  EXPECT_EQ(p.Features, 255);
  EXPECT_EQ(p.Freq, -1);
  EXPECT_FALSE(plat::json::Unmarshal(R"({"Features":256})", p));
  EXPECT_FALSE(plat::json::Unmarshal(R"({"Features":-1})", p));
}

TEST_F(ServiceTest, EvmAnswersFromTheTableWithoutARefresh) {
  AddBoard("QVR88B_EVM_#2").rec.Name = "FW2";
  ksevmtest::RecordingWriter found = Serve("GET", "/evms/QVR88B_EVM_%232");
  EXPECT_EQ(found.status, 200);
  EXPECT_NE(found.body.find(R"({"Id":"QVR88B_EVM_#2","Name":"FW2",)"), std::string::npos) << found.body;

  ksevmtest::RecordingWriter missing = Serve("GET", "/evms/QVR88B_EVM_%231");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_TRUE(svc->lockMutex.try_lock());
  svc->lockMutex.unlock();
}

TEST_F(ServiceTest, EvmLookupIsTheTable) {
  ksevmtest::FakeBoard& b = AddBoard("QVR88B_EVM_#1");
  std::lock_guard<std::mutex> lock(svc->lockMutex);  // what a caller of the lookup holds
  EXPECT_EQ(svc->EvmLookup("QVR88B_EVM_#1"), &b);
  EXPECT_EQ(svc->EvmLookup("QVR88B_EVM_#9"), nullptr);
  EXPECT_EQ(svc->EvmLookup(""), nullptr);
}

TEST(InitBoardPackage, RegistersTheServiceOnceAndKeepsSimulatedBoardsApart) {
  plat::rest::Registry first, second;
  ksevm::initBoardPackage(first);
  ksevm::initBoardPackage(second);
  auto svc = first.Find<ksevm::EVMControl>();
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(second.Find<ksevm::EVMControl>(), nullptr);
  EXPECT_TRUE(ksevm::EVMControl::AccessForTest::Table(*svc).empty());
  EXPECT_EQ(ksevm::simEvms.size(), 3u);
  EXPECT_EQ(ksevm::vrmEvms.size(), 1u);
  std::lock_guard<std::mutex> lock(svc->lockMutex);
  EXPECT_EQ(svc->EvmLookup("simZC22"), nullptr);
  EXPECT_EQ(svc->EvmLookup("sim-uq-evm"), nullptr);
}

}  // namespace
