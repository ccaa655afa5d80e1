// Register transfers: selection writes, chunks that fit one request, and the NAK retry.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ksevm/evmlib/evmlib_internal.h"

namespace {

constexpr uint8_t kOpWrite = 2, kOpRead = 3;
constexpr uint8_t kPageSelect = 0x00, kBookSelect = 0x7F, kMapSelect = 0xF0;
constexpr uint8_t kModelMask = 0x03, kFlagsBit = 0x40, kMapBit = 0x80;
constexpr int kSelectLen = EVM_REG_WRITE_LEN;  // a one-byte register write segment

// A chip at this address may hold the bus until register 0xF2 is written.
constexpr uint8_t kStuckAddr = 0x38, kReleaseReg = 0xF2;
constexpr int kReleaseWrites = 200;

using Seg = std::vector<uint8_t>;

}  // namespace

int evm_rw(evm_handle* h, uint8_t* t, uint8_t* s) {
  // The answer overwrites the segments: keep them to send again.
  const Seg t0(t, t + t[0]), s0(s, s + s[0]);
  uint8_t* segs[] = {t, s, nullptr};
  int r = evm_xfer(h, EVM_CHAN_DEVICE, segs);
  if (r == 0) return 0;
  if (r != 1) return -1;
  if (t0.size() >= 4 && t0[3] == kStuckAddr) {
    bool acked = false;
    for (int i = 0; i < kReleaseWrites && !acked; ++i) {
      Seg tc = t0, w = evm_reg_write(0, kReleaseReg, 0);
      uint8_t* ws[] = {tc.data(), w.data(), nullptr};
      acked = evm_xfer(h, EVM_CHAN_DEVICE, ws) == 0;
    }
    if (!acked) {
      std::fputs("evm_rw: NAK NAK\n", stderr);
      return -1;
    }
  }
  std::copy(t0.begin(), t0.end(), t);
  std::copy(s0.begin(), s0.end(), s);
  return evm_xfer(h, EVM_CHAN_DEVICE, segs) == 0 ? 0 : -1;
}

int evm_transfer(evm_handle* h, uint8_t mode, uint8_t op, uint8_t saddr, uint8_t vrm, uint32_t reg,
                 uint8_t* buf, uint32_t len) {
  const int model = mode & kModelMask;
  const bool mapped = mode & kMapBit;
  const auto flags = static_cast<uint8_t>(mode & kFlagsBit);
  if (model == 3 || (len && !buf)) return -1;
  const auto book = static_cast<uint8_t>(reg >> 24), page = static_cast<uint8_t>(reg >> 16);
  const auto first = static_cast<uint8_t>(reg);

  const Seg target = {4, 0, 0, saddr};
  const Seg map = evm_reg_write(flags, kMapSelect, vrm);
  std::vector<Seg> select;  // travels with every chunk, always for the first register
  if (model == 0) select = {evm_reg_write(flags, kPageSelect, 0), evm_reg_write(flags, kBookSelect, book)};
  if (model <= 1) select.push_back(evm_reg_write(flags, kPageSelect, page));
  const int selectLen = kSelectLen * static_cast<int>(select.size());
  // The map modes fit their data the way the one-request modes would with the map write in it.
  const int chunk = mapped ? 56 - kSelectLen - selectLen : EVM_MAX_REQUEST - 12 - selectLen;

  uint32_t done = 0;
  do {
    const auto n = std::min<uint32_t>(len - done, static_cast<uint32_t>(chunk));
    Seg data(4 + n, 0);
    data[0] = static_cast<uint8_t>(4 + n);
    data[1] = op;
    data[3] = static_cast<uint8_t>(first + done);
    if (op == kOpWrite && n) std::memcpy(data.data() + 4, buf + done, n);

    int r = 0;
    Seg t = target;
    if (!mapped) {
      std::vector<Seg> sel = select;
      std::vector<uint8_t*> segs = {t.data()};
      for (auto& s : sel) segs.push_back(s.data());
      segs.push_back(data.data());
      segs.push_back(nullptr);
      r = evm_xfer(h, EVM_CHAN_DEVICE, segs.data());
    } else {
      std::vector<Seg> sel = {map};
      sel.insert(sel.end(), select.begin(), select.end());
      for (auto& s : sel) {
        t = target;
        if ((r = evm_rw(h, t.data(), s.data())) != 0) break;
      }
      t = target;
      if (r == 0) r = evm_rw(h, t.data(), data.data());
    }
    if (r != 0) return r;

    if (op == kOpRead && n) std::memcpy(buf + done, data.data() + 4, n);
    done += n;
  } while (done < len);
  return 0;
}

int evm_read(evm_handle* h, uint8_t mode, uint8_t saddr, uint8_t vrm, uint32_t reg, uint8_t* buf,
             uint32_t len) {
  return evm_transfer(h, mode, kOpRead, saddr, vrm, reg, buf, len);
}

int evm_write(evm_handle* h, uint8_t mode, uint8_t saddr, uint8_t vrm, uint32_t reg, const uint8_t* buf,
              uint32_t len) {
  // The cast holds because a write only copies out of buf.
  return evm_transfer(h, mode, kOpWrite, saddr, vrm, reg, const_cast<uint8_t*>(buf), len);
}
