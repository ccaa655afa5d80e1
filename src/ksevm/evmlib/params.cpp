// Parameter memories, listing and opening by path.
#include <hidapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "ksevm/evmlib/evmlib_internal.h"
#include "platform/log/log.h"

namespace {

constexpr int kVendorId = KSC_EVM_VENDOR_ID;
constexpr int kDefaultProductId = KSC_EVM_PRODUCT_ID;

// The identity fields lie back to back and end at 0x2000.
constexpr uint32_t kRateAddr = 0x1FB6, kFeatureAddr = 0x1FBC, kSwidAddr = 0x1FC0, kFwidAddr = 0x1FE0;
constexpr int kRateLen = 6, kFeatureLen = 4, kTextLen = 32;
constexpr uint8_t kMemWrite = 4, kMemRead = 5;
constexpr char kUnknown[] = "????";

// One exchange of a target select and a memory segment of n bytes at addr. A write sends data;
// a read fills it when the status is 0. Returns the status, or -1.
int MemXfer(evm_handle* h, uint8_t saddr, uint8_t kind, uint32_t addr, uint8_t* data, int n) {
  uint8_t t[] = {4, 0, 0, saddr};
  uint8_t m[EVM_MAX_REQUEST] = {static_cast<uint8_t>(6 + n), kind, static_cast<uint8_t>(addr >> 24),
                                static_cast<uint8_t>(addr >> 16), static_cast<uint8_t>(addr >> 8),
                                static_cast<uint8_t>(addr)};
  if (kind == kMemWrite) std::memcpy(m + 6, data, n);
  uint8_t* segs[] = {t, m, nullptr};
  int r = evm_xfer(h, EVM_CHAN_DEVICE, segs);
  if (r == 0 && kind == kMemRead) std::memcpy(data, m + 6, n);
  return r;
}

int ReadFeature(evm_handle* h, uint8_t saddr) {
  uint8_t d[kFeatureLen] = {0};
  return MemXfer(h, saddr, kMemRead, kFeatureAddr, d, kFeatureLen) == 0 ? d[3] : 0xff;
}

// Both records (the handle's and eeprom_params) begin with fwid, swid and sample_rate.
template <class Record>
void ReadIdentity(evm_handle* h, uint8_t saddr, Record& id) {
  evm_read_id_string(h, id.fwid, saddr, kFwidAddr);
  evm_read_id_string(h, id.swid, saddr, kSwidAddr);
  id.sample_rate = evm_read_sample_rate(h, saddr);
}

}  // namespace

void evm_read_id_string(evm_handle* h, char* dst, uint8_t saddr, uint32_t addr) {
  uint8_t d[kTextLen] = {0};
  if (MemXfer(h, saddr, kMemRead, addr, d, kTextLen) != 0) {
    std::memcpy(dst, kUnknown, sizeof kUnknown);
    return;
  }
  int n = 0;
  while (n < kTextLen && d[n] != 0 && d[n] < 0x80) ++n;
  std::memcpy(dst, d, n);
  dst[n] = '\0';
}

int evm_write_id_string(evm_handle* h, const char* text, uint8_t saddr, uint32_t addr) {
  // The field keeps its NUL: a longer text is cut to 31 characters.
  uint8_t d[kTextLen] = {0};
  if (text) std::memcpy(d, text, strnlen(text, kTextLen - 1));
  return MemXfer(h, saddr, kMemWrite, addr, d, kTextLen) == 0 ? 0 : -1;
}

int evm_read_sample_rate(evm_handle* h, uint8_t saddr) {
  uint8_t d[kRateLen] = {0};
  if (MemXfer(h, saddr, kMemRead, kRateAddr, d, kRateLen) != 0) return -1;
  return d[3] << 16 | d[4] << 8 | d[5];  // after the "SR_" tag, high byte first
}

eeprom_params* evm_read_params(evm_handle* h, uint8_t saddr) {
  auto* p = static_cast<eeprom_params*>(std::calloc(1, sizeof(eeprom_params)));
  if (!p) evm_fatal("out of memory");
  ReadIdentity(h, saddr, *p);
  p->pf = static_cast<uint8_t>(ReadFeature(h, saddr));
  return p;
}

int evm_write_params(evm_handle* h, uint8_t saddr, const eeprom_params* p) {
  if (!p) return -1;
  if (evm_write_id_string(h, p->fwid, saddr, kFwidAddr) != 0) return -1;
  if (evm_write_id_string(h, p->swid, saddr, kSwidAddr) != 0) return -1;
  const auto r = static_cast<uint32_t>(p->sample_rate);
  uint8_t rate[kRateLen] = {'S', 'R', '_', static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8),
                            static_cast<uint8_t>(r)};
  if (MemXfer(h, saddr, kMemWrite, kRateAddr, rate, kRateLen) != 0) return -1;
  uint8_t feature[kFeatureLen] = {'F', 'P', '_', p->pf};
  if (MemXfer(h, saddr, kMemWrite, kFeatureAddr, feature, kFeatureLen) != 0) return -1;
  return 0;
}

char** evm_list(int product, int* count) {
  if (count) *count = 0;
  hid_device_info* devs = hid_enumerate(0, 0);
  if (!devs) return nullptr;
  const int want = product == -1 ? kDefaultProductId : product;
  std::vector<const char*> kept;
  for (auto* d = devs; d; d = d->next)
    if (d->path && d->vendor_id == kVendorId && (want == 0 || d->product_id == want)) kept.push_back(d->path);
  auto** paths = static_cast<char**>(std::calloc(kept.size() + 1, sizeof(char*)));
  if (!paths) evm_fatal("out of memory");
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (!(paths[i] = strdup(kept[i]))) evm_fatal("out of memory");
  hid_free_enumeration(devs);
  if (count) *count = static_cast<int>(kept.size());
  return paths;
}

evm_handle* evm_open_path(const char* path) {
  evm_handle* h = evm_open_raw(path);
  if (!h) return nullptr;
  hid_device_info* devs = hid_enumerate(0, 0);
  if (!devs) {
    evm_close(h);
    return nullptr;
  }
  auto* d = devs;
  while (d && !(d->path && std::strcmp(d->path, path) == 0)) d = d->next;
  if (!d) {
    // A hot-plug race: ending the process would close every operator's window, so the
    // board is left out and the next list tries it again.
    plat::log::Printf("error: Unable to lookup {} in device enumeration", path);
    hid_free_enumeration(devs);
    evm_close(h);
    return nullptr;
  }
  evm_fill_info(h, d->path, d->vendor_id, d->product_id);
  hid_free_enumeration(devs);
  return h;
}

void evm_fill_info(evm_handle* h, const char* path, int vendor, int product) {
  h->product_id = product;
  h->vendor_id = vendor;
  std::free(h->path);
  h->path = strdup(path);
  if (!h->path) evm_fatal("out of memory");
  ReadIdentity(h, EVM_PRIMARY_PARAMS, h->primary);
  ReadIdentity(h, EVM_SECONDARY_PARAMS, h->secondary);
}

int evm_reopen(evm_handle* h) {
  if (!h || !h->path) return -1;
  if (h->device) hid_close(h->device);
  h->device = nullptr;
  h->gone = true;
  evm_handle* fresh = evm_open_path(h->path);
  if (!fresh) return -1;
  std::swap(*h, *fresh);
  evm_close(fresh);  // what is left of the old one: no device, its path copy
  return 0;
}

int evm_opened_identity(const evm_handle* h, uint8_t saddr, eeprom_params* out) {
  if (!h || !out) return -1;
  const evm_identity* id = saddr == EVM_PRIMARY_PARAMS     ? &h->primary
                           : saddr == EVM_SECONDARY_PARAMS ? &h->secondary
                                                           : nullptr;
  if (!id) return -1;
  *out = eeprom_params{};
  std::memcpy(out->fwid, id->fwid, sizeof out->fwid);
  std::memcpy(out->swid, id->swid, sizeof out->swid);
  out->sample_rate = id->sample_rate;
  out->pf = 0xff;
  return 0;
}

void evm_close(evm_handle* h) {
  if (!h) return;
  if (h->device) hid_close(h->device);
  std::free(h->path);
  delete h;
}
