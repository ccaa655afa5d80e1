// Request framing, the single exchange and the link handshake.
#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ksevm/evmlib/evmlib_internal.h"
#include "platform/exit/exit.h"

namespace {

constexpr uint8_t kStatusLinkMismatch = 0xff;
constexpr uint8_t kGetLink = 1, kSetLink = 0;
constexpr uint8_t kTargetSelect = 0, kRegWrite = 2, kRegRead = 3, kMemWrite = 4, kMemRead = 5;
// A device that keeps sending must not hold its caller for ever.
constexpr int kMaxStaleReports = 64;

std::atomic<int> syncPauseMs{EVM_SYNC_PAUSE_MS};

// An error from hidapi (not a mere time-out) means the device is gone: its node never works
// again, even when a board is plugged back at the same path.
void MarkGoneOnError(evm_handle* h, int result) {
  if (result < 0) h->gone = true;
}

// Answers that came after their exchange gave up waiting would otherwise be taken for the
// answer to the next request. Any that came means more may follow: the handle is out of step.
void DropStaleReports(evm_handle* h) {
  unsigned char junk[EVM_MAX_REQUEST + 1];
  for (int i = 0; i < kMaxStaleReports; ++i) {
    int n = hid_read_timeout(h->device, junk, sizeof junk, 0);
    MarkGoneOnError(h, n);
    if (n <= 0) break;
    h->out_of_step = true;
  }
}

// How many leading bytes of a segment of this kind the board gives back as they were sent:
// length and kind, then the target's bus address, a register segment's flags and register
// number, a memory segment's address. The rest is data, or on link control the link number.
int EchoedBytes(uint8_t channel, uint8_t kind) {
  if (channel != EVM_CHAN_DEVICE) return 2;
  switch (kind) {
    case kTargetSelect:
    case kRegWrite:
    case kRegRead: return 4;
    case kMemWrite:
    case kMemRead: return 6;
    default: return 2;
  }
}

// Whether an input report of n bytes is the answer to request (len bytes): a late answer to an
// earlier request, or any other report, has another shape and is no answer to this one.
bool IsAnswerTo(const uint8_t* request, int len, const uint8_t* report, int n) {
  if (n < len || !std::equal(request, request + 3, report)) return false;  // all but the status
  for (int at = 4; at < len;) {
    const int seg = request[at];
    if (seg == 0) break;  // never sent (an empty segment adds no byte), but no endless walk
    const int echoed = std::min({seg, len - at, seg >= 2 ? EchoedBytes(request[2], request[at + 1]) : 1});
    if (!std::equal(request + at, request + at + echoed, report + at)) return false;
    at += seg;
  }
  return true;
}

// Writes request as one whole output report and waits up to the read time-out from the write
// for its answer, dropping every report that is not one; either puts the handle out of step.
// answer gets the answer, or the request's bytes when none came. Returns false when the report
// was not written.
bool Exchange(evm_handle* h, const uint8_t* request, int len, uint8_t* answer) {
  unsigned char report[EVM_REPORT_BYTES] = {0};  // report number 0, the request, zeros
  std::memcpy(report + 1, request, len);
  int written = hid_write(h->device, report, sizeof report);
  MarkGoneOnError(h, written);
  if (written < len + 1) return false;
  std::memcpy(answer, request, len);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EVM_READ_TIMEOUT_MS);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = -1;
    unsigned char in[EVM_MAX_REQUEST] = {0};
    if (left.count() > 0) {
      n = hid_read_timeout(h->device, in, sizeof in, static_cast<int>(left.count()));
      MarkGoneOnError(h, n);
    }
    if (n > 0 && IsAnswerTo(request, len, in, n)) {
      std::memcpy(answer, in, len);
      return true;
    }
    if (n != 0) h->out_of_step = true;  // a report that answers nothing, or the wait is over
    if (n < 0) return true;
  }
}

// The link handshake: 0 with the link number moved on and the handle in step; else the status
// of the link-control exchange that failed (1: no answer), or -1.
int Handshake(evm_handle* h) {
  for (int attempt = 0; attempt < EVM_SYNC_ATTEMPTS; ++attempt) {
    uint8_t get[] = {4, kGetLink, 0, 0};
    uint8_t* gets[] = {get, nullptr};
    if (int r = evm_xfer(h, EVM_CHAN_LINK, gets); r != 0) return r;
    auto next = static_cast<uint8_t>(get[3] + 1);
    uint8_t set[] = {4, kSetLink, 0, next};
    uint8_t* sets[] = {set, nullptr};
    if (int r = evm_xfer(h, EVM_CHAN_LINK, sets); r != 0) return r;
    if (set[3] == next) {
      h->link = next;
      h->out_of_step = false;
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(syncPauseMs.load()));
  }
  return -1;
}

}  // namespace

void evmSetSyncPauseForTest(int ms) { syncPauseMs = ms < 0 ? EVM_SYNC_PAUSE_MS : ms; }

int evm_xfer(evm_handle* h, uint8_t channel, uint8_t* const segments[]) {
  if (!h || !h->device || !segments) return -1;
  int len = 4;
  for (auto s = segments; *s; ++s)
    if ((len += (*s)[0]) > EVM_MAX_REQUEST) return -1;

  // Once per exchange, before a handshake is decided on: a handshake's own exchanges drain for
  // themselves, and a board answers in order, so nothing from before its last answer follows it.
  DropStaleReports(h);
  // A board that does not answer the handshake would not answer the request either.
  if (channel == EVM_CHAN_DEVICE && h->out_of_step)
    if (int r = Handshake(h); r != 0) return r == 1 ? 1 : -1;

  uint8_t request[EVM_MAX_REQUEST];
  request[0] = static_cast<uint8_t>(len);
  request[1] = channel == EVM_CHAN_LINK ? 0xff : h->link;
  request[2] = channel;
  request[3] = 1;
  int at = 4;
  for (auto s = segments; *s; at += (*s)[0], ++s) std::memcpy(request + at, *s, (*s)[0]);

  uint8_t answer[EVM_MAX_REQUEST];
  for (int syncs = 0;; ++syncs) {
    if (!Exchange(h, request, len, answer)) return -1;
    // No handshake from inside a handshake: link control returns its status as it is.
    if (channel != EVM_CHAN_DEVICE || answer[3] != kStatusLinkMismatch) break;
    if (syncs == EVM_XFER_SYNCS || evm_sync(h) != 0) return -1;
    request[1] = h->link;
  }

  evm_copy_answer(segments, answer);
  return answer[3];
}

void evm_copy_answer(uint8_t* const segments[], const uint8_t* answer) {
  int at = 4;
  for (auto s = segments; *s; ++s) {
    const int n = (*s)[0];  // the request's length: the copy overwrites it with the answer's
    if (at + n > EVM_MAX_REQUEST) return;
    std::memcpy(*s, answer + at, n);
    at += n;
  }
}

bool evm_is_gone(const evm_handle* h) { return h && h->gone; }

int evm_sync(evm_handle* h) { return Handshake(h) == 0 ? 0 : -1; }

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

std::vector<uint8_t> evm_reg_write(uint8_t flags, uint8_t reg, uint8_t value) {
  return {EVM_REG_WRITE_LEN, kRegWrite, flags, reg, value};
}

uint8_t* evm_reg_write_seg(uint8_t flags, uint8_t reg, uint8_t value) {
  const std::vector<uint8_t> bytes = evm_reg_write(flags, reg, value);
  auto* seg = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (!seg) evm_fatal("out of memory");
  std::memcpy(seg, bytes.data(), bytes.size());
  return seg;
}

void evm_fatal_text(std::string_view message) {
  fmt::print(stderr, "error: {}\n", message);
  plat::Exit(2);
}
