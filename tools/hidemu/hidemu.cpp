// hidapi's C functions over the board files of hidemu.h: every call re-reads the files under the
// folder's lock, and a call that changes a board writes it back before it returns.
#include <fcntl.h>
#include <hidapi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hidemu/hidemu.h"

struct hid_device_ {
  using Clock = std::chrono::steady_clock;
  struct Report {
    Clock::time_point due;  // not readable before
    std::vector<uint8_t> bytes;
  };

  std::string name;  // board file
  std::string uid;   // the attachment it was opened on
  std::deque<Report> inbox;  // in the order sent; each due no earlier than the one before
  std::optional<std::vector<uint8_t>> late;  // an answer held back until a read times out
  std::optional<std::vector<uint8_t>> held;  // an answer held back until the next report
  bool nonblocking = false;
  std::condition_variable arrived;
  std::optional<std::mt19937_64> lagRng;  // the lag fault's amounts, from its seed
  uint64_t lagSeed = 0;
};

namespace {
using namespace hidemu;

constexpr uint8_t kChanDevice = 5, kChanLink = 0xff;
constexpr uint8_t kStatusDone = 0, kStatusNak = 1, kStatusBad = 2, kStatusLink = 0xff;
constexpr uint8_t kPageSelect = 0x00, kBookSelect = 0x7f, kMapSelect = 0xf0;

std::mutex mu;  // every device and, with the folder's lock, the board files

//-----------------------------------------------------------------------------
// Overlap watch: the board layer's callers must keep calls and exchanges one at a time.

std::map<std::thread::id, std::string> inCall;  // thread -> call under way
struct {
  hid_device* dev = nullptr;  // the exchange under way: written, answer not yet read
  std::thread::id thread;
} exchange;

void Violation(const std::string& what) {
  std::string dir = Dir();
  if (dir.empty()) std::fprintf(stderr, "hidemu: %s\n", what.c_str());
  else AppendLine(dir + "/violations", what);
}

class Call {
 public:
  Call(const char* fn, hid_device* dev) {
    std::lock_guard<std::mutex> lock(mu);
    me_ = std::this_thread::get_id();
    std::string here = std::string(fn) + "(" + (dev ? dev->name : "") + ")";
    for (auto& [t, what] : inCall)
      if (t != me_) Violation("overlap: " + here + " while another thread is in " + what);
    if (exchange.dev && exchange.thread != me_)
      Violation("overlap: " + here + " during another thread's exchange with " + exchange.dev->name);
    inCall[me_] = here;
  }
  ~Call() {
    std::lock_guard<std::mutex> lock(mu);
    inCall.erase(me_);
  }

 private:
  std::thread::id me_;
};

//-----------------------------------------------------------------------------
// One request, as the board answers it.

struct Segment {
  std::size_t at, len;  // within the request
};

struct Request {
  std::vector<uint8_t> bytes;  // the report's data (report number dropped), report length
  std::vector<Segment> segs;
  bool wellFormed = false;

  uint8_t Channel() const { return bytes[2]; }
  bool Selects(int addr) const {
    if (!wellFormed || Channel() != kChanDevice) return false;
    return std::any_of(segs.begin(), segs.end(), [&](const Segment& s) {
      return bytes[s.at + 1] == 0 && s.len >= 4 && bytes[s.at + 3] == addr;
    });
  }
};

Request Split(std::vector<uint8_t> bytes) {
  Request r{std::move(bytes), {}, false};
  std::size_t len = r.bytes[0];
  if (len < 4 || len > r.bytes.size()) return r;
  for (std::size_t at = 4; at < len;) {
    std::size_t n = r.bytes[at];
    if (n < 2 || at + n > len) return r;
    r.segs.push_back({at, n});
    at += n;
  }
  r.wellFormed = true;
  return r;
}

int64_t EpochMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Takes one firing of the first fault of kind that applies to this exchange; a lasting fault
// whose time is up is dropped.
std::optional<Fault> Take(Board& b, const std::string& kind, const Request& r) {
  const int64_t now = EpochMs();
  for (auto it = b.faults.begin(); it != b.faults.end();) {
    if (it->kind != kind || it->count == 0 || (it->from && b.exchanges < it->from) ||
        (it->addr >= 0 && !r.Selects(it->addr))) {
      ++it;
      continue;
    }
    if (it->until && now >= it->until) {
      it = b.faults.erase(it);
      continue;
    }
    if (it->lasting >= 0 && !it->until) it->until = now + it->lasting;
    Fault f = *it;
    if (it->count > 0 && --it->count == 0) b.faults.erase(it);
    return f;
  }
  return std::nullopt;
}

bool Fires(Board& b, const std::string& kind, const Request& r) { return Take(b, kind, r).has_value(); }

uint8_t ChipRead(const Chip& c, uint8_t reg) {
  if (reg == kPageSelect) return c.page;
  if (reg == kBookSelect && c.page == 0) return c.book;
  if (reg == kMapSelect) return c.map;
  return c.Reg(c.map, c.book, c.page, reg);
}

void ChipWrite(Chip& c, uint8_t reg, uint8_t v) {
  if (reg == kPageSelect) c.page = v;
  else if (reg == kBookSelect && c.page == 0) c.book = v;
  else if (reg == kMapSelect) c.map = v;
  else c.SetReg(c.map, c.book, c.page, reg, v);
}

uint8_t DeviceAccess(Board& b, Request& r) {
  if (Fires(b, "mismatch", r) || r.bytes[1] != b.link) return kStatusLink;
  if (Fires(b, "nak", r)) return kStatusNak;
  int addr = -1;
  for (auto& s : r.segs) {
    uint8_t* seg = r.bytes.data() + s.at;
    uint8_t kind = seg[1];
    if (kind == 0 && s.len >= 4) {
      addr = seg[3];
    } else if ((kind == 2 || kind == 3) && s.len >= 4) {
      auto c = b.chips.find(static_cast<uint8_t>(addr));
      if (addr < 0 || c == b.chips.end()) return kStatusNak;
      for (std::size_t i = 4; i < s.len; ++i) {
        auto reg = static_cast<uint8_t>(seg[3] + (i - 4));
        if (kind == 2) ChipWrite(c->second, reg, seg[i]);
        else seg[i] = ChipRead(c->second, reg);
      }
    } else if ((kind == 4 || kind == 5) && s.len >= 6) {
      auto m = b.mems.find(static_cast<uint8_t>(addr));
      if (addr < 0 || m == b.mems.end()) return kStatusNak;
      uint32_t a = uint32_t(seg[2]) << 24 | uint32_t(seg[3]) << 16 | uint32_t(seg[4]) << 8 | seg[5];
      for (std::size_t i = 6; i < s.len; ++i) {
        uint8_t& cell = m->second[(a + (i - 6)) % m->second.size()];
        if (kind == 4) cell = seg[i];
        else seg[i] = cell;
      }
    } else {
      return kStatusBad;
    }
  }
  return kStatusDone;
}

uint8_t LinkControl(Board& b, Request& r) {
  if (Fires(b, "refuse", r)) return kStatusLink;
  for (auto& s : r.segs) {
    uint8_t* seg = r.bytes.data() + s.at;
    if (s.len != 4) return kStatusBad;
    if (seg[1] == 1) seg[3] = b.link;
    else if (seg[1] == 0 && Fires(b, "echo", r)) seg[3] = static_cast<uint8_t>(seg[3] + 1);
    else if (seg[1] == 0) b.link = seg[3];
    else return kStatusBad;
  }
  return kStatusDone;
}

// The answer to one request; the board's state changes as the request says.
std::vector<uint8_t> Answer(Board& b, Request r) {
  uint8_t status = kStatusBad;
  if (r.wellFormed && r.Channel() == kChanDevice) status = DeviceAccess(b, r);
  else if (r.wellFormed && r.Channel() == kChanLink) status = LinkControl(b, r);
  r.bytes[3] = status;
  return std::move(r.bytes);
}

//-----------------------------------------------------------------------------

void LogEvent(const std::string& name, char kind, const uint8_t* p = nullptr, std::size_t n = 0) {
  std::string dir = Dir();
  if (dir.empty()) return;
  std::string line(1, kind);
  if (n) line += " " + Hex(p, n);
  AppendLine(LogFile(dir, name), line);
}

// The board the device was opened on, or nullopt when it is gone. Caller holds mu and the lock.
std::optional<Board> Attached(const std::string& dir, const hid_device* dev) {
  auto b = ReadBoard(dir, dev->name);
  if (!b || b->uid != dev->uid) return std::nullopt;
  return b;
}

// What the enumeration shows of a board, kept with the file's text: a crowd of board lists
// reads each file but parses only those that changed.
struct Listing {
  std::string text;
  std::string path;
  uint16_t vendor, product;
  bool hidden;
};
std::map<std::string, Listing> listings;  // board file -> its listing; under mu and the lock

// The file's whole text, or nullopt when it cannot be read.
std::optional<std::string> Slurp(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// The board's listing, parsed again when its file changed; nullptr when it cannot be read.
const Listing* ListingOf(const std::string& dir, const std::string& name) {
  const std::string file = BoardFile(dir, name);
  auto text = Slurp(file);
  if (!text) {
    listings.erase(file);
    return nullptr;
  }
  if (auto it = listings.find(file); it != listings.end() && it->second.text == *text) return &it->second;
  std::string why;
  auto b = Parse(*text, &why);
  if (!b) {
    std::fprintf(stderr, "hidemu: %s: %s\n", file.c_str(), why.c_str());
    listings.erase(file);
    return nullptr;
  }
  Listing& l = listings[file];
  l = Listing{std::move(*text), b->path, b->vendor, b->product, b->hidden};
  return &l;
}

// Puts a report in the device's inbox, late by lateMs, and never before a report sent earlier.
void Send(hid_device* dev, std::vector<uint8_t> bytes, int lateMs = 0) {
  auto due = hid_device::Clock::now() + std::chrono::milliseconds(lateMs);
  if (!dev->inbox.empty()) due = std::max(due, dev->inbox.back().due);
  dev->inbox.push_back({due, std::move(bytes)});
}

// How late the next answer is under a lag fault.
int LagMs(hid_device* dev, const Fault& lag) {
  if (!dev->lagRng || dev->lagSeed != lag.seed) {
    dev->lagRng.emplace(lag.seed);
    dev->lagSeed = lag.seed;
  }
  return std::uniform_int_distribution<int>(0, lag.max)(*dev->lagRng);
}

wchar_t* WideCopy(const wchar_t* s) {
  std::size_t n = std::wcslen(s) + 1;
  auto* w = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
  if (w) std::wmemcpy(w, s, n);
  return w;
}

}  // namespace

extern "C" {

int hid_init(void) { return 0; }
int hid_exit(void) { return 0; }

const wchar_t* hid_error(hid_device*) { return L"hidemu: device error"; }

struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  Call call("hid_enumerate", nullptr);
  std::string dir = Dir();
  if (dir.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  FolderLock folder(dir);
  hid_device_info* head = nullptr;
  hid_device_info** tail = &head;
  for (auto& name : BoardNames(dir)) {
    const Listing* b = ListingOf(dir, name);
    if (!b || b->hidden) continue;
    if ((vendor_id && b->vendor != vendor_id) || (product_id && b->product != product_id)) continue;
    auto* d = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (!d) break;
    d->path = strdup(b->path.c_str());
    d->vendor_id = b->vendor;
    d->product_id = b->product;
    d->serial_number = WideCopy(L"");
    d->manufacturer_string = WideCopy(L"hidemu");
    d->product_string = WideCopy(L"emulated board");
    d->bus_type = HID_API_BUS_USB;
    *tail = d;
    tail = &d->next;
  }
  return head;
}

void hid_free_enumeration(struct hid_device_info* devs) {
  while (devs) {
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

hid_device* hid_open_path(const char* path) {
  Call call("hid_open_path", nullptr);
  std::string dir = Dir();
  if (dir.empty() || !path) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  FolderLock folder(dir);
  for (auto& name : BoardNames(dir)) {
    auto b = ReadBoard(dir, name);
    if (!b || b->path != path) continue;
    if (std::any_of(b->faults.begin(), b->faults.end(), [](const Fault& f) { return f.kind == "vanish"; }) &&
        !b->hidden) {
      b->hidden = true;
      WriteBoard(dir, name, *b);
    }
    auto* dev = new hid_device;
    dev->name = name;
    dev->uid = b->uid;
    LogEvent(name, 'o');
    return dev;
  }
  return nullptr;
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (!dev || !data || length < 1) return -1;
  Call call("hid_write", dev);
  std::string dir = Dir();
  std::lock_guard<std::mutex> lock(mu);
  FolderLock folder(dir);
  auto b = Attached(dir, dev);
  if (!b) return -1;
  ++b->exchanges;
  // A short report would leave the device to make up the rest; a long one is no report of it.
  if (length != 1 + static_cast<size_t>(b->report)) {
    LogEvent(dev->name, 'x', data, length);
    WriteBoard(dir, dev->name, *b);
    return -1;
  }
  Request r = Split(std::vector<uint8_t>(data + 1, data + length));
  if (Fires(*b, "write", r)) {
    LogEvent(dev->name, 'x');
    WriteBoard(dir, dev->name, *b);
    return -1;
  }
  LogEvent(dev->name, 'w', data, length);
  exchange.dev = dev;
  exchange.thread = std::this_thread::get_id();
  if (dev->held) {
    Send(dev, std::move(*dev->held));
    dev->held.reset();
  }
  if (auto stray = Take(*b, "stray", r)) {
    stray->data.resize(static_cast<size_t>(b->report), 0);
    Send(dev, std::move(stray->data));
  }
  if (!Fires(*b, "silent", r)) {
    bool late = Fires(*b, "late", r), delay = !late && Fires(*b, "delay", r);
    std::optional<Fault> lag = Take(*b, "lag", r);
    bool twice = Fires(*b, "twice", r);
    std::vector<uint8_t> answer = Answer(*b, std::move(r));
    if (late) {
      dev->late = std::move(answer);
    } else if (delay) {
      dev->held = std::move(answer);
    } else {
      if (twice) Send(dev, answer, lag ? LagMs(dev, *lag) : 0);
      Send(dev, std::move(answer), lag ? LagMs(dev, *lag) : 0);
    }
  }
  dev->arrived.notify_all();
  WriteBoard(dir, dev->name, *b);
  return static_cast<int>(length);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  if (!dev || !data) return -1;
  Call call("hid_read_timeout", dev);
  std::string dir = Dir();
  std::unique_lock<std::mutex> lock(mu);
  {
    FolderLock folder(dir);
    if (!Attached(dir, dev)) {
      // Unplugged mid-exchange: the exchange ends with this failed read, or the next caller
      // of any device would be reported as overlapping it.
      if (exchange.dev == dev && exchange.thread == std::this_thread::get_id()) exchange.dev = nullptr;
      return -1;
    }
  }
  using Clock = hid_device::Clock;
  auto ready = [dev] { return !dev->inbox.empty() && dev->inbox.front().due <= Clock::now(); };
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  while (!ready() && (milliseconds < 0 || Clock::now() < deadline)) {
    // A report on its way wakes the wait when it is due; a new one notifies.
    auto wake = milliseconds < 0 ? Clock::time_point::max() : deadline;
    if (!dev->inbox.empty()) wake = std::min(wake, dev->inbox.front().due);
    if (wake == Clock::time_point::max()) dev->arrived.wait(lock);
    else dev->arrived.wait_until(lock, wake);
  }
  bool ends = milliseconds != 0 && exchange.dev == dev && exchange.thread == std::this_thread::get_id();
  if (ends) exchange.dev = nullptr;
  if (!ready()) {
    if (milliseconds == 0) return 0;
    if (dev->late) {
      Send(dev, std::move(*dev->late));
      dev->late.reset();
    }
    LogEvent(dev->name, 't');
    return 0;
  }
  std::vector<uint8_t> answer = std::move(dev->inbox.front().bytes);
  dev->inbox.pop_front();
  std::size_t n = std::min(length, answer.size());
  std::memcpy(data, answer.data(), n);
  LogEvent(dev->name, 'r', data, n);
  return static_cast<int>(n);
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) {
  return hid_read_timeout(dev, data, length, dev && dev->nonblocking ? 0 : -1);
}

int hid_set_nonblocking(hid_device* dev, int nonblock) {
  if (!dev) return -1;
  std::lock_guard<std::mutex> lock(mu);
  dev->nonblocking = nonblock != 0;
  return 0;
}

void hid_close(hid_device* dev) {
  if (!dev) return;
  Call call("hid_close", dev);
  std::lock_guard<std::mutex> lock(mu);
  if (exchange.dev == dev) exchange.dev = nullptr;
  LogEvent(dev->name, 'c');
  delete dev;
}

}  // extern "C"
