#include "ksevm/qvr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "ksevm/evmlib/evmlib.h"
#include "platform/log/log.h"

namespace ksevm {

// Fwid and Swid are kept in fields of this many bytes, NUL included.
inline constexpr std::size_t kIdFieldBytes = 32;

// What a parameter memory may hold as far as the service knows: what was read at the open, or
// what a parameter write through the service may have left (each field it might have reached).
struct KnownIdentity {
  std::set<std::string> fwid, swid;
  std::set<std::int32_t> rate;  // as the memory gives it back: 24 bits, or -1 when unread
};

// One open USB board; owns its handle and closes it when destroyed (pruned).
class qvrEVM final : public EvmOps, public Evm {
 public:
  qvrEVM(std::string id, std::string path, evm_handle* h);
  ~qvrEVM() override;
  qvrEVM(const qvrEVM&) = delete;
  qvrEVM& operator=(const qvrEVM&) = delete;

  Evm& EvmObj() override { return *this; }
  plat::Status FlashFirmware(std::string_view name, std::istream& data) override;
  plat::Result<std::string> GetFWVersion() override;
  regop::RegXfer Read(const regop::RegAddr& addr, std::span<std::uint8_t> buf) override;
  plat::Result<EvmParams> ReadParams(std::uint8_t saddr) override;
  plat::Status SetPrimaryParams(std::string_view fwid, std::string_view swid, int freq) override;
  plat::Status SetSecondaryFWID(std::string_view fwid) override;
  regop::RegXfer Write(const regop::RegAddr& addr, std::span<const std::uint8_t> buf) override;
  plat::Status WriteParams(std::uint8_t saddr, const EvmParams& params) override;

  // Whether the memories that identify a board hold, as its handle's last open read them, what
  // this board's held: then it is this board, whatever happened to its device meanwhile.
  bool holdsItsIdentity() const;
  // Takes what the handle's last open read as what the memories hold.
  void rememberIdentity();

  evm_handle* hdl;

 private:
  std::map<std::uint8_t, KnownIdentity> known;  // EVM_PRIMARY_PARAMS, EVM_SECONDARY_PARAMS
};

namespace {

namespace log = plat::log;

// A text that the board's 32-byte field holds unchanged (with its NUL) and gives back as it was
// written, or an error naming it: a read stops at a NUL and cuts at a byte of 0x80 or above.
plat::Status checkIdField(std::string_view field, const std::string& text) {
  if (text.size() >= kIdFieldBytes)
    return plat::Failf("WriteParams: {} longer than {} bytes", field, kIdFieldBytes - 1);
  if (text.find('\0') != std::string::npos) return plat::Failf("WriteParams: {} holds a NUL byte", field);
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return plat::Failf("WriteParams: {} holds a byte of 0x80 or above", field);
  return {};
}

}  // namespace

// A paged address with VRM gives 0x01 + 0x80 = 0x81; a booked one without VRM stays 0x00.
std::uint8_t addrModeByte(const regop::RegAddr& a) {
  std::uint8_t mode = 0x00;
  if (a.Model == regop::RegModelFlat) mode = 0x02;
  if (a.Model == regop::RegModelPaged) mode = 0x01;
  if (a.VRM) mode += 0x80;
  return mode;
}

// Book 0x28, page 0x09 and offset 0x48 give 0x28090048. The book is widened to unsigned before the
// shift, because 0x80 or more shifted by 24 would run into the sign bit of an int.
std::uint32_t regWord(const regop::RegAddr& a) {
  return std::uint32_t{a.Book} << 24 | std::uint32_t{a.Page} << 16 | a.Offset;
}

//-----------------------------------------------------------------------------
// The board

// The memories whose identity tells one board from another: both are read at every open.
constexpr std::uint8_t kIdentityMemories[] = {EVM_PRIMARY_PARAMS, EVM_SECONDARY_PARAMS};

qvrEVM::qvrEVM(std::string id, std::string path, evm_handle* h) : hdl(h) {
  rememberIdentity();
  eeprom_params* p = evm_read_params(hdl, EVM_PRIMARY_PARAMS);
  Id = std::move(id);
  Name = p->fwid;
  Interface = "qvr88b";
  Path = std::move(path);
  Pfwid = p->fwid;
  Pswid = p->swid;
  Sfreq = p->sample_rate;
  Sfwid = p->fwid;  // the primary id again, not a slip: the record reads only the primary memory
  std::free(p);
}

qvrEVM::~qvrEVM() { evm_close(hdl); }

plat::Status qvrEVM::FlashFirmware(std::string_view, std::istream&) {
  return plat::Failf("FlashFirmware: Not implemented");
}

plat::Result<std::string> qvrEVM::GetFWVersion() {
  return std::unexpected(plat::Error{"GetFWVersion: Not implemented"});
}

regop::RegXfer qvrEVM::Read(const regop::RegAddr& addr, std::span<std::uint8_t> buf) {
  log::Printf("qvrEVMRead({},{})", addr, buf.size());
  // Read aside: the board layer fills its buffer chunk by chunk, and a read that fails part way
  // must leave buf as it was (a failed burst read reports what buf holds).
  std::vector<std::uint8_t> data(buf.size());
  int r = evm_read(hdl, addrModeByte(addr), addr.Saddr, addr.VirtualRegMap, regWord(addr), data.data(),
                   static_cast<std::uint32_t>(data.size()));
  if (r != 0) return {0, plat::Errorf("Read error {}", r)};
  std::copy(data.begin(), data.end(), buf.begin());
  return {static_cast<std::int64_t>(buf.size()), std::nullopt};
}

regop::RegXfer qvrEVM::Write(const regop::RegAddr& addr, std::span<const std::uint8_t> buf) {
  log::Printf("qvrEVMWrite({},{})", addr, buf.size());
  int r = evm_write(hdl, addrModeByte(addr), addr.Saddr, addr.VirtualRegMap, regWord(addr), buf.data(),
                    static_cast<std::uint32_t>(buf.size()));
  if (r != 0) return {0, plat::Errorf("Write error {}", r)};
  return {static_cast<std::int64_t>(buf.size()), std::nullopt};
}

plat::Result<EvmParams> qvrEVM::ReadParams(std::uint8_t saddr) {
  eeprom_params* p = evm_read_params(hdl, saddr);
  EvmParams out{p->fwid, p->swid, p->sample_rate, p->pf};
  std::free(p);
  return out;
}

plat::Status qvrEVM::SetPrimaryParams(std::string_view fwid, std::string_view swid, int freq) {
  log::Printf("qvrSetPrimaryParams({},{},{})", fwid, swid, freq);
  return {};
}

plat::Status qvrEVM::SetSecondaryFWID(std::string_view) { return plat::Failf("SetSecondaryFWID: Not implemented"); }

plat::Status qvrEVM::WriteParams(std::uint8_t saddr, const EvmParams& params) {
  // Refused rather than cut: the caller learns the memory could not hold the record.
  if (auto st = checkIdField("Fwid", params.Fwid); !st) return st;
  if (auto st = checkIdField("Swid", params.Swid); !st) return st;
  eeprom_params p{};
  std::memcpy(p.fwid, params.Fwid.data(), params.Fwid.size());
  std::memcpy(p.swid, params.Swid.data(), params.Swid.size());
  p.sample_rate = static_cast<std::int32_t>(static_cast<std::uint32_t>(params.Freq));
  p.pf = params.Features;
  const int r = evm_write_params(hdl, saddr, &p);
  if (auto k = known.find(saddr); k != known.end()) {
    // A failed write may have reached any of its fields, or all of them with an answer lost.
    const auto rate = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.sample_rate) & 0xffffff);
    KnownIdentity written{{params.Fwid}, {params.Swid}, {rate}};
    if (r != 0) {
      written.fwid.merge(k->second.fwid);
      written.swid.merge(k->second.swid);
      written.rate.merge(k->second.rate);
    }
    k->second = std::move(written);
  }
  if (r != 0) return plat::Failf("WriteParams error {}", r);
  return {};
}

bool qvrEVM::holdsItsIdentity() const {
  for (std::uint8_t saddr : kIdentityMemories) {
    eeprom_params now{};
    const KnownIdentity& k = known.at(saddr);
    if (evm_opened_identity(hdl, saddr, &now) != 0 || !k.fwid.contains(now.fwid) || !k.swid.contains(now.swid) ||
        !k.rate.contains(now.sample_rate))
      return false;
  }
  return true;
}

void qvrEVM::rememberIdentity() {
  for (std::uint8_t saddr : kIdentityMemories) {
    eeprom_params now{};
    if (evm_opened_identity(hdl, saddr, &now) == 0) known[saddr] = {{now.fwid}, {now.swid}, {now.sample_rate}};
  }
}

//-----------------------------------------------------------------------------
// Tables

QvrBoards::QvrBoards() = default;
QvrBoards::~QvrBoards() = default;

QvrBoards& qvrBoards() {
  // A function-local static is initialised once even when threads race for it, and it exists
  // before anyone can bind a reference to its mutex, as the board service's constructor does.
  static QvrBoards boards;
  return boards;
}

// Forgetting the names too restarts the numbering at 1. Board pointers from earlier lists are
// dangling afterwards.
void QvrBoards::initQvrTables() {
  qvrEvms.clear();
  evmPaths.clear();
}

QvrBoards::BoardTable::iterator QvrBoards::disconnect(BoardTable::iterator it) {
  // Logged before the erase, which destroys the key together with the board.
  log::Printf("EVM {} disconnected!", it->first);
  return qvrEvms.erase(it);
}

// The strings and the array that holds them are separate allocations: each string is freed once
// copied, the array last. With no boards n is 0 and the result is empty.
std::vector<std::string> listEvmPaths() {
  int n = 0;
  char** paths = evm_list(0, &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(paths[i]);
    std::free(paths[i]);
  }
  std::free(paths);
  return out;
}

std::string QvrBoards::evmNameForPath(const std::string& path) {
  if (auto it = evmPaths.find(path); it != evmPaths.end()) return it->second;
  // The number is the count of names given so far plus one, so the third new path becomes
  // QVR88B_EVM_#3. This stays unique because single entries are never removed from evmPaths.
  std::string name = fmt::format("QVR88B_EVM_#{}", evmPaths.size() + 1);
  evmPaths.emplace(path, name);
  log::Printf("EVM path {} ==> {}", path, name);
  return name;
}

std::vector<EvmOps*> QvrBoards::listQvrEvms() {
  std::vector<EvmOps*> out;
  for (const std::string& path : listEvmPaths()) {
    std::string name = evmNameForPath(path);
    auto it = qvrEvms.find(name);
    // Its device failed while its path stayed: open the path again. The same board keeps its
    // record; another board there is a new one under the same name. Until the device opens the
    // board stays listed, its requests failing, and the next list tries again.
    if (it != qvrEvms.end() && evm_is_gone(it->second->hdl)) {
      qvrEVM& board = *it->second;
      if (evm_reopen(board.hdl) != 0) {
        out.push_back(&board);
        continue;
      }
      if (board.holdsItsIdentity()) {
        board.rememberIdentity();
      } else {
        evm_handle* h = std::exchange(board.hdl, nullptr);
        disconnect(it);
        it = qvrEvms.emplace(name, std::make_unique<qvrEVM>(name, path, h)).first;
      }
    }
    if (it == qvrEvms.end()) {
      evm_handle* h = evm_open_path(path.c_str());
      if (!h) continue;  // tried again by the next list
      it = qvrEvms.emplace(name, std::make_unique<qvrEVM>(name, path, h)).first;
    }
    out.push_back(it->second.get());
  }
  pruneQvrEvms(out);
  return out;
}

void QvrBoards::pruneQvrEvms(const std::vector<EvmOps*>& boards) {
  std::set<std::string> keep;
  // The id can be compared with the table's keys because listQvrEvms gives each board its key as
  // id.
  for (EvmOps* b : boards) keep.insert(b->EvmObj().Id);
  for (auto it = qvrEvms.begin(); it != qvrEvms.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    it = disconnect(it);
  }
}

}  // namespace ksevm
