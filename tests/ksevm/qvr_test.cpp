// USB boards over the emulated boards: naming, opening and pruning, and each board operation
// down to the bytes the emulated board holds.
#include "ksevm/qvr.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "hidemu/hidemu.h"
#include "ksevm/evmlib/evmlib.h"
#include "platform/log/log.h"

namespace {

using ksevm::EvmOps;
using regop::RegAddr;

// Plain() puts its chip at this bus address, and the register tests set Saddr to the same value so
// that their requests reach it.
constexpr uint8_t kChip = 0x4c;

TEST(AddrModeByte, EveryModelAndTheMapFlag) {
  struct Case {
    regop::RegModel model;
    bool vrm;
    uint8_t mode;
  };
  // The low bits are 2 minus the model for models 0 to 2, and 0 for a model outside that range.
  // The map flag adds 0x80: model 1 with the flag gives 0x01 + 0x80 = 0x81, and model -1 with it
  // gives just 0x80.
  const std::vector<Case> cases = {
      {0, false, 0x02}, {1, false, 0x01}, {2, false, 0x00}, {0, true, 0x82},
      {1, true, 0x81},  {2, true, 0x80},  {7, false, 0x00}, {-1, true, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " vrm " << c.vrm);
    RegAddr a;
    a.Model = c.model;
    a.VRM = c.vrm;
    EXPECT_EQ(ksevm::addrModeByte(a), c.mode);
  }
}

TEST(RegWord, BookPageAndRegisterWithAZeroByteBetween) {
  RegAddr a = regop::NewRegAddr({0x12, 0x34, 0x56});
  a.Saddr = 0x30;
  a.VirtualRegMap = 0x77;  // neither the bus address nor the map enters the word
  // The book goes to the top byte, the page to the next and the register to the lowest: 0x12,
  // 0x34, 0x56 give 0x12340056. The all-ones address shows that no part spills into the zero byte.
  EXPECT_EQ(ksevm::regWord(a), 0x12340056u);
  EXPECT_EQ(ksevm::regWord(regop::NewRegAddr({0xff, 0xff, 0xff})), 0xffff00ffu);
}

// Gives each test a temporary folder of emulated boards, empty board tables and a record of the
// log lines. The environment variable, the log observer and the pause setting belong to the whole
// process, so TearDown has to put them back, and two of these tests cannot run at once in one
// process.
class QvrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so dir must be a writable string and holds the real
    // folder name afterwards.
    dir = (std::filesystem::temp_directory_path() / "qvr_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    setenv("KSC_HIDEMU_DIR", dir.c_str(), 1);
    evmSetSyncPauseForTest(1);
    // The observer captures this fixture, so it must be removed before the fixture dies; a later
    // log line would otherwise write to a destroyed vector.
    plat::log::SetObserverForTest([this](std::string_view l) { logged.emplace_back(l); });
  }
  void TearDown() override {
    usb.initQvrTables();  // closes what is still open, before the board folder goes
    plat::log::SetObserverForTest({});
    evmSetSyncPauseForTest(-1);
    // Checked after the boards are closed, so that what closing does counts too, and before
    // remove_all deletes the folder it is read from.
    EXPECT_EQ(hidemu::Violations(dir), std::vector<std::string>{});
    unsetenv("KSC_HIDEMU_DIR");
    std::filesystem::remove_all(dir);
  }

  // A board with an identity in its primary memory, a secondary memory without one, and one chip.
  // The identity's values are the firmware id, the software id, the frequency and the feature
  // byte, in that order.
  static hidemu::Board Plain(const hidemu::Identity& id = {"FW1", "SW1", 48000, 3}) {
    hidemu::Board b;
    hidemu::PutIdentity(b.AddMemory(EVM_PRIMARY_PARAMS), id);
    b.AddMemory(EVM_SECONDARY_PARAMS);
    b.AddChip(kChip);
    return b;
  }
  // A failed ASSERT_TRUE here returns from this helper and not from the test that called it, so
  // the test runs on.
  void Attach(const std::string& name, hidemu::Board b = Plain()) { ASSERT_TRUE(hidemu::Attach(dir, name, b)); }

  // Listing is an action and not a mere query: it opens newly found boards and drops those that
  // have gone. Tests call it to make the tables catch up with the folder.
  std::vector<std::string> ListIds() {
    std::vector<std::string> ids;
    for (EvmOps* b : usb.listQvrEvms()) ids.push_back(b->EvmObj().Id);
    return ids;
  }
  // The only board listed.
  EvmOps& Only() {
    auto boards = usb.listQvrEvms();
    EXPECT_EQ(boards.size(), 1u);
    // ASSERT_EQ cannot be used in a function that returns a value, so a wrong count ends the test
    // by an exception, before boards[0] could be read from an empty list.
    if (boards.size() != 1) throw std::runtime_error("expected one board");
    return *boards[0];
  }
  // Counts the entries of one kind in a board's log; the tests use 'o' for opens and 'c' for
  // closes.
  int Count(const std::string& name, char kind) {
    int n = 0;
    for (auto& e : hidemu::Log(dir, name)) n += e.kind == kind;
    return n;
  }
  bool Logged(const std::string& text) {
    for (auto& l : logged)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The fault is appended to those already set and stays in the board's list until a test clears
  // it.
  void AddFault(const std::string& name, hidemu::Fault f) {
    ASSERT_TRUE(hidemu::Update(dir, name, [&](hidemu::Board& b) { b.faults.push_back(f); }));
  }

  std::string dir;
  std::vector<std::string> logged;
  ksevm::QvrBoards usb;  // fresh tables for each test
};

TEST_F(QvrTest, NamesFollowFirstSightAndStayWithTheirPath) {
  EXPECT_EQ(ListIds(), std::vector<std::string>{});
  Attach("b1");
  EXPECT_EQ(ListIds(), std::vector<std::string>{"QVR88B_EVM_#1"});
  EXPECT_TRUE(Logged("EVM path /dev/hidemu/b1 ==> QVR88B_EVM_#1"));
  Attach("b2");
  EXPECT_EQ(ListIds(), (std::vector<std::string>{"QVR88B_EVM_#1", "QVR88B_EVM_#2"}));
  EXPECT_EQ(Count("b1", 'o'), 1);  // a later list sends nothing to an open board

  ASSERT_TRUE(hidemu::Detach(dir, "b1"));
  EXPECT_EQ(ListIds(), std::vector<std::string>{"QVR88B_EVM_#2"});
  EXPECT_TRUE(Logged("EVM QVR88B_EVM_#1 disconnected!"));
  EXPECT_EQ(Count("b1", 'c'), 1);

  // The freed #1 is not handed out again: a path not seen before takes the next number, here 3,
  // even when the board on it is the same.
  Attach("b3");  // the first board again, on a third path
  EXPECT_EQ(ListIds(), (std::vector<std::string>{"QVR88B_EVM_#2", "QVR88B_EVM_#3"}));

  // Back on its first path: its old name, opened and read anew.
  Attach("b1", Plain({"FW-NEW", "SW1", 44100, 0}));
  auto boards = usb.listQvrEvms();
  ASSERT_EQ(boards.size(), 3u);
  EXPECT_EQ(boards[0]->EvmObj().Id, "QVR88B_EVM_#1");
  EXPECT_EQ(boards[0]->EvmObj().Name, "FW-NEW");
  // One open at first sight and one now; the log of b1 outlives its detaching, so both are
  // counted.
  EXPECT_EQ(Count("b1", 'o'), 2);

  // Everything gone: every open board closed.
  for (auto n : {"b1", "b2", "b3"}) ASSERT_TRUE(hidemu::Detach(dir, n));
  EXPECT_EQ(ListIds(), std::vector<std::string>{});
  EXPECT_EQ(Count("b2", 'c'), 1);
}

TEST_F(QvrTest, ReattachedBetweenTwoListsIsNotNoticed) {
  Attach("b1");
  EvmOps* first = &Only();
  // Attaching over the same name replaces the board, but its path is there at both lists and no
  // request failed in between, so the list keeps the same object and handle. The next test adds
  // the failed request that leads to a new open.
  Attach("b1");
  EXPECT_EQ(&Only(), first);
  EXPECT_EQ(Count("b1", 'o'), 1);
}

TEST_F(QvrTest, BoardFoundGoneByARequestIsOpenedAfreshUnderItsId) {
  Attach("b1");
  RegAddr a = regop::NewRegAddr({3});
  a.Saddr = kChip;
  struct Case {
    const char* name;
    std::function<void()> replug;
    std::string board;  // the file now at the path
    std::string fwid;
  } cases[] = {
      {"plugged back", [&] { Attach("b1", Plain({"FW-BACK", "SW1", 48000, 3})); }, "b1", "FW-BACK"},
      {"swapped for another board",
       [&] {
         // The new board claims b1's path under another file name. Detaching b1 first keeps two
         // boards from sharing that path, and since ids follow the path, the other board still
         // comes up as #1.
         hidemu::Board other = Plain({"FW-OTHER", "SW9", 44100, 0});
         other.path = "/dev/hidemu/b1";
         ASSERT_TRUE(hidemu::Detach(dir, "b1"));
         Attach("b9", other);
       },
       "b9", "FW-OTHER"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvmOps* before = &Only();
    c.replug();
    // Cleared after the replug, so that the opens and closes counted below come from the requests
    // and the list that follow.
    hidemu::ClearLog(dir, "b1");  // the old handle was opened on b1 in every case
    hidemu::ClearLog(dir, c.board);
    logged.clear();
    uint8_t in[1] = {};
    for (int i = 0; i < 2; ++i) {  // failing requests keep failing: no new open inside them
      regop::RegXfer r = before->Read(a, in);
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->text, "Read error -1");
    }
    EXPECT_EQ(Count(c.board, 'o'), 0);
    // This list is what closes the old handle and opens the new one, so before must not be used
    // from here on.
    EvmOps& after = Only();
    EXPECT_TRUE(Logged("EVM QVR88B_EVM_#1 disconnected!"));
    EXPECT_EQ(after.EvmObj().Id, "QVR88B_EVM_#1");
    EXPECT_EQ(after.EvmObj().Name, c.fwid);
    EXPECT_EQ(Count(c.board, 'o'), 1);
    EXPECT_EQ(Count("b1", 'c'), 1) << "the old handle is closed";
    EXPECT_FALSE(after.Read(a, in).Err);
  }
  // Two replugs and a different board later there is still one id, because the path never changed.
  EXPECT_EQ(ListIds(), std::vector<std::string>{"QVR88B_EVM_#1"});
}

// Writes to the device fail for a while; its path never leaves the enumeration.
TEST_F(QvrTest, BoardWhoseDeviceFailsForAWhileStaysListedWithItsRecord) {
  Attach("b1");
  EvmOps* board = &Only();
  // std::tie builds a tuple of references, so the comparison looks at the fields themselves and
  // both records must still exist when it runs.
  auto record = [](const ksevm::Evm& e) { return std::tie(e.Id, e.Name, e.Path, e.Pfwid, e.Pswid, e.Sfreq, e.Sfwid); };
  // A copy, not a reference: comparing the live record with itself would hide any change to it.
  const ksevm::Evm opened = board->EvmObj();
  RegAddr a = regop::NewRegAddr({3});
  a.Saddr = kChip;
  uint8_t in[1] = {};
  // The cases run in turn on one board, and what they write stays. Since the memories then differ
  // from the opened record, a record read anew would show up in the comparison.
  struct Case {
    const char* name;
    std::function<void()> before;  // what happens to the memories before the device fails
  } cases[] = {
      {"nothing written", [] {}},
      {"a parameter write",
       [&] { ASSERT_TRUE(board->WriteParams(EVM_PRIMARY_PARAMS, {"FW-NEW", "SW-NEW", 44100, 9})); }},
      {"a parameter write to the second memory",
       [&] { ASSERT_TRUE(board->WriteParams(EVM_SECONDARY_PARAMS, {"FW2", "SW2", 8000, 0})); }},
      {"a parameter write that failed half way",
       [&] {
         // If 40 exchanges are done, next is 41, which carries the id and passes; the fault is set
         // for 42, the one with the tag. The memory is left with the new id FW-HALF beside an
         // older tag.
         const uint64_t next = hidemu::Load(dir, "b1")->exchanges + 1;
         AddFault("b1", {"nak", EVM_PRIMARY_PARAMS, next + 1, 1});  // the id goes, the tag does not
         ASSERT_FALSE(board->WriteParams(EVM_PRIMARY_PARAMS, {"FW-HALF", "SW-HALF", 96000, 1}));
         EXPECT_EQ(hidemu::GetIdentity(hidemu::Load(dir, "b1")->mems.at(EVM_PRIMARY_PARAMS)).fwid, "FW-HALF");
       }},
      {"plugged back as it was", [&] { ASSERT_TRUE(hidemu::Attach(dir, "b1", *hidemu::Load(dir, "b1"))); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    c.before();
    // Set after c.before(), whose parameter writes need a device that works.
    AddFault("b1", {"write"});
    // Several rounds, because a board that survives the first list after a failure could still be
    // dropped by a later one.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(board->Read(a, in).Err->text, "Read error -1");
      auto boards = usb.listQvrEvms();
      ASSERT_EQ(boards.size(), 1u) << "listed while its device fails";
      EXPECT_EQ(boards[0], board);
      EXPECT_EQ(record(boards[0]->EvmObj()), record(opened)) << "with the record it was opened with";
    }
    ASSERT_TRUE(hidemu::Update(dir, "b1", [](hidemu::Board& b) { b.faults.clear(); }));
    // The same object has to come back, so a pointer taken before the failure is still good after
    // it.
    ASSERT_EQ(&Only(), board);
    EXPECT_EQ(record(board->EvmObj()), record(opened));
    EXPECT_FALSE(board->Read(a, in).Err) << "works again";
    EXPECT_FALSE(Logged("disconnected"));
  }
}

TEST_F(QvrTest, RequestsThatTimeOutLeaveTheBoardOpen) {
  Attach("b1");
  EvmOps* before = &Only();
  // One exchange without an answer gives error 1, while a device that fails gives -1. After error
  // 1 the next list neither closes nor reopens the board.
  AddFault("b1", {"silent", -1, 0, 1});
  RegAddr a = regop::NewRegAddr({3});
  a.Saddr = kChip;
  uint8_t in[1] = {};
  EXPECT_EQ(before->Read(a, in).Err->text, "Read error 1");
  EXPECT_EQ(&Only(), before);
  EXPECT_EQ(Count("b1", 'o'), 1);
  EXPECT_FALSE(Logged("disconnected"));
}

TEST_F(QvrTest, RecordFromThePrimaryMemory) {
  struct Case {
    std::string what;
    hidemu::Board board;
    std::string fwid, swid;
    int64_t sfreq;
  };
  hidemu::Board noMemory;
  noMemory.AddChip(kChip);
  hidemu::Board blank;
  blank.AddMemory(EVM_PRIMARY_PARAMS);
  const std::vector<Case> cases = {
      {"identity", Plain({"FWID-A", "SWID-B", 96000, 1}), "FWID-A", "SWID-B", 96000},
      {"no memory answers", noMemory, "????", "????", -1},
      {"blank memory", blank, "", "", 16777215},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Attach("b", c.board);
    const ksevm::Evm& e = Only().EvmObj();
    EXPECT_EQ(e.Id, "QVR88B_EVM_#1");
    EXPECT_EQ(e.Interface, "qvr88b");
    EXPECT_EQ(e.Path, "/dev/hidemu/b");
    EXPECT_EQ(e.Name, c.fwid);
    EXPECT_EQ(e.Pfwid, c.fwid);
    // Sfwid also takes the primary memory's id: Plain() puts no identity in the secondary memory,
    // yet the field is filled. Sswid and Ssfreq keep their defaults.
    EXPECT_EQ(e.Sfwid, c.fwid);
    EXPECT_EQ(e.Pswid, c.swid);
    EXPECT_EQ(e.Sfreq, c.sfreq);
    EXPECT_EQ(e.Sswid, "");
    EXPECT_EQ(e.Ssfreq, 0);
    EXPECT_FALSE(e.IsLocked);
    EXPECT_EQ(e.LockId, "");
    // Each turn reuses the name b, and a board replaced between two lists goes unnoticed.
    // Detaching and listing once makes the next turn open the board and read its memory anew,
    // still as #1 because the path is the same.
    ASSERT_TRUE(hidemu::Detach(dir, "b"));
    EXPECT_EQ(ListIds(), std::vector<std::string>{});
  }
}

TEST_F(QvrTest, BoardThatDoesNotOpenIsLeftOutAndTriedAgain) {
  hidemu::Board mute = Plain();
  // A fault with no further limits also silences the exchanges made while opening, so the open
  // fails. The name is given before that, and the later list that succeeds uses it.
  mute.faults.push_back({"silent"});
  Attach("b", mute);
  EXPECT_EQ(ListIds(), std::vector<std::string>{});
  EXPECT_TRUE(Logged("EVM path /dev/hidemu/b ==> QVR88B_EVM_#1"));  // named all the same
  ASSERT_TRUE(hidemu::Update(dir, "b", [](hidemu::Board& b) { b.faults.clear(); }));
  EXPECT_EQ(ListIds(), std::vector<std::string>{"QVR88B_EVM_#1"});
}

TEST_F(QvrTest, RegistersReachTheChipThroughTheSelections) {
  Attach("b");
  EvmOps& board = Only();
  // Book 5, page 1, register 16. The two bytes of one write land in consecutive registers, 0xaa in
  // 16 and 0xbb in 17.
  RegAddr a = regop::NewRegAddr({5, 1, 16});
  a.Saddr = kChip;
  const uint8_t out[] = {0xaa, 0xbb};
  regop::RegXfer w = board.Write(a, out);
  EXPECT_EQ(w.Count, 2);
  EXPECT_FALSE(w.Err);
  // Load reads the board's state from the folder, so this chip is a snapshot; a later write would
  // need another Load to be seen.
  hidemu::Chip chip = hidemu::Load(dir, "b")->chips.at(kChip);
  EXPECT_EQ(chip.Reg(0, 5, 1, 16), 0xaa);
  EXPECT_EQ(chip.Reg(0, 5, 1, 17), 0xbb);
  EXPECT_TRUE(Logged("qvrEVMWrite(B5_P1_R16@0x4c,2)"));

  uint8_t in[2] = {};
  regop::RegXfer r = board.Read(a, in);
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(in[0], 0xaa);
  EXPECT_EQ(in[1], 0xbb);
  EXPECT_TRUE(Logged("qvrEVMRead(B5_P1_R16@0x4c,2)"));

  // A zero-length read is still one exchange.
  hidemu::ClearLog(dir, "b");
  regop::RegXfer none = board.Read(a, std::span<uint8_t>());
  EXPECT_EQ(none.Count, 0);
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(hidemu::Requests(dir, "b").size(), 1u);
}

TEST_F(QvrTest, TransferErrorsMoveNothingIntoTheCallersBuffer) {
  Attach("b");
  EvmOps& board = Only();
  RegAddr a = regop::NewRegAddr({3});
  a.Saddr = kChip;
  AddFault("b", {"nak"});
  // The sevens are markers: after a failed read the buffer must still hold them, with Count at 0,
  // so a caller never takes stale bytes for data.
  uint8_t in[2] = {7, 7};
  regop::RegXfer r = board.Read(a, in);
  EXPECT_EQ(r.Count, 0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->text, "Read error 1");
  EXPECT_EQ(in[0], 7);
  const uint8_t out[] = {1};
  regop::RegXfer w = board.Write(a, out);
  EXPECT_EQ(w.Count, 0);
  ASSERT_TRUE(w.Err);
  EXPECT_EQ(w.Err->text, "Write error 1");
}

TEST_F(QvrTest, ParameterRecordRoundTripsThroughTheMemory) {
  Attach("b");
  EvmOps& board = Only();
  // 0x10000BB80 loses its top bit beyond 32 and is stored as 0xBB80, which is 48000. The 31
  // letters are the longest text accepted; the next test has 32 refused.
  ksevm::EvmParams p{std::string(31, 'F'), "tag", 0x10000BB80, 0x5a};  // Freq: only the low 32 bits go
  ASSERT_TRUE(board.WriteParams(EVM_SECONDARY_PARAMS, p));
  hidemu::Identity stored = hidemu::GetIdentity(hidemu::Load(dir, "b")->mems.at(EVM_SECONDARY_PARAMS));
  EXPECT_EQ(stored, (hidemu::Identity{std::string(31, 'F'), "tag", 48000, 0x5a}));

  auto back = board.ReadParams(EVM_SECONDARY_PARAMS);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Fwid, std::string(31, 'F'));
  EXPECT_EQ(back->Swid, "tag");
  EXPECT_EQ(back->Freq, 48000);
  EXPECT_EQ(back->Features, 0x5a);

  // Where no memory answers: the failure values, and no error.
  auto none = board.ReadParams(0xa8);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Fwid, "????");
  EXPECT_EQ(none->Swid, "????");
  EXPECT_EQ(none->Freq, -1);
  EXPECT_EQ(none->Features, 255);

  auto failed = board.WriteParams(0xa8, p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "WriteParams error -1");
}

TEST_F(QvrTest, TextsTheMemoryCannotHoldAreRefusedBeforeAnyExchange) {
  Attach("b");
  EvmOps& board = Only();
  struct Case {
    ksevm::EvmParams p;
    std::string err;
  };
  // The NUL case passes its length of 3, or the string would end at "a". The literal before the
  // final "e" is split because \x9fe would be read as a single hex escape.
  const std::vector<Case> cases = {
      {{std::string(32, 'F'), "", 0, 0}, "WriteParams: Fwid longer than 31 bytes"},
      {{"", std::string(40, 'S'), 0, 0}, "WriteParams: Swid longer than 31 bytes"},
      {{std::string("a\0b", 3), "", 0, 0}, "WriteParams: Fwid holds a NUL byte"},
      {{"FW", "Gr\xc3\xb6\xc3\x9f" "e", 0, 0}, "WriteParams: Swid holds a byte of 0x80 or above"},
      {{"\x80", "", 0, 0}, "WriteParams: Fwid holds a byte of 0x80 or above"},
      {{"FW", std::string(1, '\xff'), 0, 0}, "WriteParams: Swid holds a byte of 0x80 or above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Emptied for each case, so that the count of 0 below proves the text was refused before a
    // request went out and no half-written record can result.
    hidemu::ClearLog(dir, "b");
    auto st = board.WriteParams(EVM_PRIMARY_PARAMS, c.p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.err);
    EXPECT_EQ(hidemu::Requests(dir, "b").size(), 0u);
  }
  EXPECT_EQ(hidemu::GetIdentity(hidemu::Load(dir, "b")->mems.at(EVM_PRIMARY_PARAMS)), (hidemu::Identity{"FW1", "SW1", 48000, 3}));
  // The highest byte the memory gives back.
  EXPECT_TRUE(board.WriteParams(EVM_PRIMARY_PARAMS, {"FW\x7f", "~", 0, 0}));
  EXPECT_EQ(board.ReadParams(EVM_PRIMARY_PARAMS)->Fwid, "FW\x7f");
}

TEST_F(QvrTest, OperationsNothingCalls) {
  Attach("b");
  EvmOps& board = Only();
  std::istringstream image("firmware");
  // These calls report failure through the returned error value and do not throw, and the text
  // names the operation.
  EXPECT_EQ(board.FlashFirmware("fw.bin", image).error().text, "FlashFirmware: Not implemented");
  EXPECT_EQ(board.GetFWVersion().error().text, "GetFWVersion: Not implemented");
  EXPECT_EQ(board.SetSecondaryFWID("x").error().text, "SetSecondaryFWID: Not implemented");
  // Unlike the three calls above, this one returns success, yet Pfwid still shows the FW1 read at
  // opening and not F.
  EXPECT_TRUE(board.SetPrimaryParams("F", "S", 44100));
  EXPECT_TRUE(Logged("qvrSetPrimaryParams(F,S,44100)"));
  EXPECT_EQ(board.EvmObj().Pfwid, "FW1");  // the record is never changed
}

}  // namespace
