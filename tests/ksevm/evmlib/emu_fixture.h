// Board-layer tests against emulated boards in a fresh board folder, with the requests that
// reached each board recorded as bytes.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hidemu/hidemu.h"
#include "ksevm/evmlib/evmlib_internal.h"

namespace evmtest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kChip = 0x4c;

inline Bytes Target(uint8_t addr) { return {4, 0, 0, addr}; }
inline Bytes RegWrite(uint8_t reg, uint8_t value) { return {5, 2, 0, reg, value}; }
inline Bytes GetLink() { return {4, 1, 0, 0}; }
inline Bytes SetLink(uint8_t link) { return {4, 0, 0, link}; }

// A data or memory segment: header bytes, then data (or n placeholder zeros).
inline Bytes Seg(Bytes head, Bytes data) {
  head.insert(head.end(), data.begin(), data.end());
  head[0] = static_cast<uint8_t>(head.size());
  return head;
}
inline Bytes RegData(uint8_t op, uint8_t reg, Bytes data) { return Seg({0, op, 0, reg}, std::move(data)); }
inline Bytes MemData(uint8_t kind, uint32_t addr, Bytes data) {
  return Seg({0, kind, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)}, std::move(data));
}

// A request as the board layer frames it.
inline Bytes Req(uint8_t link, uint8_t channel, std::initializer_list<Bytes> segs) {
  Bytes r = {0, link, channel, 1};
  for (auto& s : segs) r.insert(r.end(), s.begin(), s.end());
  r[0] = static_cast<uint8_t>(r.size());
  return r;
}
inline Bytes Dev(std::initializer_list<Bytes> segs, uint8_t link = 1) { return Req(link, EVM_CHAN_DEVICE, segs); }
inline Bytes Link(const Bytes& seg) { return Req(0xff, EVM_CHAN_LINK, {seg}); }

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

class EmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    evmSetSyncPauseForTest(1);
  }

  void TearDown() override {
    for (auto* h : opened) evm_close(h);
    evmSetSyncPauseForTest(-1);
    EXPECT_EQ(hidemu::Violations(dir), std::vector<std::string>{});
  }

  // A board with link number 0, blank memories at 0xa0 and 0xa4 and a chip at kChip.
  static hidemu::Board Plain() {
    hidemu::Board b;
    b.AddMemory(EVM_PRIMARY_PARAMS);
    b.AddMemory(EVM_SECONDARY_PARAMS);
    b.AddChip(kChip);
    return b;
  }

  void Attach(const std::string& name, hidemu::Board b = Plain()) { ASSERT_TRUE(hidemu::Attach(dir, name, b)); }

  static std::string PathOf(const std::string& name) { return "/dev/hidemu/" + name; }

  // Opens the board with its handshake only (no identity reads) and empties its log, so a
  // test sees its own exchanges; the handle is closed at the end of the test.
  evm_handle* Open(const std::string& name) {
    evm_handle* h = evm_open_raw(PathOf(name).c_str());
    EXPECT_NE(h, nullptr) << name;
    if (h) opened.push_back(h);
    hidemu::ClearLog(dir, name);
    return h;
  }

  std::vector<Bytes> Requests(const std::string& name) { return hidemu::Requests(dir, name); }

  hidemu::Board Now(const std::string& name) {
    auto b = hidemu::Load(dir, name);
    EXPECT_TRUE(b) << name;
    return b ? *b : hidemu::Board{};
  }

  void AddFault(const std::string& name, hidemu::Fault f) {
    ASSERT_TRUE(hidemu::Update(dir, name, [&](hidemu::Board& b) { b.faults.push_back(f); }));
  }

  hidemu::TempFolder folder;
  const std::string dir = folder.Path();
  std::vector<evm_handle*> opened;
};

}  // namespace evmtest
