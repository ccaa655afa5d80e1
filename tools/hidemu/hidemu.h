// Emulated USB boards behind hidapi's C API. libhidemu.so implements the hidapi calls of the
// board layer (hid_init, hid_exit, hid_enumerate, hid_free_enumeration, hid_open_path,
// hid_write, hid_read_timeout, hid_read, hid_set_nonblocking, hid_close, hid_error); link it
// in place of hidapi, or put it in front with LD_PRELOAD. Its boards live as files in the
// folder named by KSC_HIDEMU_DIR and are re-read on every call, so a test plugs boards in and
// out, sets faults and reads memories back while the program runs. This header is the tests'
// side (library hidemu_helper):
//
//   hidemu::TempFolder folder;                  // or the program's KSC_HIDEMU_DIR
//   hidemu::Board b;  b.AddChip(0x4c);  hidemu::PutIdentity(b.AddMemory(0xa0), {"FW1", "SW1", 48000, 3});
//   hidemu::Attach(folder.Path(), "b1", b);  ...  auto now = hidemu::Load(folder.Path(), "b1");
//
// Board file DIR/NAME.board (NAME of [A-Za-z0-9_-]), one item a line, '#' starts a comment:
//   uid TEXT               which attachment this is; a device opened on another uid is gone
//   path TEXT              device path (rest of the line)
//   vendor 0xF00D          USB ids
//   product 0x0088
//   report 64              output and input report length, report number not counted
//   link 0                 the link number the board accepts on the device channel
//   exchanges 0            hid_write calls so far (faults count with it)
//   hidden 0               1: left out of the enumeration
//   mem a0                 a parameter memory of 8192 bytes at bus address 0xa0, blank (0xff)
//   data a0 1fb6 HEX       its bytes from memory address 0x1fb6 on
//   chip 4c 0 0 0          a chip at bus address 0x4c; its selected map, book and page
//   regs 4c 0 0 1 HEX      its 256 registers of map 0, book 0, page 1 (pages not named are 0)
//   fault KIND [addr=0x38] [from=N] [count=N] [data=HEX] [for=MS] [max=MS] [seed=N]
// A fault applies from exchange number N on (1 is the first report written, default the next),
// only to device requests that select bus address addr when addr is given, to count exchanges
// (consumed as it fires; default for ever), and with for=MS only for MS milliseconds from its
// first firing (the file then holds until=<ms since the epoch>; past it the fault is dropped).
// Kinds: silent (no answer), nak (status 1), mismatch (status 0xff on the device channel), echo
// (set-link answered with the asked number plus one and not taken), refuse (status 0xff on the
// link-control channel), late (the answer comes only after the read that waits for it has timed
// out), delay (the answer comes only once the next report has been written, so it arrives while
// the next request waits for its own), lag (the answer comes 0 to max ms late, 250 by default,
// the amounts drawn from a generator that seed starts; answers still come in the order of their
// requests, as one board's would), twice (the answer is sent twice, the copy right behind it or,
// with lag, late by an amount of its own), stray (an input report of the data bytes, zeros to
// the report length, comes just before the answer), write (hid_write fails), vanish (once
// opened, the board leaves the enumeration).
// A request to a bus address where no chip or memory sits answers status 1; a malformed one 2.
// Select registers: 0x00 the page, 0x7f the book (on page 0), 0xf0 the map; reads give them back.
// An output report must be whole: report number 0 and exactly the report length of data; any
// other length is refused (hid_write fails). Attaching over an attached board, or a board of
// another name with the same path, is an unplug and a plug at that path: devices opened before
// fail from then on.
//
// DIR/NAME.log gets a line per event: "w HEX" the output report written (report number,
// request, zeros to the report length), "r HEX" the input report read, "t" a read that timed
// out, "x" a write that failed ("x HEX" a report refused for its length), "o" open, "c" close.
// DIR/violations gets a line for every
// call made while another thread's call or exchange (a write up to the read of its answer) is
// under way: the board layer's callers must keep exchanges one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hidemu {

inline constexpr std::size_t kMemSize = 0x2000;

struct Fault {
  Fault(std::string kind = "", int addr = -1, uint64_t from = 0, int64_t count = -1, std::vector<uint8_t> data = {})
      : kind(std::move(kind)), addr(addr), from(from), count(count), data(std::move(data)) {}

  std::string kind;
  int addr = -1;       // bus address, -1 any
  uint64_t from = 0;   // first exchange number, 0 the next
  int64_t count = -1;  // exchanges left, -1 for ever
  std::vector<uint8_t> data;  // what a stray report holds
  int64_t lasting = -1;  // for=: milliseconds from the first firing, -1 no limit
  int64_t until = 0;     // set at the first firing of a lasting fault: ms since the epoch
  int max = 250;         // lag: the most an answer is late, in ms
  uint64_t seed = 0;     // lag: where its generator starts
};

struct Chip {
  uint8_t map = 0, book = 0, page = 0;                 // the current selection
  std::map<uint32_t, std::array<uint8_t, 256>> pages;  // key map << 16 | book << 8 | page

  uint8_t Reg(uint8_t map, uint8_t book, uint8_t page, uint8_t reg) const;
  void SetReg(uint8_t map, uint8_t book, uint8_t page, uint8_t reg, uint8_t value);
};

struct Board {
  std::string uid;   // set by Attach
  std::string path;  // Attach makes "/dev/hidemu/NAME" of an empty one
  uint16_t vendor, product;  // the build's boards' ids unless set
  int report = 64;
  uint8_t link = 0;
  uint64_t exchanges = 0;
  bool hidden = false;
  std::map<uint8_t, std::vector<uint8_t>> mems;  // bus address -> kMemSize bytes
  std::map<uint8_t, Chip> chips;                 // bus address -> chip
  std::vector<Fault> faults;

  Board();
  std::vector<uint8_t>& AddMemory(uint8_t addr);  // blank
  Chip& AddChip(uint8_t addr);
};

// A board file's text, and back (nullopt with a reason in *why on a bad line).
std::string Format(const Board& b);
std::optional<Board> Parse(const std::string& text, std::string* why = nullptr);

// The folder of KSC_HIDEMU_DIR ("" when unset).
std::string Dir();

// A fresh board folder under the temporary folder, named by KSC_HIDEMU_DIR in this process
// for the object's life; removed with it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Plugs board NAME in (replacing one of that name, as a new attachment); the folder is made
// when missing. Returns false when the file cannot be written.
bool Attach(const std::string& dir, const std::string& name, Board b);
// Unplugs it. Returns false when there was none.
bool Detach(const std::string& dir, const std::string& name);
// The board as it is now, or nullopt.
std::optional<Board> Load(const std::string& dir, const std::string& name);
// Changes the board under the folder's lock (no change is lost to the emulator). Returns false
// when there is no such board or it cannot be written.
bool Update(const std::string& dir, const std::string& name, const std::function<void(Board&)>& change);

struct Event {
  char kind;                   // 'w', 'r', 't', 'x', 'o', 'c' as in the log file
  std::vector<uint8_t> bytes;  // of 'w' and 'r'
};
std::vector<Event> Log(const std::string& dir, const std::string& name);
// The requests written, each cut to its own length byte (report number left out).
std::vector<std::vector<uint8_t>> Requests(const std::string& dir, const std::string& name);
void ClearLog(const std::string& dir, const std::string& name);
std::vector<std::string> Violations(const std::string& dir);

// A board's identity laid out in (or read from) a parameter memory as the board layer keeps it.
struct Identity {
  std::string fwid, swid;
  int32_t sampleRate = 0;
  uint8_t features = 0;
  bool operator==(const Identity&) const = default;
};
void PutIdentity(std::vector<uint8_t>& mem, const Identity& id);
Identity GetIdentity(const std::vector<uint8_t>& mem);

// End of public API.  Shared with the emulator: the folder's lock and file names.

// Holds the folder's lock (an flock on DIR/.lock) for its lifetime.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

std::string BoardFile(const std::string& dir, const std::string& name);
std::string LogFile(const std::string& dir, const std::string& name);
// Board names in the folder, sorted.
std::vector<std::string> BoardNames(const std::string& dir);
// Unlocked: the caller holds the FolderLock.
std::optional<Board> ReadBoard(const std::string& dir, const std::string& name);
bool WriteBoard(const std::string& dir, const std::string& name, const Board& b);
void AppendLine(const std::string& file, const std::string& line);
std::string Hex(const uint8_t* p, std::size_t n);

}  // namespace hidemu
