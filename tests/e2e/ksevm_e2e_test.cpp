// The board service of the running program, with the emulated boards in front of hidapi.
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "hidemu/hidemu.h"
#include "support/e2e.h"
#include "support/text.h"

namespace {

namespace json = boost::json;

// In register requests this chip is written Sx4c. The parameter requests give the two memories'
// addresses in decimal: 0xa0 is 160 and 0xa4 is 164.
constexpr uint8_t kChip = 0x4c;
constexpr uint8_t kPrimary = 0xa0, kSecondary = 0xa4;
const std::string kApi = "/api/ksevm";
// The id is QVR88B_EVM_#1. Its '#' has to travel as %23, because a bare '#' in a URL would start a
// fragment and cut the path short.
const std::string kB1 = "/api/ksevm/evms/QVR88B_EVM_%231";

using test_support::Has;

// The identity goes into the primary memory alone. The secondary one is present but unwritten, so
// a test can store a record there and know where it came from.
hidemu::Board Plain(const hidemu::Identity& id = {"FWID1", "SWID1", 48000, 3}) {
  hidemu::Board b;
  hidemu::PutIdentity(b.AddMemory(kPrimary), id);
  b.AddMemory(kSecondary);
  b.AddChip(kChip);
  return b;
}

// googletest builds a new fixture for every test, so each one has its own program and board
// folder. Attaching a board is not enough to address it by id: a list request has to find it
// first. That is why the tests call Ids() straight after Attach, even where the list itself is not
// their subject.
class BoardService : public ::testing::Test {
 protected:
  void SetUp() override {
    p.Start();
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  }

  // A failed ASSERT here leaves only this helper, not the calling test, which then runs on without
  // its board.
  void Attach(const std::string& name, hidemu::Board b = Plain()) {
    ASSERT_TRUE(hidemu::Attach(p.BoardDir(), name, b));
  }
  void Detach(const std::string& name) { ASSERT_TRUE(hidemu::Detach(p.BoardDir(), name)); }
  // Reads the emulated board's state directly, past the program, so a write can be checked without
  // trusting the program's own read. ASSERT needs a void function, hence EXPECT and an empty board
  // as the fallback.
  hidemu::Board Now(const std::string& name) {
    auto b = hidemu::Load(p.BoardDir(), name);
    EXPECT_TRUE(b) << name;
    return b ? *b : hidemu::Board{};
  }
  // Counts the open entries in the board's log. ClearLog starts the count again from zero.
  int Opens(const std::string& name) {
    int n = 0;
    for (auto& e : hidemu::Log(p.BoardDir(), name)) n += e.kind == 'o';
    return n;
  }

  // The board list, each record by its Id.
  std::map<std::string, json::object> List() {
    e2e::Answer a = p.Get(kApi + "/evms");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "application/json");
    std::map<std::string, json::object> out;
    json::value v = json::parse(a.body);
    // Two records with the same Id would fall together here, so the size checks in the tests also
    // catch duplicate ids.
    for (auto& e : v.as_array()) out[std::string(e.at("Id").as_string())] = e.as_object();
    return out;
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    // The map hands the ids out sorted as text, so expected vectors must be written in that order,
    // whatever order the boards were attached in.
    for (auto& [id, rec] : List()) ids.push_back(id);
    return ids;
  }
  std::string Log() { return p.ReadFile("logfile.txt"); }

  e2e::Program p{e2e::Options{.boards = true, .env = {}, .beforeExec = {}}};
};

TEST_F(BoardService, ListFollowsAttachAndDetach) {
  e2e::Answer none = p.Get(kApi + "/evms");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");

  Attach("b1");
  Attach("b2", Plain({"FWID2", "SWID2", 44100, 0}));
  auto boards = List();
  ASSERT_EQ(boards.size(), 2u);
  const json::object& b1 = boards.at("QVR88B_EVM_#1");
  // Comparing the serialized text pins the order and spelling of the fields too, which looking up
  // single keys would not.
  EXPECT_EQ(json::serialize(b1),
            R"({"Id":"QVR88B_EVM_#1","Name":"FWID1","Interface":"qvr88b","Path":"/dev/hidemu/b1","Pfwid":"FWID1",)"
            R"("Pswid":"SWID1","Sfreq":48000,"Sfwid":"FWID1","Sswid":"","Ssfreq":0,"IsLocked":false,"LockId":""})");
  EXPECT_EQ(boards.at("QVR88B_EVM_#2").at("Path"), "/dev/hidemu/b2");
  EXPECT_EQ(boards.at("QVR88B_EVM_#2").at("IsLocked"), false);
  EXPECT_EQ(boards.at("QVR88B_EVM_#2").at("LockId"), "");
  EXPECT_TRUE(Has(Log(), "EVM path /dev/hidemu/b2 ==> QVR88B_EVM_#2"));

  e2e::Answer one = p.Get(kB1);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(json::parse(one.body), json::value(b1));

  Detach("b1");
  // Detaching alone changes nothing for the program. The list request on the next line is what
  // notices the loss, logs it and drops the record, after which the same request gives 404.
  EXPECT_EQ(p.Get(kB1).status, 200);  // the table stays as the last list left it
  EXPECT_EQ(Ids(), std::vector<std::string>{"QVR88B_EVM_#2"});
  EXPECT_TRUE(Has(Log(), "EVM QVR88B_EVM_#1 disconnected!"));
  e2e::Answer gone = p.Get(kB1);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "");

  // Back on the same path: the same id, opened and read again.
  Attach("b1", Plain({"FWID-NEW", "SWID1", 48000, 3}));
  boards = List();
  ASSERT_TRUE(boards.contains("QVR88B_EVM_#1"));
  EXPECT_EQ(boards.at("QVR88B_EVM_#1").at("Name"), "FWID-NEW");
  // One open came from the first list and one from the list after the board returned.
  EXPECT_EQ(Opens("b1"), 2);

  // A new path takes the next number, while the two known paths keep theirs.
  Attach("b3");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"QVR88B_EVM_#1", "QVR88B_EVM_#2", "QVR88B_EVM_#3"}));
}

TEST_F(BoardService, RecordsOfSilentAndBlankMemories) {
  hidemu::Board mute;  // no parameter memory answers
  mute.AddChip(kChip);
  hidemu::Board blank;
  blank.AddMemory(kPrimary);
  Attach("mute", mute);
  Attach("blank", blank);
  std::map<std::string, json::object> byPath;
  // Keyed again by path, so that the checks do not depend on which of the two boards got which
  // number.
  for (auto& [id, rec] : List()) byPath[std::string(rec.at("Path").as_string())] = rec;
  ASSERT_EQ(byPath.size(), 2u);
  const json::object& m = byPath.at("/dev/hidemu/mute");
  for (auto key : {"Name", "Pfwid", "Pswid", "Sfwid"}) EXPECT_EQ(m.at(key), "????") << key;
  EXPECT_EQ(m.at("Sfreq"), -1);
  const json::object& b = byPath.at("/dev/hidemu/blank");
  for (auto key : {"Name", "Pfwid", "Pswid", "Sfwid"}) EXPECT_EQ(b.at(key), "") << key;
  EXPECT_EQ(b.at("Sfreq"), 16777215);
}

TEST_F(BoardService, ParameterRecordsRoundTripThroughTheMemory) {
  Attach("b1");
  ASSERT_EQ(Ids().size(), 1u);
  const std::string rec = R"({"Fwid":"FWIDLQ9ZC22EVM-U","Swid":"SWIDX","Freq":96000,"Features":5})";
  e2e::Answer w = p.Post(kB1 + "/address/160/params", rec);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, rec);
  EXPECT_EQ(w.headers["content-type"], "application/json");
  // Looks into the memory itself: reading back through the program alone would not notice a
  // mistake made the same way in both directions.
  EXPECT_EQ(hidemu::GetIdentity(Now("b1").mems.at(kPrimary)),
            (hidemu::Identity{"FWIDLQ9ZC22EVM-U", "SWIDX", 96000, 5}));
  e2e::Answer r = p.Get(kB1 + "/address/416/params");  // low 8 bits: 0xa0
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, rec);

  // 416 written, 164 elsewhere: each lands at its low 8 bits.
  const std::string other = R"({"Fwid":"A","Swid":"B","Freq":8000,"Features":255})";
  EXPECT_EQ(p.Post(kB1 + "/address/164/params", other).status, 200);
  EXPECT_EQ(hidemu::GetIdentity(Now("b1").mems.at(kSecondary)), (hidemu::Identity{"A", "B", 8000, 255}));
  EXPECT_EQ(p.Get(kB1 + "/address/164/params").body, other);
  // The reverse of the check above: written through 416, which is 256 + 160, and read through 160.
  EXPECT_EQ(p.Post(kB1 + "/address/416/params", other).status, 200);
  EXPECT_EQ(p.Get(kB1 + "/address/160/params").body, other);

  // The list keeps what was read at the open.
  EXPECT_EQ(List().at("QVR88B_EVM_#1").at("Name"), "FWID1");
}

TEST_F(BoardService, ParameterRequestsThatAreRefused) {
  Attach("b1");
  ASSERT_EQ(Ids().size(), 1u);
  const std::string rec = R"({"Fwid":"F","Swid":"S","Freq":1,"Features":2})";
  e2e::Answer unknown = p.Post(kApi + "/evms/nope/address/160/params", rec);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, rec);

  // Ids the memory could not give back as written: nothing is written.
  const std::string refusedIds[] = {
      R"({"Fwid":")" + std::string(32, 'F') + R"(","Swid":"S","Freq":1,"Features":2})",
      R"({"Fwid":"FWIDGröße","Swid":"S","Freq":1,"Features":2})",
      R"({"Fwid":"F","Swid":"SWIDé","Freq":1,"Features":2})",
      R"({"Fwid":"FWID\u0000X","Swid":"S","Freq":1,"Features":2})",
  };
  hidemu::ClearLog(p.BoardDir(), "b1");
  for (const std::string& body : refusedIds) {
    SCOPED_TRACE(body);
    e2e::Answer refused = p.Post(kB1 + "/address/160/params", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, body);
  }
  EXPECT_EQ(hidemu::Requests(p.BoardDir(), "b1").size(), 0u);
  EXPECT_EQ(hidemu::GetIdentity(Now("b1").mems.at(kPrimary)), (hidemu::Identity{"FWID1", "SWID1", 48000, 3}));

  e2e::Answer noMemory = p.Post(kB1 + "/address/168/params", rec);
  EXPECT_EQ(noMemory.status, 400);
  EXPECT_EQ(noMemory.body, rec);

  e2e::Answer readUnknown = p.Get(kApi + "/evms/nope/address/160/params");
  EXPECT_EQ(readUnknown.status, 400);
  EXPECT_EQ(readUnknown.body, "");
  EXPECT_TRUE(Has(Log(), "Couldn't find EVM nope in map[QVR88B_EVM_#1:0x"));
  e2e::Answer silent = p.Get(kB1 + "/address/168/params");
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, R"({"Fwid":"????","Swid":"????","Freq":-1,"Features":255})");
}

TEST_F(BoardService, RegistersThroughTheAddressNotation) {
  Attach("b1");
  ASSERT_EQ(Ids().size(), 1u);
  // Drops the traffic of the open, so that the write below is the sole request in the log.
  hidemu::ClearLog(p.BoardDir(), "b1");

  // Values are cut to their low 8 bits on the way to the chip: 256 becomes 0x00, -1 becomes 0xff
  // and 18 stays 0x12. The reply repeats the numbers as they were sent.
  e2e::Answer w = p.Post(kB1 + "/address/Sx4c_B5_P1_R16/write", R"({"Data":[256,-1,18]})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"Status":"OK","Data":[256,-1,18]})");
  EXPECT_EQ(w.headers["content-type"], "application/json");
  hidemu::Chip chip = Now("b1").chips.at(kChip);
  EXPECT_EQ(chip.Reg(0, 5, 1, 16), 0x00);
  EXPECT_EQ(chip.Reg(0, 5, 1, 17), 0xff);
  EXPECT_EQ(chip.Reg(0, 5, 1, 18), 0x12);
  // One request: target, page 0, book 5, page 1, then the data.
  auto reqs = hidemu::Requests(p.BoardDir(), "b1");
  ASSERT_EQ(reqs.size(), 1u);
  // The first four bytes are left out of the comparison. After them come blocks that each begin
  // with their own length, counting that byte: 4 for the target, 5 for each of the three
  // selections and 7 for register 16 with three data bytes. Page 0 has to be selected before the
  // book, and page 1 after it.
  EXPECT_EQ(std::vector<uint8_t>(reqs[0].begin() + 4, reqs[0].end()),
            (std::vector<uint8_t>{4, 0, 0, kChip, 5, 2, 0, 0x00, 0, 5, 2, 0, 0x7f, 5, 5, 2, 0, 0x00, 1, 7, 2, 0, 16,
                                  0x00, 0xff, 0x12}));

  e2e::Answer r = p.Get(kB1 + "/read/address/Sx4c_B5_P1_R16/length/3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Status":"OK","Data":[0,255,18]})");
  EXPECT_TRUE(Has(Log(), "Reg read: B5_P1_R16@0x4c[3] = [[0 255 18]]"));

  // A virtual register map: selected in exchanges of its own.
  EXPECT_EQ(p.Post(kB1 + "/address/Sx4c_Vx02_B0_P3_R4/write", R"({"Data":[7]})").body, R"({"Status":"OK","Data":[7]})");
  // The arguments of Reg follow the notation: map 2 from Vx02, then book 0, page 3, register 4.
  EXPECT_EQ(Now("b1").chips.at(kChip).Reg(2, 0, 3, 4), 7);
  EXPECT_EQ(p.Get(kB1 + "/read/address/Sx4c_Vx02_B0_P3_R4/length/1").body, R"({"Status":"OK","Data":[7]})");

  // Nobody at the bus address: the board's error, nothing read.
  EXPECT_EQ(p.Get(kB1 + "/read/address/Sx50_R1/length/2").body, R"({"Status":"Read error 1","Data":null})");
  EXPECT_EQ(p.Post(kB1 + "/address/Sx50_R1/write", R"({"Data":[1]})").body, R"({"Status":"Write error 1","Data":[1]})");
}

TEST_F(BoardService, RegisterRequestsThatAreRefused) {
  Attach("b1");
  ASSERT_EQ(Ids().size(), 1u);
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // An empty list and a missing one are both zero-length writes, but the reply keeps them apart as
  // [] and null. For reads, 65537 is just past 65536 and gives 400, while a negative length gives
  // 500.
  const std::vector<Case> cases = {
      {"POST", kB1 + "/address/R1/write", R"({"Data":[]})", 400, R"({"Status":"Zero-length write","Data":[]})"},
      {"POST", kB1 + "/address/R1/write", R"({})", 400, R"({"Status":"Zero-length write","Data":null})"},
      {"POST", kApi + "/evms/nope/address/R1/write", R"({"Data":[1]})", 400,
       R"({"Status":"EVM not found nope","Data":[1]})"},
      {"POST", kB1 + "/address/R0x10/write", R"({"Data":[1]})", 400,
       R"({"Status":"bad address specification Bad reg format R0x10","Data":[1]})"},
      {"GET", kB1 + "/read/address/RX10/length/1", "", 400, ""},
      {"GET", kApi + "/evms/nope/read/address/R1/length/1", "", 400, ""},
      {"GET", kB1 + "/read/address/R1/length/65537", "", 400, ""},
      {"GET", kB1 + "/read/address/R1/length/-1", "", 500, ""},
  };
  hidemu::ClearLog(p.BoardDir(), "b1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    e2e::Answer a = e2e::Fetch(p.Port(), c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.reply);
  }
  // Each case must be turned down before any exchange with the board starts.
  EXPECT_TRUE(hidemu::Requests(p.BoardDir(), "b1").empty());
  EXPECT_EQ(List().size(), 1u);  // and the service still answers: no lock was left held
}

// The log is deliberately not cleared after the list, because the reports of the handshake and the
// open are checked and counted as well.
TEST_F(BoardService, EveryReportIsWholeAndPadded) {
  Attach("b1");
  ASSERT_EQ(Ids().size(), 1u);
  EXPECT_EQ(p.Get(kB1 + "/read/address/Sx4c_R1/length/2").body, R"({"Status":"OK","Data":[0,0]})");
  EXPECT_EQ(p.Post(kB1 + "/address/Sx4c_B5_P1_R16/write", R"({"Data":[1,2,3]})").status, 200);
  EXPECT_EQ(p.Get(kB1 + "/address/160/params").status, 200);
  int written = 0;
  for (auto& e : hidemu::Log(p.BoardDir(), "b1")) {
    EXPECT_NE(e.kind, 'x') << "a report the board refused";
    if (e.kind != 'w') continue;
    ++written;
    ASSERT_EQ(e.bytes.size(), 65u);
    EXPECT_EQ(e.bytes[0], 0) << "report number";
    // The length counts its own byte, so the used part ends at index len and the padding starts at
    // 1 + len. With len 26, the last 38 of the 65 bytes must be zero.
    const std::size_t len = e.bytes[1];
    EXPECT_EQ(std::vector<uint8_t>(e.bytes.begin() + 1 + len, e.bytes.end()), std::vector<uint8_t>(64 - len, 0));
  }
  // The sum is 18. Reading one parameter record takes 4 reports, both during the open and on
  // request, so a change to either exchange changes this number.
  EXPECT_EQ(written, 2 + 6 + 4 + 1 + 1 + 4) << "handshake, open, record; read, write, record";
}

TEST_F(BoardService, LateAnswersAreNeverTakenForLaterRequests) {
  hidemu::Board b = Plain();
  // Different values in the two registers make a mix-up visible: a read of register 5 that took
  // the late answer for register 1 would show [7,0] instead of [9,0].
  b.chips[kChip].SetReg(0, 0, 0, 1, 7);
  b.chips[kChip].SetReg(0, 0, 0, 5, 9);
  Attach("b1", b);
  ASSERT_EQ(Ids().size(), 1u);
  // From here on every answer comes while the next request waits for its own.
  ASSERT_TRUE(hidemu::Update(p.BoardDir(), "b1", [](hidemu::Board& b) { b.faults.push_back({"delay"}); }));
  EXPECT_EQ(p.Get(kB1 + "/address/160/params").body, R"({"Fwid":"????","Swid":"????","Freq":-1,"Features":255})");
  const std::string noAnswer = R"({"Status":"Read error 1","Data":null})";
  EXPECT_EQ(p.Get(kB1 + "/read/address/Sx4c_R1/length/2").body, noAnswer);
  // Same length as the read before it, so the size of the late answer cannot give it away.
  EXPECT_EQ(p.Get(kB1 + "/read/address/Sx4c_R5/length/2").body, noAnswer);
  EXPECT_EQ(p.Post(kB1 + "/address/Sx50_R1/write", R"({"Data":[1]})").body, R"({"Status":"Write error 1","Data":[1]})");

  // In time again: the answer left over from the write is dropped, the read's own taken.
  ASSERT_TRUE(hidemu::Update(p.BoardDir(), "b1", [](hidemu::Board& b) { b.faults.clear(); }));
  EXPECT_EQ(p.Get(kB1 + "/read/address/Sx4c_R5/length/2").body, R"({"Status":"OK","Data":[9,0]})");
  EXPECT_EQ(p.Get(kB1 + "/address/160/params").body, R"({"Fwid":"FWID1","Swid":"SWID1","Freq":48000,"Features":3})");
}

// One register read and written at random while every answer comes 0 to 250 ms late and about
// a third of the writes are not acknowledged. Whatever the timing, an "OK" is the board's own
// answer to that request: a read gives what the register holds, a write has been taken. The
// run goes on past its first requests until a few of each kind have succeeded, up to a bound.
TEST_F(BoardService, LateAnswersNeverMakeAWrongOK) {
  constexpr uint8_t kRmwChip = 0x32, kReg = 0x10;
  constexpr int kLeast = 100, kMost = 600, kSuccesses = 3;
  hidemu::Board b = Plain();
  b.AddChip(kRmwChip);
  Attach("b1", b);
  ASSERT_EQ(Ids().size(), 1u);
  auto faults = [&](bool nak) {
    ASSERT_TRUE(hidemu::Update(p.BoardDir(), "b1", [&](hidemu::Board& b) {
      b.faults.clear();
      hidemu::Fault lag{"lag"};
      lag.seed = 19;  // the board's generator; the timing still varies from run to run
      b.faults.push_back(lag);
      if (nak) b.faults.push_back({"nak", kRmwChip, 0, 1});
    }));
  };
  auto reg = [&] {
    const hidemu::Chip& c = Now("b1").chips.at(kRmwChip);
    return std::vector<int64_t>{c.Reg(0, 0, 0, kReg), c.Reg(0, 0, 0, kReg + 1)};
  };
  std::mt19937 rng(19);
  auto byte = [&] { return static_cast<int64_t>(rng() % 256); };
  const std::string addrPath = "/address/Sx32_Rx10";
  int okReads = 0, okWrites = 0, i = 0;
  std::vector<std::string> wrong;
  for (; i < kMost && (i < kLeast || okReads < kSuccesses || okWrites < kSuccesses); ++i) {
    std::vector<int64_t> before = reg();
    if (rng() % 2) {
      faults(false);
      json::value v = json::parse(p.Get(kB1 + "/read" + addrPath + "/length/2").body);
      if (v.at("Status") != "OK") continue;
      ++okReads;
      std::vector<int64_t> data = json::value_to<std::vector<int64_t>>(v.at("Data"));
      if (data != reg()) wrong.push_back(fmt::format("read {}: {} where the register holds {}", i, data, reg()));
      continue;
    }
    std::vector<int64_t> data = {byte(), byte()};
    if (data[0] == before[0]) data[0] ^= 0x80;  // a write not taken shows
    faults(rng() % 10 < 3);
    const std::string body = json::serialize(json::object{{"Data", json::value_from(data)}});
    json::value v = json::parse(p.Post(kB1 + addrPath + "/write", body).body);
    if (v.at("Status") != "OK") continue;
    ++okWrites;
    if (reg() != data) wrong.push_back(fmt::format("write {}: {} answered OK, the register holds {}", i, data, reg()));
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_GT(okReads, 0) << "some reads still succeed";
  EXPECT_GT(okWrites, 0) << "some writes still succeed";
  std::cout << okReads << " reads and " << okWrites << " writes of " << i << " requests answered OK\n";
}

// A board that stops answering: every request ends as it always did, whatever the board layer
// now sends before it.
TEST_F(BoardService, BoardThatStopsAnsweringFailsAsBefore) {
  Attach("b1");
  ASSERT_EQ(Ids().size(), 1u);
  ASSERT_TRUE(hidemu::Update(p.BoardDir(), "b1", [](hidemu::Board& b) { b.faults.push_back({"silent"}); }));
  const std::string rec = R"({"Fwid":"F","Swid":"S","Freq":1,"Features":2})";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(p.Get(kB1 + "/read/address/Sx4c_R1/length/2").body, R"({"Status":"Read error 1","Data":null})");
    EXPECT_EQ(p.Post(kB1 + "/address/Sx4c_P1_R3/write", R"({"Data":[1]})").body,
              R"({"Status":"Write error 1","Data":[1]})");
    EXPECT_EQ(p.Post(kB1 + "/address/Sx4c_V2_R3/write", R"({"Data":[1]})").body,
              R"({"Status":"Write error -1","Data":[1]})");
    EXPECT_EQ(p.Get(kB1 + "/address/160/params").body, R"({"Fwid":"????","Swid":"????","Freq":-1,"Features":255})");
    e2e::Answer w = p.Post(kB1 + "/address/160/params", rec);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, rec);
    EXPECT_EQ(Ids(), std::vector<std::string>{"QVR88B_EVM_#1"});
  }
  EXPECT_EQ(hidemu::GetIdentity(Now("b1").mems.at(kPrimary)).fwid, "FWID1");
}

// Two failures are kept apart. Error 1 means no answer came in time, and the handle stays in use.
// Error -1 means the handle is dead, and the next list, not the failing request, opens the board
// again under the same id.
TEST_F(BoardService, BoardFoundGoneByARequestIsOpenedAfreshUnderItsId) {
  Attach("b1");
  ASSERT_EQ(Ids().size(), 1u);
  const std::string read = kB1 + "/read/address/Sx4c_R1/length/1";
  EXPECT_EQ(p.Get(read).body, R"({"Status":"OK","Data":[0]})");

  // No answer in time is no reason to open it again.
  ASSERT_TRUE(hidemu::Update(p.BoardDir(), "b1", [](hidemu::Board& b) { b.faults.push_back({"silent", -1, 0, 1}); }));
  EXPECT_EQ(p.Get(read).body, R"({"Status":"Read error 1","Data":null})");
  EXPECT_EQ(Ids(), std::vector<std::string>{"QVR88B_EVM_#1"});
  EXPECT_EQ(Opens("b1"), 1);
  EXPECT_FALSE(Has(Log(), "disconnected"));

  // The firmware name and the value of register 1 differ from case to case, so the checks can tell
  // which board was really opened.
  auto with = [](const hidemu::Identity& id, uint8_t value, const std::string& path = "") {
    hidemu::Board b = Plain(id);
    b.chips[kChip].SetReg(0, 0, 0, 1, value);
    b.path = path;
    return b;
  };
  struct Case {
    const char* name;
    std::function<void()> replug;
    std::string board;  // the file now at the path
    std::string fwid;
    int value;
  } cases[] = {
      {"plugged back", [&] { Attach("b1", with({"FWID-BACK", "S", 48000, 3}, 5)); }, "b1", "FWID-BACK", 5},
      {"swapped for another board",
       [&] {
         Detach("b1");
         // The file is called b9 but shows itself at b1's path, so the program meets another board
         // where the old one was. Its opens are therefore counted under b9.
         Attach("b9", with({"FWID-OTHER", "S", 44100, 0}, 6, "/dev/hidemu/b1"));
       },
       "b9", "FWID-OTHER", 6},
  };
  int round = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.replug();
    // Empties the log after the replug, so the open counts below start at zero in both rounds.
    hidemu::ClearLog(p.BoardDir(), c.board);
    // Requests to the old handle fail, each on its own; nothing opens the board behind them.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(p.Get(read).body, R"({"Status":"Read error -1","Data":null})");
    EXPECT_EQ(p.Post(kB1 + "/address/Sx4c_R1/write", R"({"Data":[1]})").body, R"({"Status":"Write error -1","Data":[1]})");
    EXPECT_EQ(Opens(c.board), 0);

    auto boards = List();
    ASSERT_EQ(boards.size(), 1u);
    ASSERT_TRUE(boards.contains("QVR88B_EVM_#1"));
    EXPECT_EQ(boards.at("QVR88B_EVM_#1").at("Name").as_string(), c.fwid);
    EXPECT_EQ(Opens(c.board), 1);
    const std::string log = Log();
    std::size_t logged = 0;
    for (auto at = log.find("EVM QVR88B_EVM_#1 disconnected!"); at != std::string::npos;
         at = log.find("EVM QVR88B_EVM_#1 disconnected!", at + 1))
      ++logged;
    // The program's log is never emptied, so the total grows by one a round: 1 after the first
    // replug, 2 after the second. More would mean that failed requests had reported the loss too.
    EXPECT_EQ(logged, static_cast<std::size_t>(++round));
    EXPECT_EQ(p.Get(read).body, R"({"Status":"OK","Data":[)" + std::to_string(c.value) + "]}");
  }
}

// Writes to the device fail for a while after a parameter write; the path never leaves the
// enumeration. The board stays listed under its id with the record it was opened with.
TEST_F(BoardService, BoardWhoseWritesFailForAWhileKeepsItsPlaceAndRecord) {
  Attach("b1");
  auto boards = List();
  ASSERT_EQ(boards.size(), 1u);
  const std::map<std::string, json::object> opened = boards;
  const std::string written = R"({"Fwid":"FWID-NEW","Swid":"SWID-NEW","Freq":44100,"Features":1})";
  ASSERT_EQ(p.Post(kB1 + "/address/160/params", written).status, 200);
  const std::string read = kB1 + "/read/address/Sx4c_R1/length/1";

  ASSERT_TRUE(hidemu::Update(p.BoardDir(), "b1", [](hidemu::Board& b) { b.faults.push_back({"write"}); }));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.Get(read).body, R"({"Status":"Read error -1","Data":null})");
    EXPECT_EQ(p.Post(kB1 + "/address/160/params", written).status, 400);
    EXPECT_EQ(List(), opened);
  }
  ASSERT_TRUE(hidemu::Update(p.BoardDir(), "b1", [](hidemu::Board& b) { b.faults.clear(); }));
  EXPECT_EQ(List(), opened);
  EXPECT_EQ(Opens("b1"), 1 + 3 + 1) << "at first, then by each list after the device failed, until one worked";
  EXPECT_EQ(p.Get(read).body, R"({"Status":"OK","Data":[0]})");
  EXPECT_EQ(p.Get(kB1 + "/address/160/params").body, written);

  // The same on the board's own clock, the front end's polls coming as they come: every list
  // until the board works again shows it as it was opened.
  ASSERT_TRUE(hidemu::Update(p.BoardDir(), "b1", [](hidemu::Board& b) {
    hidemu::Fault f{"write"};
    f.lasting = 300;
    b.faults.push_back(f);
  }));
  bool works = false;
  for (int i = 0; i < 200 && !works; ++i) {
    works = p.Get(read).body == R"({"Status":"OK","Data":[0]})";
    EXPECT_EQ(List(), opened);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(works);
  EXPECT_FALSE(Has(Log(), "disconnected"));
}

// A failed open must cost only that board. The other one, attached beside it, is still listed and
// the program goes on answering.
TEST_F(BoardService, BoardThatVanishesDuringItsOpenDoesNotEndTheProcess) {
  hidemu::Board b = Plain();
  b.faults.push_back({"vanish"});
  Attach("gone", b);
  Attach("b2");
  std::map<std::string, json::object> boards = List();
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards.begin()->second.at("Path"), "/dev/hidemu/b2");
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Get(kApi + "/evms").status, 200);
}

TEST_F(BoardService, ParallelRequestsNeverInterleaveExchanges) {
  Attach("b1");
  Attach("b2");
  ASSERT_EQ(Ids().size(), 2u);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference, which holds because the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // Board and request kind both come from t + i, so they are tied: writes go to board 1,
        // reads of registers and records to board 2, and lists touch both.
        const std::string board = kApi + "/evms/QVR88B_EVM_%23" + std::to_string(1 + (t + i) % 2);
        e2e::Answer a;
        switch ((t + i) % 4) {
          case 0: a = p.Get(kApi + "/evms"); break;
          case 1: a = p.Get(board + "/read/address/Sx4c_B1_P2_R3/length/40"); break;
          case 2: a = p.Post(board + "/address/Sx4c_P2_R3/write", R"({"Data":[1,2,3,4,5,6,7,8]})"); break;
          default: a = p.Get(board + "/address/160/params"); break;
        }
        // The status code is not enough, since a failed exchange can be reported in the Status
        // text of the body.
        if (a.status != 200 || Has(a.body, "error")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(hidemu::Violations(p.BoardDir()), std::vector<std::string>{});
}

// Lists that come while another list refreshes share a refresh; each must still see every
// board attached before it was asked and none detached before, however busy the pollers.
TEST_F(BoardService, ListsAmongPollersAreNeverOlderThanTheirRequest) {
  Attach("b1");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 8; ++t)
    pollers.emplace_back([&] {
      while (!stop) {
        e2e::Answer a = p.Get(kApi + "/evms");
        // Pollers check b1 alone, because b2 comes and goes under them.
        if (a.status != 200 || !Has(a.body, "QVR88B_EVM_#1")) ++bad;
      }
    });
  // There is no wait between a change and its list. A list that settled for a refresh begun before
  // the change would show the old set and fail here.
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    Attach("b2");
    EXPECT_EQ(Ids(), (std::vector<std::string>{"QVR88B_EVM_#1", "QVR88B_EVM_#2"}));
    Detach("b2");
    EXPECT_EQ(Ids(), std::vector<std::string>{"QVR88B_EVM_#1"});
  }
  // Must come before the joins, or the pollers would never leave their loop.
  stop = true;
  for (auto& th : pollers) th.join();
  EXPECT_EQ(bad, 0);
  // However many refreshes ran, a board that stayed attached was opened once.
  EXPECT_EQ(Opens("b1"), 1);
}

}  // namespace
