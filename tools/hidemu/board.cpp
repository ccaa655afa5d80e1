// The board files: model, text form, atomic writes and the folder's lock.
#include "hidemu/hidemu.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace hidemu {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRowBytes = 32;  // bytes per "data" line

// Names become file names, so dots and slashes are refused: a name can't leave the folder or clash
// with the dot files kept there.
bool ValidName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

bool ParseHex(const std::string& s, std::vector<uint8_t>& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    // Both digits are checked first because stoul alone would accept a sign or a blank, as in
    // "+5".
    int hi = std::isxdigit(static_cast<unsigned char>(s[i])), lo = std::isxdigit(static_cast<unsigned char>(s[i + 1]));
    if (!hi || !lo) return false;
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// A whole word as a number: base 0 reads "0x38" and "56" alike.
bool ParseNum(const std::string& s, uint64_t& v, int base = 0) {
  // strtoull would wrap "-1" to the largest value instead of failing. Clearing errno exposes
  // overflow, and the check of end refuses trailing text. With base 0 a leading zero means octal,
  // so "010" is 8.
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtoull(s.c_str(), &end, base);
  return errno == 0 && *end == '\0';
}

bool ParseByte(const std::string& s, uint8_t& b, int base = 16) {
  uint64_t v;
  if (!ParseNum(s, v, base) || v > 0xff) return false;
  b = static_cast<uint8_t>(v);
  return true;
}

std::string HexByte(unsigned v) {
  char buf[8];
  // The mask keeps the low byte, which lets Format pass a shifted page key directly: for 0x010203,
  // key >> 8 is 0x0102 and prints as "02".
  std::snprintf(buf, sizeof buf, "%02x", v & 0xffu);
  return buf;
}

std::string NewUid() {
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

std::string ReadAll(const std::string& file, bool* ok = nullptr) {
  std::ifstream in(file, std::ios::binary);
  if (ok) *ok = bool(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Times are stored as signed 64-bit values, so anything larger is refused before the cast.
constexpr uint64_t kMaxTime = std::numeric_limits<int64_t>::max();

// Reads a known kind followed by key=value words in any order, such as "nak addr=0x38 count=2". An
// unknown key, or a value outside the range tested beside its key, falls through to the last else
// and rejects the whole fault.
bool ParseFault(std::istringstream& words, Fault& f) {
  if (!(words >> f.kind)) return false;
  static const char* kinds[] = {"silent", "nak",   "mismatch", "echo",  "refuse", "late",
                                "delay",  "lag",   "twice",    "stray", "write",  "vanish"};
  if (std::find_if(std::begin(kinds), std::end(kinds), [&](const char* k) { return f.kind == k; }) == std::end(kinds))
    return false;
  std::string w;
  while (words >> w) {
    auto eq = w.find('=');
    if (eq == std::string::npos) return false;
    std::string key = w.substr(0, eq), val = w.substr(eq + 1);
    if (key == "data") {
      if (!ParseHex(val, f.data)) return false;
      continue;
    }
    uint64_t v;
    if (!ParseNum(val, v)) return false;
    if (key == "addr" && v <= 0xff) f.addr = static_cast<int>(v);
    else if (key == "from") f.from = v;
    else if (key == "count") f.count = static_cast<int64_t>(v);
    else if (key == "for" && v <= kMaxTime) f.lasting = static_cast<int64_t>(v);
    else if (key == "until" && v <= kMaxTime) f.until = static_cast<int64_t>(v);
    else if (key == "max" && v <= 3'600'000) f.max = static_cast<int>(v);
    else if (key == "seed") f.seed = v;
    else return false;
  }
  return true;
}

}  // namespace

// The page key packs the three selectors into one number: 1, 2, 3 gives 0x010203. A page never
// written reads as 0 and is not created by reading.
uint8_t Chip::Reg(uint8_t m, uint8_t b, uint8_t p, uint8_t reg) const {
  auto it = pages.find(uint32_t(m) << 16 | uint32_t(b) << 8 | p);
  return it == pages.end() ? 0 : it->second[reg];
}

void Chip::SetReg(uint8_t m, uint8_t b, uint8_t p, uint8_t reg, uint8_t value) {
  // The first write creates the page with its other registers at 0, the value Reg already gave for
  // them.
  auto [it, fresh] = pages.try_emplace(uint32_t(m) << 16 | uint32_t(b) << 8 | p);
  if (fresh) it->second.fill(0);
  it->second[reg] = value;
}

Board::Board() : vendor(HIDEMU_VENDOR_ID), product(HIDEMU_PRODUCT_ID) {}

// A new memory is filled with 0xff, the value Format leaves out. Calling this for an address
// already in use discards the old contents.
std::vector<uint8_t>& Board::AddMemory(uint8_t addr) {
  return mems[addr] = std::vector<uint8_t>(kMemSize, 0xff);
}

Chip& Board::AddChip(uint8_t addr) { return chips[addr] = Chip{}; }

std::string Hex(const uint8_t* p, std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) s += HexByte(p[i]);
  return s;
}

// Writes the text that Parse reads. Each mem line comes before its data lines and each chip line
// before its regs lines, since Parse refuses the reverse order.
std::string Format(const Board& b) {
  std::ostringstream o;
  // Only vendor and product are in hex, marked with 0x; std::dec switches back for the rest. link
  // is cast to int because a uint8_t would print as a character.
  o << "uid " << b.uid << "\npath " << b.path << "\nvendor 0x" << std::hex << b.vendor << "\nproduct 0x"
    << b.product << std::dec << "\nreport " << b.report << "\nlink " << int(b.link) << "\nexchanges "
    << b.exchanges << "\nhidden " << (b.hidden ? 1 : 0) << "\n";
  for (auto& [addr, mem] : b.mems) {
    o << "mem " << HexByte(addr) << "\n";
    for (std::size_t at = 0; at < mem.size(); at += kRowBytes) {
      std::size_t n = std::min(kRowBytes, mem.size() - at);
      // Blank rows can be left out because Parse starts each memory at 0xff. A wholly blank memory
      // still keeps its mem line.
      if (std::all_of(mem.begin() + at, mem.begin() + at + n, [](uint8_t v) { return v == 0xff; })) continue;
      char off[24];
      std::snprintf(off, sizeof off, "%04zx", at);
      o << "data " << HexByte(addr) << " " << off << " " << Hex(mem.data() + at, n) << "\n";
    }
  }
  for (auto& [addr, c] : b.chips) {
    o << "chip " << HexByte(addr) << " " << HexByte(c.map) << " " << HexByte(c.book) << " " << HexByte(c.page) << "\n";
    for (auto& [key, regs] : c.pages) {
      // An all-zero page reads the same as an absent one, so nothing is lost by leaving it out.
      if (std::all_of(regs.begin(), regs.end(), [](uint8_t v) { return v == 0; })) continue;
      o << "regs " << HexByte(addr) << " " << HexByte(key >> 16) << " " << HexByte(key >> 8) << " " << HexByte(key)
        << " " << Hex(regs.data(), regs.size()) << "\n";
    }
  }
  for (auto& f : b.faults) {
    o << "fault " << f.kind;
    if (f.addr >= 0) o << " addr=0x" << HexByte(f.addr);
    if (f.from) o << " from=" << f.from;
    if (f.count >= 0) o << " count=" << f.count;
    if (!f.data.empty()) o << " data=" << Hex(f.data.data(), f.data.size());
    if (f.lasting >= 0) o << " for=" << f.lasting;
    if (f.until) o << " until=" << f.until;
    if (f.kind == "lag") o << " max=" << f.max << " seed=" << f.seed;
    o << "\n";
  }
  return o.str();
}

// Stops at the first bad line and returns nullopt, with the line number, the reason and the line
// itself in why. Blank and comment lines count towards the number.
std::optional<Board> Parse(const std::string& text, std::string* why) {
  Board b;
  // Drops the constructor's default ids, so a text without these lines gives 0 for them.
  b.vendor = b.product = 0;
  std::istringstream lines(text);
  std::string line;
  int no = 0;
  auto bad = [&](const char* what) -> std::optional<Board> {
    if (why) *why = "line " + std::to_string(no) + ": " + what + ": " + line;
    return std::nullopt;
  };
  while (std::getline(lines, line)) {
    ++no;
    // A # starts a comment except on a path line, where it may belong to the path.
    if (auto hash = line.find('#'); hash != std::string::npos && line.rfind("path", 0) != 0) line.erase(hash);
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    uint64_t v;
    std::string w;
    if (key == "path") {
      // Takes the rest of the line, so a path may contain blanks.
      std::getline(words >> std::ws, b.path);
    } else if (key == "uid") {
      words >> b.uid;
    } else if (key == "vendor" || key == "product" || key == "report" || key == "link" || key == "exchanges" ||
               key == "hidden") {
      // The number is parsed once for all these keys; a value outside its key's range then reaches
      // the final else.
      if (!(words >> w) || !ParseNum(w, v)) return bad("bad number");
      if (key == "vendor" && v <= 0xffff) b.vendor = static_cast<uint16_t>(v);
      else if (key == "product" && v <= 0xffff) b.product = static_cast<uint16_t>(v);
      else if (key == "report" && v >= 4 && v <= 1024) b.report = static_cast<int>(v);
      else if (key == "link" && v <= 0xff) b.link = static_cast<uint8_t>(v);
      else if (key == "exchanges") b.exchanges = v;
      else if (key == "hidden" && v <= 1) b.hidden = v == 1;
      else return bad("number out of range");
    } else if (key == "mem") {
      uint8_t addr;
      if (!(words >> w) || !ParseByte(w, addr)) return bad("bad bus address");
      b.AddMemory(addr);
    } else if (key == "data") {
      uint8_t addr;
      std::string off, hex;
      std::vector<uint8_t> bytes;
      if (!(words >> w >> off >> hex) || !ParseByte(w, addr) || !ParseNum(off, v, 16) || !ParseHex(hex, bytes))
        return bad("bad data line");
      auto m = b.mems.find(addr);
      if (m == b.mems.end()) return bad("data before its mem line");
      // Checking v first keeps the subtraction from wrapping, whereas v plus the size could
      // overflow for a huge offset.
      if (v > kMemSize || bytes.size() > kMemSize - v) return bad("data past the memory's end");
      std::copy(bytes.begin(), bytes.end(), m->second.begin() + static_cast<std::ptrdiff_t>(v));
    } else if (key == "chip") {
      uint8_t addr;
      Chip c;
      if (!(words >> w) || !ParseByte(w, addr)) return bad("bad bus address");
      std::string m, bk, p;
      // The selection is optional: "chip 38" keeps the defaults of Chip. It is applied only when
      // all three words are present, and then each must be a hex byte.
      if (words >> m >> bk >> p && !(ParseByte(m, c.map) && ParseByte(bk, c.book) && ParseByte(p, c.page)))
        return bad("bad selection");
      b.chips[addr] = c;
    } else if (key == "regs") {
      uint8_t addr, m, bk, p;
      std::string sm, sb, sp, hex;
      std::vector<uint8_t> bytes;
      // A regs line must carry a full page: 256 registers, so 512 hex digits.
      if (!(words >> w >> sm >> sb >> sp >> hex) || !ParseByte(w, addr) || !ParseByte(sm, m) || !ParseByte(sb, bk) ||
          !ParseByte(sp, p) || !ParseHex(hex, bytes) || bytes.size() != 256)
        return bad("bad regs line");
      auto c = b.chips.find(addr);
      if (c == b.chips.end()) return bad("regs before its chip line");
      for (int r = 0; r < 256; ++r) c->second.SetReg(m, bk, p, static_cast<uint8_t>(r), bytes[r]);
    } else if (key == "fault") {
      Fault f;
      if (!ParseFault(words, f)) return bad("bad fault");
      b.faults.push_back(f);
    } else {
      return bad("unknown item");
    }
  }
  return b;
}

std::string Dir() {
  const char* d = std::getenv("KSC_HIDEMU_DIR");
  return d ? d : "";
}

TempFolder::TempFolder() {
  path_ = (fs::temp_directory_path() / "hidemu_XXXXXX").string();
  // On failure the empty path_ also tells the destructor to leave the environment and disk alone.
  // On success, Dir and child processes started later see the folder through the variable.
  if (!::mkdtemp(path_.data())) path_.clear();
  else ::setenv("KSC_HIDEMU_DIR", path_.c_str(), 1);
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  ::unsetenv("KSC_HIDEMU_DIR");
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string BoardFile(const std::string& dir, const std::string& name) { return dir + "/" + name + ".board"; }
std::string LogFile(const std::string& dir, const std::string& name) { return dir + "/" + name + ".log"; }

// Takes an exclusive flock, retried when a signal interrupts it. Each object opens the file anew,
// so two locks on one folder exclude each other even within a process, and nesting them would
// block forever. That is why ReadBoard and WriteBoard take no lock themselves.
FolderLock::FolderLock(const std::string& dir) {
  fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0)
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

std::vector<std::string> BoardNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string f = it->path().filename().string();
    // The suffix is 6 characters, so "a.board" gives "a". Lock, log and temporary files don't
    // match.
    if (f.size() > 6 && f.ends_with(".board") && ValidName(f.substr(0, f.size() - 6)))
      names.push_back(f.substr(0, f.size() - 6));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Board> ReadBoard(const std::string& dir, const std::string& name) {
  bool ok;
  std::string text = ReadAll(BoardFile(dir, name), &ok);
  if (!ok) return std::nullopt;
  std::string why;
  auto b = Parse(text, &why);
  // A missing file returns quietly above; only a file that exists but fails to parse is reported.
  if (!b) std::fprintf(stderr, "hidemu: %s: %s\n", BoardFile(dir, name).c_str(), why.c_str());
  return b;
}

bool WriteBoard(const std::string& dir, const std::string& name, const Board& b) {
  // Temp and rename, so a reader in another process never sees half a file.
  std::string file = BoardFile(dir, name);
  // The temporary file sits in the same folder so that the rename stays within one file system,
  // and the process id keeps writers in different processes apart.
  std::string tmp = dir + "/." + name + ".tmp" + std::to_string(::getpid());
  std::string text = Format(b);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the test brings a failed write, such as on a full disk, to light while the
    // old board file is still untouched.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

void AppendLine(const std::string& file, const std::string& line) {
  // The file is opened anew for each line, so logging starts a fresh file after ClearLog has
  // removed the old one.
  if (std::FILE* f = std::fopen(file.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool Attach(const std::string& dir, const std::string& name, Board b) {
  if (!ValidName(name)) return false;
  std::error_code ec;
  // The folder must exist before FolderLock can create its lock file there.
  fs::create_directories(dir, ec);
  // Every attach gets a new uid, even for the same board under the same name, whatever uid the
  // caller passed.
  b.uid = NewUid();
  if (b.path.empty()) b.path = "/dev/hidemu/" + name;
  FolderLock lock(dir);
  return WriteBoard(dir, name, b);
}

bool Detach(const std::string& dir, const std::string& name) {
  if (!ValidName(name)) return false;
  FolderLock lock(dir);
  std::error_code ec;
  // remove returns false when no such file exists, so detaching an absent board reports false. The
  // log file stays.
  return fs::remove(BoardFile(dir, name), ec);
}

std::optional<Board> Load(const std::string& dir, const std::string& name) {
  if (!ValidName(name)) return std::nullopt;
  FolderLock lock(dir);
  return ReadBoard(dir, name);
}

// Reading, changing and writing happen under one lock, so concurrent updates don't overwrite each
// other. change must not call Load, Update or another function that locks the same folder, or it
// waits forever. It is not run when the board is missing or unreadable.
bool Update(const std::string& dir, const std::string& name, const std::function<void(Board&)>& change) {
  if (!ValidName(name)) return false;
  FolderLock lock(dir);
  auto b = ReadBoard(dir, name);
  if (!b) return false;
  change(*b);
  return WriteBoard(dir, name, *b);
}

std::vector<Event> Log(const std::string& dir, const std::string& name) {
  std::vector<Event> events;
  std::istringstream lines(ReadAll(LogFile(dir, name)));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // A line is a kind character, a separator and hex bytes: "w 0401" gives kind 'w' with bytes 04
    // and 01.
    Event e{line[0], {}};
    if (line.size() > 2) ParseHex(line.substr(2), e.bytes);
    events.push_back(std::move(e));
  }
  return events;
}

std::vector<std::vector<uint8_t>> Requests(const std::string& dir, const std::string& name) {
  std::vector<std::vector<uint8_t>> reqs;
  for (auto& e : Log(dir, name)) {
    if (e.kind != 'w' || e.bytes.size() < 2) continue;
    // The byte at index 1 is the request's length, itself included; what follows is dropped. For
    // 00 03 aa bb cc, n is 3 and the request is 03 aa bb. The minimum keeps a too large length
    // inside the event.
    std::size_t n = std::min<std::size_t>(e.bytes[1], e.bytes.size() - 1);
    reqs.emplace_back(e.bytes.begin() + 1, e.bytes.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  }
  return reqs;
}

void ClearLog(const std::string& dir, const std::string& name) {
  FolderLock lock(dir);
  std::error_code ec;
  fs::remove(LogFile(dir, name), ec);
}

std::vector<std::string> Violations(const std::string& dir) {
  std::vector<std::string> v;
  std::istringstream lines(ReadAll(dir + "/violations"));
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) v.push_back(line);
  return v;
}

namespace {

// Field positions, as the board layer lays them out.
constexpr std::size_t kRate = 0x1FB6, kFeature = 0x1FBC, kSwid = 0x1FC0, kFwid = 0x1FE0, kText = 32;

void PutText(std::vector<uint8_t>& mem, std::size_t at, const std::string& s) {
  // Zeroing the whole field first removes the rest of a longer old text. A text of 32 or more
  // characters fills the field and has no ending zero.
  std::fill(mem.begin() + at, mem.begin() + at + kText, 0);
  std::copy_n(s.begin(), std::min(s.size(), kText), mem.begin() + at);
}

std::string GetText(const std::vector<uint8_t>& mem, std::size_t at) {
  std::string s;
  // Stopping at bytes from 0x80 up makes a blank field of 0xff read as an empty string.
  for (std::size_t i = 0; i < kText && mem[at + i] != 0 && mem[at + i] < 0x80; ++i) s += char(mem[at + i]);
  return s;
}

}  // namespace

// The fields adjoin without gaps: six bytes of rate from 0x1FB6, four of features from 0x1FBC,
// then the 32-byte texts at 0x1FC0 and 0x1FE0. Bytes before them are kept.
void PutIdentity(std::vector<uint8_t>& mem, const Identity& id) {
  mem.resize(kMemSize, 0xff);
  // The rate is stored as three bytes, highest first: 48000 is 0x00BB80, stored as 00 BB 80.
  const uint8_t rate[] = {'S', 'R', '_', uint8_t(id.sampleRate >> 16), uint8_t(id.sampleRate >> 8), uint8_t(id.sampleRate)};
  std::copy(std::begin(rate), std::end(rate), mem.begin() + kRate);
  const uint8_t feature[] = {'F', 'P', '_', id.features};
  std::copy(std::begin(feature), std::end(feature), mem.begin() + kFeature);
  PutText(mem, kSwid, id.swid);
  PutText(mem, kFwid, id.fwid);
}

Identity GetIdentity(const std::vector<uint8_t>& mem) {
  Identity id;
  // A memory too short to hold the fields gives a default Identity instead of reading past its
  // end.
  if (mem.size() < kMemSize) return id;
  id.fwid = GetText(mem, kFwid);
  id.swid = GetText(mem, kSwid);
  id.sampleRate = mem[kRate + 3] << 16 | mem[kRate + 4] << 8 | mem[kRate + 5];
  id.features = mem[kFeature + 3];
  return id;
}

}  // namespace hidemu
