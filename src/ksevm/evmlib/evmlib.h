// The board layer: plain functions over hidapi that speak the boards' USB HID request protocol
// and read and write their parameter memories. It has no lock and no thread: the caller keeps
// every exchange of the process one at a time. Functions return 0 on success and -1 on failure
// unless they say otherwise; every result is must-use. Texts are NUL-terminated byte strings;
// every array, text and record it returns belongs to the caller, who releases it with free().
//
//   int n = 0;
//   char** paths = evm_list(0, &n);                    // every product of the boards' vendor
//   evm_handle* h = n ? evm_open_path(paths[0]) : nullptr;
//   eeprom_params* p = h ? evm_read_params(h, EVM_PRIMARY_PARAMS) : nullptr;
//   free(p); evm_close(h); for (int i = 0; i < n; ++i) free(paths[i]); free(paths);
#pragma once

#include <cstdint>

// One open board, opaque to callers; made by evm_open_path, released by evm_close.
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
[[nodiscard]] char** evm_list(int product, int* count);

// Opens the board at path, runs its link handshake and reads its identity. Returns the
// handle, or null when it does not open, does not answer, or has left the enumeration.
[[nodiscard]] evm_handle* evm_open_path(const char* path);

// Closes the device and releases the handle (null is ignored).
void evm_close(evm_handle* h);

// Closes the handle's device and opens its path again as evm_open_path does: the device, the
// link handshake and both memories' identity. Returns 0; or -1, the handle then without a device
// (its exchanges fail with -1) and still gone, so that a later call tries again.
[[nodiscard]] int evm_reopen(evm_handle* h);

// The identity that the handle's open (or last reopen) read from the memory at saddr,
// EVM_PRIMARY_PARAMS or EVM_SECONDARY_PARAMS, into out: fwid, swid and sample rate, with the
// failure values where a read failed, and pf 0xff (not read). Returns 0, or -1 for another
// address.
[[nodiscard]] int evm_opened_identity(const evm_handle* h, uint8_t saddr, eeprom_params* out);

// Reads the identity from the memory at bus address saddr. Returns a new record, never null;
// a field whose read fails holds "????", -1 or 0xff.
[[nodiscard]] eeprom_params* evm_read_params(evm_handle* h, uint8_t saddr);

// Writes fwid, swid, sample rate and feature byte, in that order; texts longer than 31
// characters are cut to 31. Returns 0, or -1 at the first field not written.
[[nodiscard]] int evm_write_params(evm_handle* h, uint8_t saddr, const eeprom_params* p);

// Register transfers of len bytes from register word reg (book << 24 | page << 16 | register)
// of the chip at saddr. mode: 0x00 book+page, 0x01 page, 0x02 register only; | 0x80 with a
// virtual register map vrm. Returns 0, -1, or the non-zero status that stopped it (1 = NAK).
[[nodiscard]] int evm_read(evm_handle* h, uint8_t mode, uint8_t saddr, uint8_t vrm, uint32_t reg,
                           uint8_t* buf, uint32_t len);
[[nodiscard]] int evm_write(evm_handle* h, uint8_t mode, uint8_t saddr, uint8_t vrm, uint32_t reg,
                            const uint8_t* buf, uint32_t len);

// Whether an exchange found the device gone (hidapi failed on it, which a mere time-out is
// not): the handle never works again, not even with a board plugged back at its path.
bool evm_is_gone(const evm_handle* h);

// Shortens the pause between handshake attempts (tests); ms < 0 restores the default.
void evmSetSyncPauseForTest(int ms);
