// The board layer: plain functions over hidapi that speak the boards' USB HID request protocol
// and read and write their parameter memories. It has no lock and no thread: the caller keeps
// every exchange of the process one at a time. Functions return 0 on success and -1 on failure
// unless they say otherwise. Texts are NUL-terminated byte strings; every array, text and
// record it returns belongs to the caller, who releases it with free().
//
//   int n = 0;
//   char** paths = evm_list(0, &n);                    // every product of the boards' vendor
//   evm_handle* h = n ? evm_open_path(paths[0]) : nullptr;
//   eeprom_params* p = h ? evm_read_params(h, EVM_PRIMARY_PARAMS) : nullptr;
//   free(p); evm_close(h); for (int i = 0; i < n; ++i) free(paths[i]); free(paths);
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// One open board; made by evm_open_path, released by evm_close.
struct evm_handle;

// A board's identity as its parameter memory holds it.
struct eeprom_params {
  char fwid[64];        // firmware id (hardware id); the memory keeps at most 31 characters
  char swid[64];        // software id (hardware tag); likewise
  int32_t sample_rate;  // the memory keeps the low 24 bits
  uint8_t pf;           // feature byte
};

inline constexpr uint8_t EVM_PRIMARY_PARAMS = 0xa0;    // bus address of the primary memory
inline constexpr uint8_t EVM_SECONDARY_PARAMS = 0xa4;  // and of the secondary one

// Lists the boards' device paths: product 0 keeps every product of the boards' vendor id,
// -1 the default product, anything else that product. Returns a null-ended array of paths
// (count set to their number), or null with count 0 when the enumeration is empty.
char** evm_list(int product, int* count);

// Opens the board at path, runs its link handshake and reads its identity. Returns the
// handle, or null when it does not open, does not answer, or has left the enumeration.
evm_handle* evm_open_path(const char* path);

// Closes the device and releases the handle (null is ignored).
void evm_close(evm_handle* h);

// Reads the identity from the memory at bus address saddr. Returns a new record, never null;
// a field whose read fails holds "????", -1 or 0xff.
eeprom_params* evm_read_params(evm_handle* h, uint8_t saddr);

// Writes fwid, swid, sample rate and feature byte, in that order; texts longer than 31
// characters are cut to 31. Returns 0, or -1 at the first field not written.
int evm_write_params(evm_handle* h, uint8_t saddr, const eeprom_params* p);

// Register transfers of len bytes from register word reg (book << 24 | page << 16 | register)
// of the chip at saddr. mode: 0x00 book+page, 0x01 page, 0x02 register only; | 0x80 with a
// virtual register map vrm. Returns 0, -1, or the non-zero status that stopped it (1 = NAK).
int evm_read(evm_handle* h, uint8_t mode, uint8_t saddr, uint8_t vrm, uint32_t reg, uint8_t* buf,
             uint32_t len);
int evm_write(evm_handle* h, uint8_t mode, uint8_t saddr, uint8_t vrm, uint32_t reg, const uint8_t* buf,
              uint32_t len);

// Whether an exchange found the device gone (hidapi failed on it, which a mere time-out is
// not): the handle never works again, not even with a board plugged back at its path.
bool evm_is_gone(const evm_handle* h);

// End of public API.  The request protocol under the calls above, for the layer and its tests.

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
};

inline constexpr uint8_t EVM_CHAN_DEVICE = 5;
inline constexpr uint8_t EVM_CHAN_LINK = 0xff;
inline constexpr int EVM_MAX_REQUEST = 64;      // bytes, header included
inline constexpr int EVM_REPORT_BYTES = 65;     // every output report: number 0, the request, zeros
inline constexpr int EVM_READ_TIMEOUT_MS = 100;
inline constexpr int EVM_SYNC_ATTEMPTS = 10;
inline constexpr int EVM_SYNC_PAUSE_MS = 5000;  // between handshake attempts
inline constexpr int EVM_XFER_SYNCS = 3;        // handshakes per exchange before it gives up

// Shortens the pause between handshake attempts (tests); ms < 0 restores the default.
void evm_set_sync_pause_ms(int ms);

// One exchange of the null-ended segments on channel; the segments then hold the answer.
// Returns the answer's status byte (0 done, 1 not acknowledged or no answer), or -1. Only an
// input report with the request's shape is its answer: the same length, link and channel
// bytes, and at every segment's position the same length and kind bytes and the bytes the
// board echoes (bus address, flags and register number, memory address). A late answer to an
// identical request is byte for byte what this one asks for, and is taken.
int evm_xfer(evm_handle* h, uint8_t channel, uint8_t* const segments[]);

// Copies every segment back from answer (a request's EVM_MAX_REQUEST bytes), each from the
// position and with the length that its own length byte gave it in the request.
void evm_copy_answer(uint8_t* const segments[], const uint8_t* answer);

// The link handshake. Returns 0 with the handle's link number set, or -1.
int evm_sync(evm_handle* h);

// Opens the device at path and runs the handshake. Returns a handle without identity, or null.
evm_handle* evm_open_raw(const char* path);

// Returns a new five-byte register write segment (flags, register, value); free() it.
uint8_t* evm_reg_write_seg(uint8_t flags, uint8_t reg, uint8_t value);

// The transfer behind evm_read (op 3) and evm_write (op 2); a write only reads buf.
int evm_transfer(evm_handle* h, uint8_t mode, uint8_t op, uint8_t saddr, uint8_t vrm, uint32_t reg,
                 uint8_t* buf, uint32_t len);

// Exchanges target select t and segment s, retrying a NAK once. Returns 0 or -1.
int evm_rw(evm_handle* h, uint8_t* t, uint8_t* s);

// One 32-byte text field at memory address addr: dst (64 bytes) gets the text or "????".
void evm_read_id_string(evm_handle* h, char* dst, uint8_t saddr, uint32_t addr);
int evm_write_id_string(evm_handle* h, const char* text, uint8_t saddr, uint32_t addr);

// Returns the 24-bit sample rate of the memory at saddr, or -1.
int evm_read_sample_rate(evm_handle* h, uint8_t saddr);

// Stores the USB ids and a copy of path, then reads both memories' identity into the handle.
void evm_fill_info(evm_handle* h, const char* path, int vendor, int product);

// Writes "error: " and the message to standard error and ends the process with status 2.
[[noreturn]] void evm_fatal_text(std::string_view message);
template <class... A>
[[noreturn]] void evm_fatal(fmt::format_string<A...> f, A&&... a) {
  evm_fatal_text(fmt::format(f, std::forward<A>(a)...));
}
