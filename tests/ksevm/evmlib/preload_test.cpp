// The production board layer (linked against hidapi) with the emulated boards put in front
// through LD_PRELOAD, as the process-level tests run the program.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "hidemu/hidemu.h"
#include "ksevm/evmlib/evmlib.h"

namespace {

TEST(Preload, EmulatedBoardsStandInForHidapi) {
  ASSERT_NE(std::getenv("LD_PRELOAD"), nullptr);
  hidemu::TempFolder folder;
  const std::string& dir = folder.Path();
  hidemu::Board b;
  hidemu::PutIdentity(b.AddMemory(EVM_PRIMARY_PARAMS), {"FW-1", "TAG", 48000, 5});
  ASSERT_TRUE(hidemu::Attach(dir, "b", b));

  int n = 0;
  char** paths = evm_list(0, &n);
  ASSERT_EQ(n, 1);
  evm_handle* h = evm_open_path(paths[0]);
  ASSERT_NE(h, nullptr);
  eeprom_params* p = evm_read_params(h, EVM_PRIMARY_PARAMS);
  EXPECT_STREQ(p->fwid, "FW-1");
  EXPECT_EQ(p->sample_rate, 48000);
  EXPECT_EQ(p->pf, 5);
  std::free(p);
  evm_close(h);
  std::free(paths[0]);
  std::free(paths);
}

}  // namespace
