// The board layer's internals: the handle, the request protocol under the public calls and the
// helpers its source files share. For the layer itself and its tests; callers outside the
// layer use evmlib.h only.
//
//   uint8_t get[] = {4, 1, 0, 0};                         // link control: get the link number
//   uint8_t* segs[] = {get, nullptr};
//   int status = evm_xfer(h, EVM_CHAN_LINK, segs);        // get[3] now holds the answer's byte
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ksevm/evmlib/evmlib.h"

struct hid_device_;

struct evm_identity {
  char fwid[64];
  char swid[64];
  int32_t sample_rate;
};

struct evm_handle {
  int32_t product_id;
  int32_t vendor_id;
  char* path;              // owned copy
  evm_identity primary;    // memory 0xa0, read at the open
  evm_identity secondary;  // memory 0xa4
  hid_device_* device;
  uint8_t link;            // 0 until the first handshake
  bool gone;               // see evm_is_gone
  // An answer may still be on its way (an exchange timed out, or reports came that answered
  // nothing): the next device exchange first moves the link number on, so none can match.
  bool out_of_step;
};

inline constexpr uint8_t EVM_CHAN_DEVICE = 5;
inline constexpr uint8_t EVM_CHAN_LINK = 0xff;
inline constexpr int EVM_MAX_REQUEST = 64;      // bytes, header included
inline constexpr int EVM_REPORT_BYTES = 65;     // every output report: number 0, the request, zeros
inline constexpr int EVM_READ_TIMEOUT_MS = 100;
inline constexpr int EVM_SYNC_ATTEMPTS = 10;
inline constexpr int EVM_SYNC_PAUSE_MS = 5000;  // between handshake attempts
inline constexpr int EVM_XFER_SYNCS = 3;        // handshakes per exchange before it gives up

// One exchange of the null-ended segments on channel; the segments then hold the answer.
// Returns the answer's status byte (0 done, 1 not acknowledged or no answer), or -1. Only an
// input report with the request's shape is its answer: the same length, link and channel
// bytes, and at every segment's position the same length and kind bytes and the bytes the
// board echoes (bus address, flags and register number, memory address). The shape cannot
// tell an identical earlier request's late answer apart, the link number can: after an
// exchange that timed out or met a report that was no answer, the next device exchange first
// runs the handshake, and ends as no answer (1) without sending its request when the handshake
// gets none. A board answers its requests in order, so nothing from before the handshake's last
// answer can come after it.
[[nodiscard]] int evm_xfer(evm_handle* h, uint8_t channel, uint8_t* const segments[]);

// Copies every segment back from answer (a request's EVM_MAX_REQUEST bytes), each from the
// position and with the length that its own length byte gave it in the request.
void evm_copy_answer(uint8_t* const segments[], const uint8_t* answer);

// The link handshake. Returns 0 with the handle's link number set, or -1.
[[nodiscard]] int evm_sync(evm_handle* h);

// Opens the device at path and runs the handshake. Returns a handle without identity, or null.
[[nodiscard]] evm_handle* evm_open_raw(const char* path);

// A one-byte register write segment: its length (5), the register write kind (2), flags,
// register and value.
inline constexpr int EVM_REG_WRITE_LEN = 5;
std::vector<uint8_t> evm_reg_write(uint8_t flags, uint8_t reg, uint8_t value);
// Returns the same segment in a new buffer; free() it.
[[nodiscard]] uint8_t* evm_reg_write_seg(uint8_t flags, uint8_t reg, uint8_t value);

// The transfer behind evm_read (op 3) and evm_write (op 2); a write only reads buf.
[[nodiscard]] int evm_transfer(evm_handle* h, uint8_t mode, uint8_t op, uint8_t saddr, uint8_t vrm,
                               uint32_t reg, uint8_t* buf, uint32_t len);

// Exchanges target select t and segment s, retrying a NAK once. Returns 0 or -1.
[[nodiscard]] int evm_rw(evm_handle* h, uint8_t* t, uint8_t* s);

// One 32-byte text field at memory address addr: dst (64 bytes) gets the text or "????".
void evm_read_id_string(evm_handle* h, char* dst, uint8_t saddr, uint32_t addr);
[[nodiscard]] int evm_write_id_string(evm_handle* h, const char* text, uint8_t saddr, uint32_t addr);

// Returns the 24-bit sample rate of the memory at saddr, or -1.
[[nodiscard]] int evm_read_sample_rate(evm_handle* h, uint8_t saddr);

// Stores the USB ids and a copy of path, then reads both memories' identity into the handle.
void evm_fill_info(evm_handle* h, const char* path, int vendor, int product);

// Writes "error: " and the message to standard error and ends the process with status 2.
[[noreturn]] void evm_fatal_text(std::string_view message);
template <class... A>
[[noreturn]] void evm_fatal(fmt::format_string<A...> f, A&&... a) {
  evm_fatal_text(fmt::format(f, std::forward<A>(a)...));
}
