// Request framing, the single exchange and the link handshake.
#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ksevm/evmlib/evmlib.h"
#include "platform/exit/exit.h"

namespace {

constexpr uint8_t kStatusLinkMismatch = 0xff;
constexpr uint8_t kGetLink = 1, kSetLink = 0;
// A device that keeps sending must not hold its caller for ever.
constexpr int kMaxStaleReports = 64;

std::atomic<int> syncPauseMs{EVM_SYNC_PAUSE_MS};

// Answers that came after their exchange gave up waiting would otherwise be taken for the
// answer to the next request.
void DropStaleReports(hid_device* dev) {
  unsigned char junk[EVM_MAX_REQUEST + 1];
  for (int i = 0; i < kMaxStaleReports && hid_read_timeout(dev, junk, sizeof junk, 0) > 0; ++i) {
  }
}

// Writes request as one output report and reads the answer over a copy of it in answer.
// Returns false when the report was not written whole.
bool Exchange(hid_device* dev, const uint8_t* request, int len, uint8_t* answer) {
  DropStaleReports(dev);
  unsigned char report[EVM_MAX_REQUEST + 1] = {0};  // report number 0, then the request
  std::memcpy(report + 1, request, len);
  if (hid_write(dev, report, len + 1) < len + 1) return false;
  std::memcpy(answer, request, len);
  unsigned char in[EVM_MAX_REQUEST] = {0};
  int n = hid_read_timeout(dev, in, sizeof in, EVM_READ_TIMEOUT_MS);
  if (n > 0) std::memcpy(answer, in, std::min(n, len));
  return true;
}

}  // namespace

void evm_set_sync_pause_ms(int ms) { syncPauseMs = ms < 0 ? EVM_SYNC_PAUSE_MS : ms; }

int evm_xfer(evm_handle* h, uint8_t channel, uint8_t* const segments[]) {
  if (!h || !h->device || !segments) return -1;
  int len = 4;
  for (auto s = segments; *s; ++s)
    if ((len += (*s)[0]) > EVM_MAX_REQUEST) return -1;

  uint8_t request[EVM_MAX_REQUEST];
  request[0] = static_cast<uint8_t>(len);
  request[1] = channel == EVM_CHAN_LINK ? 0xff : h->link;
  request[2] = channel;
  request[3] = 1;
  int at = 4;
  for (auto s = segments; *s; at += (*s)[0], ++s) std::memcpy(request + at, *s, (*s)[0]);

  uint8_t answer[EVM_MAX_REQUEST];
  for (int syncs = 0;; ++syncs) {
    if (!Exchange(h->device, request, len, answer)) return -1;
    // No handshake from inside a handshake: link control returns its status as it is.
    if (channel != EVM_CHAN_DEVICE || answer[3] != kStatusLinkMismatch) break;
    if (syncs == EVM_XFER_SYNCS || evm_sync(h) != 0) return -1;
    request[1] = h->link;
  }

  at = 4;
  for (auto s = segments; *s; at += (*s)[0], ++s) std::memcpy(*s, answer + at, (*s)[0]);
  return answer[3];
}

int evm_sync(evm_handle* h) {
  for (int attempt = 0; attempt < EVM_SYNC_ATTEMPTS; ++attempt) {
    uint8_t get[] = {4, kGetLink, 0, 0};
    uint8_t* gets[] = {get, nullptr};
    if (evm_xfer(h, EVM_CHAN_LINK, gets) != 0) return -1;
    auto next = static_cast<uint8_t>(get[3] + 1);
    uint8_t set[] = {4, kSetLink, 0, next};
    uint8_t* sets[] = {set, nullptr};
    if (evm_xfer(h, EVM_CHAN_LINK, sets) != 0) return -1;
    if (set[3] == next) {
      h->link = next;
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(syncPauseMs.load()));
  }
  return -1;
}

evm_handle* evm_open_raw(const char* path) {
  if (!path) return nullptr;
  auto* h = new evm_handle{};
  h->device = hid_open_path(path);
  if (!h->device) {
    delete h;
    return nullptr;
  }
  if (evm_sync(h) != 0) {
    hid_close(h->device);
    delete h;
    return nullptr;
  }
  return h;
}

uint8_t* evm_reg_write_seg(uint8_t flags, uint8_t reg, uint8_t value) {
  auto* seg = static_cast<uint8_t*>(std::malloc(5));
  if (!seg) evm_fatal("out of memory");
  const uint8_t bytes[] = {5, 2, flags, reg, value};
  std::memcpy(seg, bytes, sizeof bytes);
  return seg;
}

void evm_fatal_text(std::string_view message) {
  fmt::print(stderr, "error: {}\n", message);
  plat::Exit(2);
}
