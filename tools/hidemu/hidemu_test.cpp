// The emulated boards through hidapi's own calls: board files, protocol answers, hot-plug and
// the overlap watch.
#include <hidapi.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hidemu/hidemu.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets its own board folder. TempFolder names it in KSC_HIDEMU_DIR, which the emulator
// looks up afresh, so boards attached under dir are the ones the hidapi calls of this same process
// see.
class HidemuTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on an empty folder
  // name.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  // Works only for a board whose path is left empty, since Attach then makes the path opened here.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value, so
  // callers test for null themselves.
  hid_device* OpenBoard(const std::string& name, hidemu::Board b) {
    EXPECT_TRUE(hidemu::Attach(dir, name, b));
    hid_device* d = hid_open_path(("/dev/hidemu/" + name).c_str());
    EXPECT_NE(d, nullptr);
    return d;
  }

  // The whole output report of a request: report number 0, the request, zeros.
  static Bytes Report(const Bytes& req) {
    Bytes report = {0};
    report.insert(report.end(), req.begin(), req.end());
    // 65 is the report number plus the default report length of 64. A board with another length
    // refuses this report, so such a test has to build its own.
    report.resize(65, 0);
    return report;
  }

  // One request (without report number) and its answer, cut to the request's length.
  static Bytes Exchange(hid_device* d, Bytes req) {
    Bytes report = Report(req);
    // A refused write and a read that gets nothing both come back as empty Bytes, so a test can
    // expect Bytes{} for a missing answer.
    if (hid_write(d, report.data(), report.size()) != static_cast<int>(report.size())) return {};
    Bytes in(64, 0);
    int n = hid_read_timeout(d, in.data(), in.size(), 100);
    if (n <= 0) return {};
    // The emulator answers by editing the request in place, so an answer is as long as its request
    // and what is cut off here is padding.
    in.resize(req.size());
    return in;
  }

  // Must stay above dir: members are initialised in order of declaration, and dir refers to a
  // string inside folder.
  hidemu::TempFolder folder;
  const std::string& dir = folder.Path();
};

TEST_F(HidemuTest, BoardFileRoundTrip) {
  hidemu::Board b;
  b.uid = "u1";
  // The blank checks that a path is read as the rest of its line, not as one word.
  b.path = "/dev/x y";
  b.link = 9;
  b.exchanges = 12;
  hidemu::PutIdentity(b.AddMemory(0xa0), {"FW", "SW", 48000, 3});
  // SetReg names map, book and page itself and leaves the chip's selection alone, which is why the
  // page is selected separately below.
  b.AddChip(0x4c).SetReg(2, 1, 5, 0x33, 0x44);
  b.chips[0x4c].page = 5;
  b.faults = {{"nak", 0x38, 4, 2}, {"vanish"}, {"stray", -1, 0, 1, {0x0c, 0xff}}};

  auto back = hidemu::Parse(hidemu::Format(b));
  ASSERT_TRUE(back);
  // Comparing the two texts covers whatever Format writes, including parts that the checks below
  // do not name.
  EXPECT_EQ(hidemu::Format(*back), hidemu::Format(b));
  EXPECT_EQ(back->path, "/dev/x y");
  EXPECT_EQ(hidemu::GetIdentity(back->mems[0xa0]), (hidemu::Identity{"FW", "SW", 48000, 3}));
  EXPECT_EQ(back->chips[0x4c].Reg(2, 1, 5, 0x33), 0x44);
  ASSERT_EQ(back->faults.size(), 3u);
  EXPECT_EQ(back->faults[2].data, (Bytes{0x0c, 0xff}));

  struct Case {
    const char* text;
  } bad[] = {{"link 300"}, {"data a0 0000 ff"}, {"mem zz"}, {"fault unknown"}, {"fault nak addr"}, {"fault stray data=0"}, {"colour red"}};
  for (auto& c : bad) {
    SCOPED_TRACE(c.text);
    std::string why;
    EXPECT_FALSE(hidemu::Parse(std::string("mem a4\n") + c.text + "\n", &why));
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;
  }
}

TEST_F(HidemuTest, EnumerationFollowsTheFolder) {
  hidemu::Board a, other;
  other.vendor = 0x1234;
  ASSERT_TRUE(hidemu::Attach(dir, "a", a));
  ASSERT_TRUE(hidemu::Attach(dir, "o", other));
  // An id of 0 matches any board, so paths(0) lists all that are not hidden. The paths are copied
  // into strings before the list is freed.
  auto paths = [](unsigned short vid) {
    std::vector<std::string> p;
    hid_device_info* devs = hid_enumerate(vid, 0);
    for (auto* d = devs; d; d = d->next) p.emplace_back(d->path);
    hid_free_enumeration(devs);
    return p;
  };
  // The order is certain because BoardNames sorts the names.
  EXPECT_EQ(paths(0), (std::vector<std::string>{"/dev/hidemu/a", "/dev/hidemu/o"}));
  EXPECT_EQ(paths(0x1234), std::vector<std::string>{"/dev/hidemu/o"});
  ASSERT_TRUE(hidemu::Detach(dir, "a"));
  EXPECT_EQ(paths(0), std::vector<std::string>{"/dev/hidemu/o"});
  EXPECT_EQ(hid_open_path("/dev/hidemu/a"), nullptr);

  // Listings are kept between enumerations: a board that changed is read again.
  ASSERT_TRUE(hidemu::Update(dir, "o", [](hidemu::Board& b) { b.path = "/dev/other"; }));
  EXPECT_EQ(paths(0), std::vector<std::string>{"/dev/other"});
  ASSERT_TRUE(hidemu::Update(dir, "o", [](hidemu::Board& b) { b.hidden = true; }));
  // A hidden board keeps its file and is only skipped by the enumeration; hid_open_path does not
  // look at the flag.
  EXPECT_EQ(paths(0), std::vector<std::string>{});
}

TEST_F(HidemuTest, ProtocolAnswers) {
  hidemu::Board b;
  b.AddMemory(0xa0);
  b.AddChip(0x4c);
  hid_device* d = OpenBoard("b", b);
  ASSERT_NE(d, nullptr);
  struct Case {
    const char* name;
    // Byte 0 is the request's length, byte 1 the link, byte 2 the channel and byte 3 the status in
    // the answer. Segments follow, each starting with its own length and kind: {4, 0, 0, 0x4c}
    // selects address 0x4c, and {5, 2, 0, 0x00, 1} writes 1 to register 0x00.
    Bytes req, answer;
  } cases[] = {
      {"get link", {8, 0xff, 0xff, 1, 4, 1, 0, 0}, {8, 0xff, 0xff, 0, 4, 1, 0, 0}},
      {"set link", {8, 0xff, 0xff, 1, 4, 0, 0, 6}, {8, 0xff, 0xff, 0, 4, 0, 0, 6}},
      {"old link refused", {12, 0, 5, 1, 4, 0, 0, 0x4c, 4, 3, 0, 0x10}, {12, 0, 5, 0xff, 4, 0, 0, 0x4c, 4, 3, 0, 0x10}},
      // Page 1 selected, so 0x7f is a plain register there; then read page, 0x7f and book 0.
      {"page select", {18, 6, 5, 1, 4, 0, 0, 0x4c, 5, 2, 0, 0x00, 1, 5, 2, 0, 0x7f, 9},
       {18, 6, 5, 0, 4, 0, 0, 0x4c, 5, 2, 0, 0x00, 1, 5, 2, 0, 0x7f, 9}},
      {"read back", {14, 6, 5, 1, 4, 0, 0, 0x4c, 6, 3, 0, 0x7f, 0, 0}, {14, 6, 5, 0, 4, 0, 0, 0x4c, 6, 3, 0, 0x7f, 9, 0}},
      {"memory write", {15, 6, 5, 1, 4, 0, 0, 0xa0, 7, 4, 0, 0, 0x1f, 0xff, 0}, {15, 6, 5, 0, 4, 0, 0, 0xa0, 7, 4, 0, 0, 0x1f, 0xff, 0}},
      {"memory wraps", {16, 6, 5, 1, 4, 0, 0, 0xa0, 8, 5, 0, 0, 0x1f, 0xff, 0, 0}, {16, 6, 5, 0, 4, 0, 0, 0xa0, 8, 5, 0, 0, 0x1f, 0xff, 0, 0xff}},
      {"nobody there", {12, 6, 5, 1, 4, 0, 0, 0x50, 4, 3, 0, 0}, {12, 6, 5, 1, 4, 0, 0, 0x50, 4, 3, 0, 0}},
      {"bad segment length", {9, 6, 5, 1, 4, 0, 0, 0x4c, 9}, {9, 6, 5, 2, 4, 0, 0, 0x4c, 9}},
  };
  // The order matters, as each case works on the state the earlier ones left. Link 6 is set before
  // link 0 is refused, and the wrapping read finds the 0 written at 0x1fff, then goes on at 0x2000
  // % 0x2000 = 0, where the blank memory gives 0xff.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(d, c.req), c.answer);
  }
  auto now = hidemu::Load(dir, "b");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->chips[0x4c].Reg(0, 0, 1, 0x7f), 9);
  // Register 0x7f selects the book only while page 0 is selected; the 9 was written on page 1, so
  // the book did not move.
  EXPECT_EQ(now->chips[0x4c].book, 0);
  // Requests answered with an error status count as exchanges too.
  EXPECT_EQ(now->exchanges, std::size(cases));
  hid_close(d);
}

TEST_F(HidemuTest, ReattachedBoardIsANewDevice) {
  hidemu::Board b;
  hid_device* d = OpenBoard("b", b);
  ASSERT_NE(d, nullptr);
  const Bytes report = Report({8, 0xff, 0xff, 1, 4, 1, 0, 0});
  // The answer is left unread on purpose: it already sits in the device's inbox when the board is
  // replugged.
  ASSERT_EQ(hid_write(d, report.data(), report.size()), 65);
  struct Case {
    const char* name;
    std::function<bool()> replug;
  } cases[] = {
      {"plugged back", [&] { return hidemu::Attach(dir, "b", b); }},
      {"swapped for another board at the same path",
       [&] {
         hidemu::Board other;
         other.path = "/dev/hidemu/b";
         // The file b.board is gone afterwards, so the old device fails because its board name is
         // missing; in the first case the name is still there but the uid differs.
         return hidemu::Detach(dir, "b") && hidemu::Attach(dir, "other", other);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.replug());
    EXPECT_EQ(hid_write(d, report.data(), report.size()), -1);
    unsigned char in[64];
    // The read checks the attachment before it looks at the inbox, so the queued answer is not
    // handed out.
    EXPECT_EQ(hid_read_timeout(d, in, sizeof in, 10), -1);
    hid_close(d);
    d = hid_open_path("/dev/hidemu/b");  // the board now at the path
    ASSERT_NE(d, nullptr);
    // This write again leaves an answer unread, so the next case starts from the same state as the
    // first.
    EXPECT_EQ(hid_write(d, report.data(), report.size()), 65);
  }
  hid_close(d);
}

TEST_F(HidemuTest, OnlyWholeReportsAreTaken) {
  hidemu::Board b;
  b.report = 32;
  hid_device* d = OpenBoard("b", b);
  ASSERT_NE(d, nullptr);
  const Bytes get = {8, 0xff, 0xff, 1, 4, 1, 0, 0};
  Bytes report = {0};
  report.insert(report.end(), get.begin(), get.end());
  EXPECT_EQ(hid_write(d, report.data(), report.size()), -1) << "short";
  report.resize(34, 0);
  EXPECT_EQ(hid_write(d, report.data(), report.size()), -1) << "long";
  report.resize(33);
  EXPECT_EQ(hid_write(d, report.data(), report.size()), 33);
  auto log = hidemu::Log(dir, "b");
  // Four events: the open comes first, then the two refused reports and the one taken.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].kind, 'x');
  EXPECT_EQ(log[1].bytes, (Bytes{0, 8, 0xff, 0xff, 1, 4, 1, 0, 0})) << "what was refused";
  EXPECT_EQ(log[2].kind, 'x');
  EXPECT_EQ(log[3].kind, 'w');
  EXPECT_EQ(log[3].bytes, report);
  hid_close(d);
}

TEST_F(HidemuTest, DelayedAndStrayReports) {
  hidemu::Board b;
  hid_device* d = OpenBoard("b", b);
  ASSERT_NE(d, nullptr);
  const Bytes get = {8, 0xff, 0xff, 1, 4, 1, 0, 0}, set = {8, 0xff, 0xff, 1, 4, 0, 0, 3};
  const Bytes gotten = {8, 0xff, 0xff, 0, 4, 1, 0, 0}, setAnswer = {8, 0xff, 0xff, 0, 4, 0, 0, 3};
  ASSERT_TRUE(hidemu::Update(dir, "b", [](hidemu::Board& b) {
    b.faults.push_back({"delay", -1, 0, 1});
    // The count goes up before the faults are looked at, so from=2 passes over the first write and
    // fires on the second.
    b.faults.push_back({"stray", -1, 2, 1, {1, 2, 3}});
  }));
  // The delayed answer misses its own wait and comes during the next one, before the stray
  // report and the next answer.
  EXPECT_EQ(Exchange(d, get), Bytes{});
  // This answer was worked out when the first request was written, so it still shows link 0
  // although the board has taken link 3 by now.
  EXPECT_EQ(Exchange(d, set), gotten);
  unsigned char in[64];
  ASSERT_EQ(hid_read_timeout(d, in, sizeof in, 100), 64);
  EXPECT_EQ(Bytes(in, in + 4), (Bytes{1, 2, 3, 0}));
  EXPECT_EQ(Bytes(in + 4, in + 64), Bytes(60, 0));
  ASSERT_EQ(hid_read_timeout(d, in, sizeof in, 100), 64);
  EXPECT_EQ(Bytes(in, in + set.size()), setAnswer);
  // A wait of 0 only polls; getting 0 shows that neither one-shot fault left a further report
  // behind.
  EXPECT_EQ(hid_read_timeout(d, in, sizeof in, 0), 0);
  hid_close(d);
}

TEST_F(HidemuTest, LaggingAnswersComeInOrderAndTwiceWhenAsked) {
  hidemu::Board b;
  hid_device* d = OpenBoard("b", b);
  ASSERT_NE(d, nullptr);
  auto set = [](uint8_t link) { return Bytes{8, 0xff, 0xff, 1, 4, 0, 0, link}; };
  auto taken = [](uint8_t link) { return Bytes{8, 0xff, 0xff, 0, 4, 0, 0, link}; };
  ASSERT_TRUE(hidemu::Update(dir, "b", [](hidemu::Board& b) {
    hidemu::Fault lag{"lag"};
    lag.max = 200;
    lag.seed = 7;
    b.faults.push_back(lag);
    b.faults.push_back({"twice"});
  }));
  // All three requests are written before the first read, so six reports queue up. Each gets a lag
  // of its own, and Send moves a due time back when it would come before that of the report ahead.
  for (uint8_t link = 1; link <= 3; ++link) {
    const Bytes report = Report(set(link));
    ASSERT_EQ(hid_write(d, report.data(), report.size()), 65);
  }
  // Each answer and its copy, in the order of the requests, however late each one is.
  for (uint8_t link : {1, 1, 2, 2, 3, 3}) {
    SCOPED_TRACE(int(link));
    unsigned char in[64];
    ASSERT_EQ(hid_read_timeout(d, in, sizeof in, 2000), 64);
    EXPECT_EQ(Bytes(in, in + 8), taken(link));
  }

  // A lag drawn far beyond any wait: the answer is not there yet.
  constexpr uint64_t kSeed = 3;
  constexpr int kMax = 600'000;
  // LagMs draws with the same generator and range, so this first draw is the lag the device will
  // get. The check keeps the two short reads below from passing by luck.
  std::mt19937_64 draws(kSeed);
  ASSERT_GT(std::uniform_int_distribution<int>(0, kMax)(draws), 60'000) << "pick a seed whose first lag is long";
  ASSERT_TRUE(hidemu::Update(dir, "b", [&](hidemu::Board& b) {
    b.faults.clear();
    hidemu::Fault lag{"lag"};
    lag.max = kMax;
    lag.seed = kSeed;
    b.faults.push_back(lag);
  }));
  hid_close(d);
  d = hid_open_path("/dev/hidemu/b");  // a fresh device starts the generator afresh
  ASSERT_NE(d, nullptr);
  const Bytes report = Report(set(4));
  ASSERT_EQ(hid_write(d, report.data(), report.size()), 65);
  unsigned char in[64];
  EXPECT_EQ(hid_read_timeout(d, in, sizeof in, 0), 0);
  // Unlike the poll above, a read that waits and gets nothing logs 't' and ends the exchange.
  EXPECT_EQ(hid_read_timeout(d, in, sizeof in, 20), 0);
  EXPECT_EQ(hidemu::Log(dir, "b").back().kind, 't');
  hid_close(d);
}

TEST_F(HidemuTest, LastingFaultEndsWhenItsTimeIsUp) {
  hidemu::Board b;
  hidemu::Fault f{"write"};
  f.lasting = 60'000;
  b.faults.push_back(f);
  hid_device* d = OpenBoard("b", b);
  ASSERT_NE(d, nullptr);
  const Bytes report = Report({8, 0xff, 0xff, 1, 4, 1, 0, 0});
  // The first failure starts the fault's time and the second shows that firing does not use it up,
  // as its count is unlimited. A minute is far longer than the test needs.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(hid_write(d, report.data(), report.size()), -1);
  auto now = hidemu::Load(dir, "b");
  ASSERT_TRUE(now);
  ASSERT_EQ(now->faults.size(), 1u);
  EXPECT_GT(now->faults[0].until, 0) << "its time runs from the first firing";
  auto back = hidemu::Parse(hidemu::Format(*now));
  ASSERT_TRUE(back);
  // The end time has to survive the file, because the board is read again on each call; without it
  // every write would start the minute anew.
  EXPECT_EQ(back->faults[0].until, now->faults[0].until);
  EXPECT_EQ(back->faults[0].lasting, 60'000);

  ASSERT_TRUE(hidemu::Update(dir, "b", [](hidemu::Board& b) { b.faults[0].until = 1; }));  // long past
  EXPECT_EQ(hid_write(d, report.data(), report.size()), 65);
  // The write that found the fault out of time also wrote the board back without it.
  EXPECT_TRUE(hidemu::Load(dir, "b")->faults.empty());
  hid_close(d);
}

TEST_F(HidemuTest, OverlappingExchangesAreRecorded) {
  hidemu::Board b;
  hid_device* d = OpenBoard("b", b);
  ASSERT_NE(d, nullptr);
  const Bytes get = {8, 0xff, 0xff, 1, 4, 1, 0, 0};

  // One thread after the other: no overlap.
  std::thread([&] { Exchange(d, get); }).join();
  // Exchange reads its answer, which ends the exchange, so the two threads leave nothing open for
  // each other.
  Exchange(d, get);
  EXPECT_TRUE(hidemu::Violations(dir).empty());

  // Another thread lists while this one's answer is still unread.
  Bytes report = Report(get);
  ASSERT_GT(hid_write(d, report.data(), report.size()), 0);
  // The join means no two calls run at once; what is reported is the exchange left open by the
  // write above.
  std::thread([] { hid_free_enumeration(hid_enumerate(0, 0)); }).join();
  unsigned char in[64];
  EXPECT_GT(hid_read_timeout(d, in, sizeof in, 100), 0);
  auto v = hidemu::Violations(dir);
  // Just one line, since hid_free_enumeration is not watched.
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("hid_enumerate"), std::string::npos) << v[0];
  hid_close(d);
}

TEST_F(HidemuTest, ExchangeEndsWhenItsBoardIsUnpluggedBeforeTheAnswer) {
  hidemu::Board b;
  hid_device* d = OpenBoard("b", b);
  ASSERT_NE(d, nullptr);
  Bytes report = Report({8, 0xff, 0xff, 1, 4, 1, 0, 0});
  ASSERT_GT(hid_write(d, report.data(), report.size()), 0);
  ASSERT_TRUE(hidemu::Detach(dir, "b"));
  unsigned char in[64];
  // The failed read is what ends the exchange here. Had it stayed open, the enumeration from the
  // other thread would be recorded as overlapping it.
  EXPECT_EQ(hid_read_timeout(d, in, sizeof in, 100), -1);
  // The next caller, once this one is done, overlaps nothing.
  std::thread([] { hid_free_enumeration(hid_enumerate(0, 0)); }).join();
  EXPECT_EQ(hidemu::Violations(dir), std::vector<std::string>{});
  hid_close(d);
}

}  // namespace
