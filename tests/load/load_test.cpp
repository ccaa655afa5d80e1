// The production program under load: 64 clients mix every kind of request for a bounded time
// (KSC_LOAD_SECONDS, 60 by default) while emulated boards stop answering, refuse requests,
// demand a new handshake, vanish mid-transfer and come back. Every request must be answered
// within its bound with an answer that its service defines, the boards must never see two
// exchanges at once, register data must never be lost or mixed up, and the settings file must
// hold one whole record whenever it is read. Beside them hostile callers send oversized fields,
// floods of chunk metadata and of refused requests, framing that leaves a body's end open,
// navigations through addresses no browser guards, headers and bodies trickled a byte or line
// a second and answers never read, and hold idle connections: each gets its refusal or is cut
// off, and the program's memory is back down at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hidemu/hidemu.h"
#include "load/settings_records.h"
#include "support/e2e.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request still unanswered after this long means the program is stuck.
constexpr auto kBound = 30s;
constexpr int kClients = 64;
constexpr int kHostile = 8, kIdleConnections = 300;
// The program drops a connection whose answer makes no progress for this long.
constexpr auto kWriteTimeout = 60s;
// Settings records that only refused (cross-origin) saves carry: far above the clients' seeds.
constexpr std::int64_t kForeignSeed = 900'000'000;
// Chips of every board: two whose registers the clients own on the steady board, one shared.
constexpr uint8_t kBookedChip = 0x4c, kMappedChip = 0x30, kSharedChip = 0x2c;
constexpr int kOwnFirst = 0x10, kOwnLength = 24;  // four clients to a page, clear of the select registers
constexpr int kSharedFirst = 0x81, kSharedEnd = 0xf0;
const std::string kEvms = "/api/ksevm/evms";
// Every board gets faults; "steady" holds the clients' own registers and never leaves, the
// plug boards come and go.
const std::vector<std::string> kBoardNames = {"steady", "stay1", "stay2", "plug1", "plug2", "plug3"};
const std::vector<std::string> kTransient = {"plug1", "plug2", "plug3"};

// The register file that execute runs and compile compiles: every command kind, short delays.
const std::string kScript = "# load\nw 2c 10 01 02 03\nd 02\nr 2c 10 03\ns 2c 20 1xx0....\nf 2c 10 .......1\nd 01\n";
const std::string kBadScript = "w 2c 10 01\nw 2c 11\n";

int Seconds() {
  const char* s = std::getenv("KSC_LOAD_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 60;
}

std::string InPath(const std::string& id) {
  std::string out;
  for (char c : id) out += c == '#' ? std::string("%23") : std::string(1, c);
  return out;
}

// Whether text is what a board's failed transfer reports: "Read error -1", "Write error 1".
// (No std::regex: its locale cache is written by every thread that compiles one.)
bool TransferError(std::string_view text, std::string_view kind) {
  if (!text.starts_with(kind) || !text.substr(kind.size()).starts_with(" error ")) return false;
  std::string_view n = text.substr(kind.size() + 7);
  if (n.starts_with('-')) n.remove_prefix(1);
  return !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<json::value> Parse(const std::string& body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

// Whether v is an object with exactly these keys, in this order.
bool KeysAre(const json::value& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object() || v.get_object().size() != keys.size()) return false;
  auto it = v.get_object().begin();
  for (std::string_view k : keys)
    if ((it++)->key() != k) return false;
  return true;
}

std::string ContentType(const e2e::Answer& a) {
  auto it = a.headers.find("content-type");
  return it == a.headers.end() ? "" : it->second;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

hidemu::Board NewBoard(const std::string& fwid) {
  hidemu::Board b;
  hidemu::PutIdentity(b.AddMemory(0xa0), {fwid, "SW-" + fwid, 48000, 1});
  b.AddMemory(0xa4);
  for (uint8_t chip : {kBookedChip, kMappedChip, kSharedChip}) b.AddChip(chip);
  return b;
}

//-----------------------------------------------------------------------------
// What every thread shares

class Problems {
 public:
  void Add(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (list_.size() < 30) list_.push_back(std::move(what));
    ++count_;
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (auto& p : list_) out += p + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
  int count_ = 0;
};

// Answers by kind of request: how many, the slowest, and the statuses seen.
class Tally {
 public:
  void Note(const std::string& kind, Clock::duration took, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    Row& r = rows_[kind];
    ++r.count;
    r.slowest = std::max(r.slowest, took);
    ++r.statuses[status];
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (auto& [kind, r] : rows_) {
      out += fmt::format("  {:<14} {:>7} answers, slowest {:>6} ms, statuses", kind, r.count,
                         std::chrono::duration_cast<std::chrono::milliseconds>(r.slowest).count());
      for (auto& [status, n] : r.statuses) out += fmt::format(" {}:{}", status, n);
      out += "\n";
    }
    return out;
  }

 private:
  struct Row {
    long count = 0;
    Clock::duration slowest{};
    std::map<int, long> statuses;
  };
  std::mutex mu_;
  std::map<std::string, Row> rows_;
};

struct Rig {
  e2e::Program program{e2e::Options{.boards = true, .env = {}}};
  Problems problems;
  Tally tally;
  Clock::time_point end;
  std::map<std::string, std::string> idOfPath;  // every board is named at the first list
  std::map<std::string, std::string> idOfBoard;
  std::vector<std::string> ids;  // the boards' ids and one that no board has
  std::string defaults;          // the settings file as the first start wrote it
  std::string index, angular, compiled, compileFailed;
  std::atomic<long> fileReads{0}, plugs{0}, faults{0};

  bool InTime() const { return Clock::now() < end; }

  e2e::Answer Send(const std::string& kind, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    auto t0 = Clock::now();
    e2e::Answer a = e2e::Fetch(program.Port(), method, target, body, kBound);
    tally.Note(kind, Clock::now() - t0, a.status);
    if (a.status == 0) problems.Add(fmt::format("{} {}: no answer within {} s", method, target, kBound.count()));
    return a;
  }
  void Wrong(const e2e::Answer& a, const std::string& method, const std::string& target, const std::string& why) {
    problems.Add(fmt::format("{} {}: {} (status {}, body {:.300})", method, target, why, a.status, a.body));
  }

  // A board record as the list and the lookup answer it; "" when it is one.
  std::string BoardFault(const json::value& v) const {
    if (!KeysAre(v, {"Id", "Name", "Interface", "Path", "Pfwid", "Pswid", "Sfreq", "Sfwid", "Sswid", "Ssfreq",
                     "IsLocked", "LockId"}))
      return "not a board record";
    const json::object& o = v.get_object();
    auto path = idOfPath.find(o.at("Path").is_string() ? std::string(o.at("Path").get_string()) : "");
    if (path == idOfPath.end() || o.at("Id") != json::value(path->second.c_str())) return "id and path do not match";
    if (o.at("Interface") != "qvr88b" || o.at("IsLocked") != false || o.at("LockId") != "" || o.at("Sswid") != "" ||
        o.at("Ssfreq") != 0 || !o.at("Sfreq").is_int64())
      return "wrong fixed fields";
    if (o.at("Name") != o.at("Pfwid") || o.at("Sfwid") != o.at("Pfwid")) return "Name and Sfwid are not Pfwid";
    return "";
  }

  // Checks a board list; returns the paths listed.
  std::vector<std::string> List(const std::string& kind) {
    e2e::Answer a = Send(kind, "GET", kEvms);
    std::vector<std::string> paths;
    if (a.status == 0) return paths;
    auto v = Parse(a.body);
    if (a.status != 200 || ContentType(a) != "application/json" || !v || !v->is_array())
      return Wrong(a, "GET", kEvms, "not a board list"), paths;
    for (const json::value& e : v->get_array()) {
      if (std::string why = BoardFault(e); !why.empty()) return Wrong(a, "GET", kEvms, why), paths;
      paths.emplace_back(e.at("Path").get_string());
    }
    if (std::find(paths.begin(), paths.end(), "/dev/hidemu/steady") == paths.end())
      Wrong(a, "GET", kEvms, "the steady board is missing");
    return paths;
  }
};

//-----------------------------------------------------------------------------
// One client

class Client {
 public:
  Client(Rig& rig, int k) : rig_(rig), k_(k), rng_(std::random_device{}()) {
    for (auto& chip : own_) chip.fill(0);  // a new chip's registers are 0
  }

  void Run() {
    using Op = void (Client::*)();
    static const std::vector<std::pair<Op, int>> ops = {
        {&Client::List, 14},       {&Client::OneBoard, 4},    {&Client::SharedRead, 10},
        {&Client::SharedWrite, 8}, {&Client::OwnRegisters, 12}, {&Client::ReadParams, 5},
        {&Client::WriteParams, 4}, {&Client::Compile, 4},      {&Client::Execute, 4},
        {&Client::SaveSettings, 3}, {&Client::LoadSettings, 3}, {&Client::Static, 5},
        {&Client::Rejected, 3}};
    std::vector<int> weights;
    for (auto& [op, w] : ops) weights.push_back(w);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    while (rig_.InTime()) {
      (this->*ops[pick(rng_)].first)();
      std::this_thread::sleep_for(std::chrono::milliseconds(Rand(0, 10)));
    }
  }

 private:
  int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  const std::string& AnyId() { return rig_.ids[Rand(0, static_cast<int>(rig_.ids.size()) - 1)]; }
  std::string Board(const std::string& id) { return kEvms + "/" + InPath(id); }

  // length registers of the shared chip in any notation, or where no chip answers. They stay
  // clear of the select registers, so the chip keeps to a few pages.
  std::string SharedSpec(int length) {
    const int reg = Rand(kSharedFirst, kSharedEnd - length);
    switch (Rand(0, 4)) {
      case 0: return fmt::format("Sx{:02x}_R{}", kSharedChip, reg);
      case 1: return fmt::format("S{}_P{}_R{}", kSharedChip, Rand(0, 3), reg);
      case 2: return fmt::format("Sx{:02x}_B{}_Px{:02x}_R{}", kSharedChip, Rand(0, 1), Rand(0, 3), reg);
      case 3: return fmt::format("Sx{:02x}_V{}_P{}_R{}", kSharedChip, Rand(0, 1), Rand(0, 3), reg);
      default: return "Sx77_R3";
    }
  }

  void List() { rig_.List("list"); }

  void OneBoard() {
    const std::string& id = AnyId();
    e2e::Answer a = rig_.Send("board", "GET", Board(id));
    if (a.status == 404 && a.body.empty()) return;
    auto v = Parse(a.body);
    if (a.status != 200 || !v || !rig_.BoardFault(*v).empty() || v->at("Id") != json::value(id.c_str()))
      rig_.Wrong(a, "GET", Board(id), "not the board's record");
  }

  // Checks a register read's answer; the bytes read when it read them all.
  std::optional<std::vector<int64_t>> CheckRead(const e2e::Answer& a, const std::string& target, int length) {
    if (a.status == 0 || (a.status == 400 && a.body.empty())) return std::nullopt;
    auto v = Parse(a.body);
    if (a.status != 200 || !v || !KeysAre(*v, {"Status", "Data"}) || !v->at("Status").is_string())
      return rig_.Wrong(a, "GET", target, "not a read answer"), std::nullopt;
    const std::string status(v->at("Status").get_string());
    const json::value& data = v->at("Data");
    if (status != "OK") {
      if (!TransferError(status, "Read") || !data.is_null())
        rig_.Wrong(a, "GET", target, "not a read failure");
      return std::nullopt;
    }
    if (length == 0 ? !data.is_null() : !data.is_array() || data.get_array().size() != std::size_t(length))
      return rig_.Wrong(a, "GET", target, "data of the wrong length"), std::nullopt;
    std::vector<int64_t> bytes;
    if (length == 0) return bytes;
    for (const json::value& b : data.get_array()) {
      if (!b.is_int64() || b.get_int64() < 0 || b.get_int64() > 255)
        return rig_.Wrong(a, "GET", target, "not a byte"), std::nullopt;
      bytes.push_back(b.get_int64());
    }
    return bytes;
  }

  // Checks a register write's answer: the posted record back. Whether the board took it all.
  bool CheckWrite(const e2e::Answer& a, const std::string& target, const json::array& posted, const std::string& id) {
    if (a.status == 0) return false;
    auto v = Parse(a.body);
    if ((a.status != 200 && a.status != 400) || ContentType(a) != "application/json" || !v ||
        !KeysAre(*v, {"Status", "Data"}) || v->at("Data") != json::value(posted) || !v->at("Status").is_string())
      return rig_.Wrong(a, "POST", target, "not a write answer"), false;
    const std::string status(v->at("Status").get_string());
    if (a.status == 400) {
      if (status != "EVM not found " + id) rig_.Wrong(a, "POST", target, "not a write rejection");
      return false;
    }
    if (status != "OK" && !TransferError(status, "Write"))
      rig_.Wrong(a, "POST", target, "not a write outcome");
    return status == "OK";
  }

  void SharedRead() {
    const int length = Rand(0, 3) == 0 ? Rand(53, kSharedEnd - kSharedFirst) : Rand(0, 52);  // one chunk, or more
    const std::string target =
        Board(AnyId()) + "/read/address/" + SharedSpec(length) + fmt::format("/length/{}", length);
    CheckRead(rig_.Send("reg read", "GET", target), target, length);
  }

  void SharedWrite() {
    const std::string& id = AnyId();
    const int length = Rand(1, 80);
    const std::string target = Board(id) + "/address/" + SharedSpec(length) + "/write";
    json::array data;
    for (int i = length; i > 0; --i) data.push_back(Rand(0, 9) == 0 ? Rand(-300, 600) : Rand(0, 255));
    CheckWrite(rig_.Send("reg write", "POST", target, json::serialize(json::object{{"Data", data}})), target, data, id);
  }

  // Registers of this client alone on the steady board: what it read must be what it wrote.
  void OwnRegisters() {
    const int chip = Rand(0, 1), page = 1 + k_ / 4, first = kOwnFirst + kOwnLength * (k_ % 4);
    const std::string prefix = chip == 0 ? fmt::format("Sx{:02x}_B{}_P{}", kBookedChip, 1 + page % 3, page)
                                         : fmt::format("Sx{:02x}_V{}_P{}", kMappedChip, 1 + page % 2, page);
    const int off = Rand(0, kOwnLength - 1), length = Rand(1, kOwnLength - off);
    const std::string spec = fmt::format("{}_R{}", prefix, first + off), id = rig_.idOfBoard.at("steady");
    std::array<int, kOwnLength>& regs = own_[chip];
    if (Rand(0, 1) == 0) {
      const std::string target = Board(id) + "/address/" + spec + "/write";
      json::array data;
      for (int i = 0; i < length; ++i) data.push_back(Rand(0, 255));
      e2e::Answer a = rig_.Send("own write", "POST", target, json::serialize(json::object{{"Data", data}}));
      if (a.status == 400) rig_.Wrong(a, "POST", target, "the steady board left the table");
      const bool done = CheckWrite(a, target, data, id);
      for (int i = 0; i < length; ++i) regs[off + i] = done ? static_cast<int>(data[i].get_int64()) : -1;
      return;
    }
    const std::string target = Board(id) + "/read/address/" + spec + fmt::format("/length/{}", length);
    e2e::Answer a = rig_.Send("own read", "GET", target);
    if (a.status == 400) rig_.Wrong(a, "GET", target, "the steady board left the table");
    auto bytes = CheckRead(a, target, length);
    if (!bytes) return;
    for (int i = 0; i < length; ++i)
      if (regs[off + i] >= 0 && (*bytes)[i] != regs[off + i])
        return rig_.Wrong(a, "GET", target, fmt::format("register {} holds {}, written {}", first + off + i,
                                                        (*bytes)[i], regs[off + i]));
  }

  void ReadParams() {
    static const int addrs[] = {160, 164, 416, 0x50};
    const std::string target = Board(AnyId()) + fmt::format("/address/{}/params", addrs[Rand(0, 3)]);
    e2e::Answer a = rig_.Send("params read", "GET", target);
    if (a.status == 0 || (a.status == 400 && a.body.empty())) return;
    auto v = Parse(a.body);
    if (a.status != 200 || !v || !KeysAre(*v, {"Fwid", "Swid", "Freq", "Features"}) || !v->at("Fwid").is_string() ||
        !v->at("Swid").is_string() || !v->at("Freq").is_int64() || !v->at("Features").is_int64() ||
        v->at("Features").get_int64() < 0 || v->at("Features").get_int64() > 255)
      rig_.Wrong(a, "GET", target, "not a parameter record");
  }

  void WriteParams() {
    const bool tooLong = Rand(0, 9) == 0;  // the memory holds 31 characters
    const std::string target = Board(AnyId()) + fmt::format("/address/{}/params", Rand(0, 3) ? 164 : 160);
    json::object posted{{"Fwid", tooLong ? std::string(40, 'F') : fmt::format("FW-{}-{}", k_, Rand(0, 999))},
                        {"Swid", fmt::format("SW-{}", k_)},
                        {"Freq", Rand(0, 1) ? 48000 : 44100},
                        {"Features", Rand(0, 255)}};
    e2e::Answer a = rig_.Send("params write", "POST", target, json::serialize(posted));
    if (a.status == 0) return;
    auto v = Parse(a.body);
    if ((a.status != 200 && a.status != 400) || (tooLong && a.status != 400) || !v || *v != json::value(posted) ||
        ContentType(a) != "application/json")
      rig_.Wrong(a, "POST", target, "not a parameter write answer");
  }

  void Compile() {
    const bool ok = Rand(0, 3) != 0;
    json::object src{{"SrcFormat", "cfg"}, {"Params", {{"inputFile", "load.cfg"}}}, {"Source", ok ? kScript : kBadScript}};
    e2e::Answer a = rig_.Send("compile", "PUT", "/api/regcontrol/compile", json::serialize(src));
    if (a.status != 0 && (a.status != 200 || a.body != (ok ? rig_.compiled : rig_.compileFailed)))
      rig_.Wrong(a, "PUT", "/api/regcontrol/compile", "not the answer of the same compile before the load");
  }

  void Execute() {
    const std::string target = "/api/regcontrol/evms/" + InPath(AnyId()) + "/execute";
    json::object src{{"SrcFormat", "cfg"}, {"Params", {{"inputFile", "load.cfg"}}}, {"Source", kScript}};
    e2e::Answer a = rig_.Send("execute", "POST", target, json::serialize(src));
    if (a.status == 0 || (a.status == 404 && a.body.empty())) return;
    auto v = Parse(a.body);
    if (a.status != 200 || !v ||
        !KeysAre(*v, {"RegModel", "SrcFormat", "DstFormat", "Params", "Status", "Messages", "Instructions"}) ||
        v->at("RegModel") != "" || v->at("Params") != nullptr || v->at("Instructions") != nullptr ||
        !v->at("Messages").is_array() || !v->at("Status").is_string())
      return rig_.Wrong(a, "POST", target, "not an execute answer");
    // A run stops with the board's own error, or with one naming the file and line.
    const std::string status(v->at("Status").get_string());
    const bool named = status.size() > 12 && status.starts_with("load.cfg:") && status[9] >= '2' && status[9] <= '7' &&
                       status.substr(10, 2) == ": ";
    if (status != "OK" && !TransferError(status, "Read") && !TransferError(status, "Write") && !named)
      rig_.Wrong(a, "POST", target, "not a run's outcome");
  }

  void SaveSettings() {
    e2e::Answer a = rig_.Send("settings save", "POST", "/api/config/settings",
                              load::SettingsBody((k_ + 1) * 1'000'000 + ++saves_));
    if (a.status != 0 && (a.status != 202 || !a.body.empty()))
      rig_.Wrong(a, "POST", "/api/config/settings", "not a save's answer");
  }

  void LoadSettings() {
    e2e::Answer a = rig_.Send("settings load", "GET", "/api/config/settings");
    std::string why;
    if (a.status != 0 && (a.status != 200 || !load::BodySeed(a.body, rig_.defaults, &why)))
      rig_.Wrong(a, "GET", "/api/config/settings", why);
  }

  void Static() {
    const bool page = Rand(0, 1) == 0;
    const std::string target = page ? "/" : "/bower_components/angular/angular.js";
    e2e::Answer a = rig_.Send("static", "GET", target);
    if (a.status != 0 && (a.status != 200 || a.body != (page ? rig_.index : rig_.angular)))
      rig_.Wrong(a, "GET", target, "not the file");
  }

  // Requests that the services and the routing layer turn away, each with its own answer.
  void Rejected() {
    const std::string steady = Board(rig_.idOfBoard.at("steady"));
    struct Row {
      std::string method, target, body;
      int status;
      std::string reply;  // "" no body, "*" any reason text
    };
    const Row rows[] = {
        {"GET", steady + "/read/address/P1_B0_R16/length/4", "", 400, ""},
        {"GET", steady + "/read/address/R1/length/-1", "", 500, ""},
        {"GET", steady + "/read/address/R1/length/four", "", 400, "*"},
        {"POST", steady + "/address/R1/write", R"({"Data":[]})", 400, R"({"Status":"Zero-length write","Data":[]})"},
        {"POST", steady + "/address/Rx1/write", R"({"Data":[1]})", 400,
         R"({"Status":"bad address specification Bad reg format Rx1","Data":[1]})"},
        {"POST", steady + "/address/160/params", R"({"Features":256})", 400, "*"},
        {"POST", "/api/config/settings", "{\"Width\":", 400, "*"},
        {"GET", "/api/ksevm/nothing", "", 404, "*"},
        {"GET", "/api/ksevm/evms/%zz", "", 400, "*"},
    };
    const Row& r = rows[Rand(0, std::size(rows) - 1)];
    e2e::Answer a = rig_.Send("rejected", r.method, r.target, r.body);
    if (a.status != 0 && (a.status != r.status || (r.reply == "*" ? a.body.empty() : a.body != r.reply)))
      rig_.Wrong(a, r.method, r.target, fmt::format("not the answer {} {}", r.status, r.reply));
  }

  Rig& rig_;
  const int k_;
  std::mt19937 rng_;
  std::array<std::array<int, kOwnLength>, 2> own_;  // what this client's registers hold, -1 unknown
  int saves_ = 0;
};

//-----------------------------------------------------------------------------
// The boards' side

// Unplugs and hides boards and brings them back, only ever when the last list showed them open
// or gone: a board that left the enumeration while it was being opened would end the program,
// as the board layer is meant to.
void Plug(Rig& rig) {
  std::mt19937 rng(std::random_device{}());
  const std::string dir = rig.program.BoardDir();
  enum State { kOpen, kUnplugged, kHidden, kBack };
  std::map<std::string, State> state;
  for (auto& name : kTransient) state[name] = kOpen;
  while (rig.InTime()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 300)(rng)));
    const std::string& name = kTransient[std::uniform_int_distribution<std::size_t>(0, kTransient.size() - 1)(rng)];
    State& s = state[name];
    const std::string path = "/dev/hidemu/" + name;
    auto listed = [&] {
      auto paths = rig.List("plug list");
      return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    if (s == kOpen) {
      // Mid-transfer, as likely as not: the clients keep every board busy.
      bool unplug = rng() % 2 == 0;
      if (unplug) hidemu::Detach(dir, name);
      else hidemu::Update(dir, name, [](hidemu::Board& b) { b.hidden = true; });
      s = unplug ? kUnplugged : kHidden;
      if (listed()) rig.problems.Add(fmt::format("board {} still listed after it left", name));
    } else if (s == kUnplugged || s == kHidden) {
      if (s == kUnplugged) hidemu::Attach(dir, name, NewBoard(name));
      else hidemu::Update(dir, name, [](hidemu::Board& b) { b.hidden = false; });
      s = kBack;
    }
    if (s == kBack && listed()) s = kOpen;  // an open that a fault spoiled is tried again
    ++rig.plugs;
  }
}

// Short faults on any board: no answer, not acknowledged, a new handshake, a late answer, a
// refused handshake, and writes that fail for up to a second and a half. A board whose writes
// fail stays listed (the steady board never leaves) and is opened again at its path.
void Faults(Rig& rig) {
  std::mt19937 rng(std::random_device{}());
  auto rand = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  static const std::pair<const char*, int> kinds[] = {{"silent", 3}, {"nak", 4},   {"mismatch", 2},
                                                      {"late", 2},   {"write", 2}, {"refuse", 1}};
  while (rig.InTime()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rand(80, 250)));
    const std::string& name = kBoardNames[rand(0, static_cast<int>(kBoardNames.size()) - 1)];
    auto [kind, most] = kinds[rand(0, std::size(kinds) - 1)];
    hidemu::Fault f{kind, -1, 0, rand(1, most)};
    if (std::string_view(kind) == "write") {
      f.count = -1;
      f.lasting = rand(50, 1500);
    }
    if (hidemu::Update(rig.program.BoardDir(), name, [&](hidemu::Board& b) { b.faults.push_back(f); })) ++rig.faults;
  }
}

// Reads the settings file as fast as it can: it must always be one whole record.
void ReadSettingsFile(Rig& rig) {
  const std::string path = rig.program.Dir() + "/zorvik_settings.json";
  while (rig.InTime()) {
    std::string why;
    auto seed = load::FileSeed(Slurp(path), rig.defaults, &why);
    if (!seed) rig.problems.Add("settings file: " + why);
    if (seed && *seed >= kForeignSeed) rig.problems.Add(fmt::format("settings file: a refused save was kept ({})", *seed));
    ++rig.fileReads;
    std::this_thread::sleep_for(1ms);
  }
}

//-----------------------------------------------------------------------------
// Hostile callers

// The program's resident memory in KiB, -1 when it cannot be read.
long RssKiB(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// A raw connection to the program; -1 when it cannot connect.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether fd has closed (or failed), waiting at most ms; what arrived before goes to got.
bool ClosedWithin(int fd, int ms, std::string* got = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 && got) got->append(buf, static_cast<std::size_t>(n));
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Sends request on a connection of its own (while the answer is read) and returns the status
// of the answer that came before the program closed it; 0 for none.
int SendHostile(int port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return 0;
  std::thread sender([fd, &request] {
    std::string_view rest = request;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), std::min<std::size_t>(rest.size(), 65536), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  std::string got;
  // Answers to pipelined requests come in several reads before the end.
  const auto until = Clock::now() + kBound + 5s;
  bool closed = false;
  while (!closed && Clock::now() < until)
    closed = ClosedWithin(fd, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()),
                          &got);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  if (!closed || !got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::atoi(got.substr(9, 3).c_str());
}

// Two hundred refused requests with long texts on one connection, the last one ending it.
std::string RefusalFlood() {
  const std::string one = "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\nHost: evil.test\r\nOrigin: " +
                          std::string(20000, 'o') + "\r\n";
  std::string out;
  for (int i = 0; i < 199; ++i) out += one + "\r\n";
  return out + one + "Connection: close\r\n\r\n";
}

// Whether the program has dropped fd, without reading from it.
bool Dropped(int fd, int ms) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLHUP | POLLERR));
}

// A request of another web site's page, ended with Connection: close.
std::string Foreign(const std::string& method, const std::string& target, const std::string& fields,
                    const std::string& body) {
  return fmt::format("{} {} HTTP/1.1\r\n{}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     method, target, fields, body.size(), body);
}

void Hostile(Rig& rig, int k) {
  std::mt19937 rng(std::random_device{}());
  const int port = rig.program.Port();
  const std::string chunked = "POST /api/config/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Row {
    std::string kind, request;
    int status;
  };
  const Row rows[] = {
      {"field value", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n", 431},
      {"field name", "GET /api/ksevm/evms HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(70000, 'N') + ": 1\r\n\r\n", 431},
      {"chunk extension", chunked + "2;" + std::string(512 << 10, 'x') + "\r\n{}\r\n0\r\n\r\n", 400},
      {"leading zeros", chunked + std::string(512 << 10, '0') + "2\r\n{}\r\n0\r\n\r\n", 400},
      {"trailer", chunked + "2\r\n{}\r\n0\r\nX-T: " + std::string(1200 << 10, 't') + "\r\n\r\n", 431},
      // Other web sites and rebinding names: refused, and nothing they send is kept.
      {"cross-origin save", Foreign("POST", "/api/config/settings", "Host: 127.0.0.1\r\nOrigin: http://evil.test",
                                    load::SettingsBody(kForeignSeed + k)), 403},
      {"null-origin save", Foreign("POST", "/api/config/settings", "Host: 127.0.0.1\r\nOrigin: null",
                                   load::SettingsBody(kForeignSeed + k)), 403},
      {"cross-site parameter write",
       Foreign("POST", "/api/ksevm/evms/" + InPath(rig.ids[0]) + "/address/160/params",
               "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site", R"({"Fwid":"FOREIGN","Swid":"FOREIGN"})"), 403},
      {"cross-site window", Foreign("GET", "/api/nw/start", "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site", ""), 403},
      {"rebinding name", Foreign("POST", "/api/config/settings", "Host: evil.test:" + std::to_string(port),
                                 load::SettingsBody(kForeignSeed + k)), 403},
      // A page's navigation through an address that the browser sends no fetch metadata to.
      {"window through any address", Foreign("GET", "/api/nw/start", "Host: 0.0.0.0:" + std::to_string(port), ""),
       403},
      {"window through a mapped address",
       Foreign("GET", "/api//nw/start", "Host: [::ffff:127.0.0.1]:" + std::to_string(port), ""), 403},
      // Framing that leaves the body's end or the host open; the body would be a request.
      {"coding not chunked",
       "POST /api/config/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /api/nw/start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"two hosts", "GET /api/nw/check HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.test\r\n\r\n", 400},
      {"refusal flood", RefusalFlood(), 403},
  };
  while (rig.InTime()) {
    if (k <= 1) {
      // A header trickled a line a second, cut off at its header time-out (10 s); the largest
      // compile's body a byte a second, cut off once its grace (10 s) is over.
      const std::string kind = k == 0 ? "trickled header" : "trickled body";
      const std::string head = k == 0 ? "GET / HTTP/1.1\r\n"
                                      : "PUT /api/regcontrol/compile HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Content-Length: 16777216\r\n\r\n";
      const std::string piece = k == 0 ? "X-Slow: 1\r\n" : "{";
      const int fd = Connect(port);
      if (fd < 0) {
        rig.problems.Add(kind + ": cannot connect");
        continue;
      }
      const auto t0 = Clock::now();
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      int pieces = 0;
      while (pieces < 30 && !ClosedWithin(fd, 1000)) ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), ++pieces;
      ::close(fd);
      rig.tally.Note(kind, Clock::now() - t0, 0);
      if (pieces >= 30) rig.problems.Add("a " + kind + " was never cut off");
      continue;
    }
    if (k == 2) {
      // Pipelined requests for the largest file whose answers are never read: the program
      // drops the connection at its write time-out; a shorter run only holds it throughout.
      const int fd = Connect(port);
      if (fd < 0) {
        rig.problems.Add("reader that never reads: cannot connect");
        continue;
      }
      const auto t0 = Clock::now();
      const std::string get = "GET /bower_components/angular/angular.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      for (int i = 0; i < 2000 && ::send(fd, get.data(), get.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0; ++i) {
      }
      // A run of half the time-out or more waits for the drop past its end (60 s runs do).
      const bool covered = rig.end - t0 >= kWriteTimeout / 2;
      bool dropped = false;
      while (!dropped && Clock::now() - t0 < kWriteTimeout + kBound && (covered || rig.InTime()))
        dropped = Dropped(fd, 1000);
      ::close(fd);
      rig.tally.Note("never reads", Clock::now() - t0, 0);
      if (covered && !dropped) rig.problems.Add("a reader that never reads was never dropped");
      continue;
    }
    const Row& r = rows[std::uniform_int_distribution<std::size_t>(0, std::size(rows) - 1)(rng)];
    const auto t0 = Clock::now();
    const int status = SendHostile(port, r.request);
    rig.tally.Note("hostile " + r.kind, Clock::now() - t0, status);
    if (status != r.status) rig.problems.Add(fmt::format("hostile {}: status {}, not {}", r.kind, status, r.status));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(rng)));
  }
}

//-----------------------------------------------------------------------------

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::Program& p = rig.program;
    for (const std::string& name : kBoardNames) ASSERT_TRUE(hidemu::Attach(p.BoardDir(), name, NewBoard(name)));
    p.Start({"-server"});
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    rig.defaults = p.ReadFile("zorvik_settings.json");

    e2e::Answer list = p.Get(kEvms);
    auto v = Parse(list.body);
    ASSERT_TRUE(v && v->is_array() && v->get_array().size() == kBoardNames.size()) << list.body;
    for (const json::value& e : v->get_array()) {
      std::string path(e.at("Path").get_string()), id(e.at("Id").get_string());
      rig.idOfPath[path] = id;
      rig.idOfBoard[path.substr(path.rfind('/') + 1)] = id;
      rig.ids.push_back(id);
    }
    rig.ids.push_back("QVR88B_EVM_#99");

    // Answers that must not change under load, taken while the program is idle.
    rig.index = Slurp(e2e::Program::SourceDir() + "/app/index.html");
    rig.angular = Slurp(e2e::Program::SourceDir() + "/app/bower_components/angular/angular.js");
    ASSERT_FALSE(rig.index.empty() || rig.angular.empty()) << "app/ not found under " << e2e::Program::SourceDir();
    auto compile = [&](const std::string& source) {
      json::object src{{"SrcFormat", "cfg"}, {"Params", {{"inputFile", "load.cfg"}}}, {"Source", source}};
      return p.Put("/api/regcontrol/compile", json::serialize(src));
    };
    e2e::Answer ok = compile(kScript), bad = compile(kBadScript);
    ASSERT_EQ(ok.status, 200) << ok.body;
    ASSERT_EQ(bad.status, 200) << bad.body;
    ASSERT_NE(ok.body.find(R"("Status":"OK")"), std::string::npos) << ok.body;
    ASSERT_NE(bad.body.find(R"("Status":"parse error")"), std::string::npos) << bad.body;
    rig.compiled = ok.body;
    rig.compileFailed = bad.body;
  }

  Rig rig;
};

TEST_F(Load, ClientsAndFailingBoardsGetOnlyTheirAnswers) {
  const int seconds = Seconds();
  rig.end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Client>> clients;
  for (int k = 0; k < kClients; ++k) clients.push_back(std::make_unique<Client>(rig, k));
  for (auto& c : clients) threads.emplace_back([&c] { c->Run(); });
  // Connections that stay idle throughout, and the hostile callers (one of them trickles).
  std::vector<int> idle;
  for (int i = 0; i < kIdleConnections; ++i) idle.push_back(Connect(rig.program.Port()));
  for (int k = 0; k < kHostile; ++k) threads.emplace_back([this, k] { Hostile(rig, k); });
  const long rssBefore = RssKiB(rig.program.Pid());
  std::atomic<long> rssPeak{rssBefore};
  threads.emplace_back([this, &rssPeak] {
    while (rig.InTime()) {
      rssPeak = std::max(rssPeak.load(), RssKiB(rig.program.Pid()));
      std::this_thread::sleep_for(100ms);
    }
  });
  threads.emplace_back([this] { Plug(rig); });
  threads.emplace_back([this] { Faults(rig); });
  threads.emplace_back([this] { ReadSettingsFile(rig); });
  for (auto& t : threads) t.join();
  for (int fd : idle) ::close(fd);

  e2e::Program& p = rig.program;
  // What the bodies and connections took is given back once they are gone.
  const long rssLimit = rssBefore + 64 * 1024;
  long rssAfter = RssKiB(p.Pid());
  for (int i = 0; i < 100 && rssAfter > rssLimit; ++i) {
    std::this_thread::sleep_for(100ms);
    rssAfter = RssKiB(p.Pid());
  }
  std::cout << fmt::format("{} s, {} clients, {} settings file reads, {} plug steps, {} faults set\n"
                           "resident memory {} KiB before, {} KiB at the peak, {} KiB after\n{}",
                           seconds, kClients, rig.fileReads.load(), rig.plugs.load(), rig.faults.load(), rssBefore,
                           rssPeak.load(), rssAfter, rig.tally.Text());
  EXPECT_TRUE(p.Running()) << p.Stderr();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they keep freed memory a while
  EXPECT_LE(rssAfter, rssLimit) << "KiB resident after the load, " << rssBefore << " KiB before";
#endif
  EXPECT_EQ(rig.problems.Count(), 0) << rig.problems.Text();
  std::vector<std::string> overlaps = hidemu::Violations(p.BoardDir());
  EXPECT_TRUE(overlaps.empty()) << overlaps.size() << " overlapping calls, the first: " << overlaps.front();
  // Sanitizer builds report on standard error and go on.
  EXPECT_EQ(p.Stderr().find("Sanitizer"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.ReadFile("logfile.txt").find("http: panic"), std::string::npos);
  e2e::Answer after = p.Get(kEvms);
  EXPECT_EQ(after.status, 200);
}

}  // namespace
