// Parameter memories, listing and opening by path.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu_fixture.h"
#include "platform/log/log.h"

namespace evmtest {
namespace {

// The two kinds a memory segment can have in these tests; MemData puts the kind in its second
// byte, and a read and a write of the same field differ only there and in the data.
constexpr uint8_t kMemRead = 5, kMemWrite = 4;
// The four fields lie end to end: rate 6 bytes from 0x1FB6, feature 4 from 0x1FBC, swid 32 from
// 0x1FC0 and fwid 32 from 0x1FE0. That makes the 74 bytes from kRate that the tests below compare
// as one block.
constexpr uint32_t kRate = 0x1FB6, kFeature = 0x1FBC, kSwid = 0x1FC0, kFwid = 0x1FE0;
constexpr uint8_t kA0 = EVM_PRIMARY_PARAMS, kA4 = EVM_SECONDARY_PARAMS, kNobody = 0xa8;

// The text as it lies in memory, filled up with zeros to n bytes. The resize also cuts a longer
// text, and with n characters or more no NUL is left at the end.
Bytes Padded(const std::string& s, std::size_t n = 32) {
  Bytes b = Text(s);
  b.resize(n, 0);
  return b;
}

// The record starts zeroed and strncpy copies at most one character less than the field holds, so
// both texts keep their closing NUL however long the arguments are.
eeprom_params Record(const std::string& fwid, const std::string& swid, int32_t rate, uint8_t pf) {
  eeprom_params p{};
  std::strncpy(p.fwid, fwid.c_str(), sizeof p.fwid - 1);
  std::strncpy(p.swid, swid.c_str(), sizeof p.swid - 1);
  p.sample_rate = rate;
  p.pf = pf;
  return p;
}

// The fields of an eeprom_params in a form that compares and prints as a whole. The texts become
// strings, and pf is an int so that it prints as a number and not as a character.
struct Read {
  std::string fwid, swid;
  int32_t rate;
  int pf;
  bool operator==(const Read&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Read& r) {
  return o << '{' << r.fwid << ", " << r.swid << ", " << r.rate << ", " << r.pf << '}';
}

class ParamsTest : public EmuTest {
 protected:
  // A failed assertion here keeps the test body from running, so the tests use h without checking
  // it. Open empties the log, so the first entry of Requests("b") belongs to the test itself.
  void SetUp() override {
    EmuTest::SetUp();
    Attach("b");
    h = Open("b");
    ASSERT_NE(h, nullptr);
  }

  // The record belongs to the caller and is released with free, so the texts are copied into
  // strings before that.
  Read ReadBack(uint8_t saddr) {
    eeprom_params* p = evm_read_params(h, saddr);
    Read r{p->fwid, p->swid, p->sample_rate, p->pf};
    std::free(p);
    return r;
  }

  // Puts bytes straight into the emulated memory without any request, which allows contents that
  // evm_write_params would not produce. The caller keeps addr plus the length inside the memory,
  // as the copy checks nothing.
  void Store(uint8_t saddr, uint32_t addr, const Bytes& bytes) {
    ASSERT_TRUE(hidemu::Update(dir, "b", [&](hidemu::Board& b) {
      std::copy(bytes.begin(), bytes.end(), b.mems[saddr].begin() + addr);
    }));
  }

  // The memory is copied into a local first because Now returns a new board on each call: two
  // calls would give iterators into two different vectors.
  Bytes Stored(uint8_t saddr, uint32_t addr, std::size_t n) {
    auto mem = Now("b").mems[saddr];
    return Bytes(mem.begin() + addr, mem.begin() + addr + static_cast<std::ptrdiff_t>(n));
  }

  evm_handle* h = nullptr;
};

TEST_F(ParamsTest, WriteLaysOutTheFieldsAndReadsThemBack) {
  const std::string fwid(31, 'F');
  eeprom_params p = Record(fwid, "abc", 48000, 0x5A);
  ASSERT_EQ(evm_write_params(h, kA0, &p), 0);
  const Bytes T = Target(kA0);
  // One request per field, in this order; AFailedWriteLeavesTheLaterFieldsUntouched depends on it.
  // The rate goes out as its three low bytes, highest first: 48000 is 0x00BB80.
  EXPECT_EQ(Requests("b"), (std::vector<Bytes>{
                               Dev({T, MemData(kMemWrite, kFwid, Padded(fwid))}),  // 31 characters and a NUL
                               Dev({T, MemData(kMemWrite, kSwid, Padded("abc"))}),
                               Dev({T, MemData(kMemWrite, kRate, {'S', 'R', '_', 0x00, 0xBB, 0x80})}),
                               Dev({T, MemData(kMemWrite, kFeature, {'F', 'P', '_', 0x5A})}),
                           }));
  // Four bytes of request header and four of target segment come first, so index 8 is the memory
  // segment's length: 6 header bytes plus 32 of data make 38.
  EXPECT_EQ(Requests("b")[0][4 + 4], 38) << "memory segment length byte";

  hidemu::ClearLog(dir, "b");
  EXPECT_EQ(ReadBack(kA0), (Read{fwid, "abc", 48000, 0x5A}));
  // A read sends zeros in the place of the data it wants, as many as the field has bytes: 32, 32,
  // 6 and 4.
  EXPECT_EQ(Requests("b"), (std::vector<Bytes>{
                               Dev({T, MemData(kMemRead, kFwid, Bytes(32, 0))}),
                               Dev({T, MemData(kMemRead, kSwid, Bytes(32, 0))}),
                               Dev({T, MemData(kMemRead, kRate, Bytes(6, 0))}),
                               Dev({T, MemData(kMemRead, kFeature, Bytes(4, 0))}),
                           }));
  EXPECT_EQ(Stored(kA4, 0x1FB6, 74), Bytes(74, 0xff)) << "the other memory is untouched";
}

// Three bytes hold the rate, so the top byte is lost on writing, and reading does not extend the
// sign: -1 is stored as FF FF FF and comes back as 16777215, while 0x12345678 comes back without
// its 0x12.
TEST_F(ParamsTest, SampleRateKeepsTwentyFourBits) {
  struct Case {
    int32_t rate;
    Bytes stored;
    int32_t back;
  } cases[] = {
      {48000, {'S', 'R', '_', 0x00, 0xBB, 0x80}, 48000},
      {-1, {'S', 'R', '_', 0xFF, 0xFF, 0xFF}, 16777215},
      {0x12345678, {'S', 'R', '_', 0x34, 0x56, 0x78}, 0x345678},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rate);
    eeprom_params p = Record("f", "s", c.rate, 0);
    ASSERT_EQ(evm_write_params(h, kA0, &p), 0);
    EXPECT_EQ(Stored(kA0, kRate, 6), c.stored);
    EXPECT_EQ(evm_read_sample_rate(h, kA0), c.back);
  }
}

TEST_F(ParamsTest, TextFieldsReadUpToNulOrHighByte) {
  Bytes full(32, 'A');
  Bytes accented = Padded("Hello");
  accented[5] = 0xC3;
  accented[6] = 'x';
  // Each stored value fills all 32 bytes. The one with a NUL inside gives its length of 7
  // explicitly, since the string would otherwise end at the NUL, and 25 more characters complete
  // the field.
  struct Case {
    const char* name;
    Bytes stored;
    std::string want;
  } cases[] = {
      {"sixth byte 0xC3", accented, "Hello"},
      {"no NUL in 32 bytes", full, std::string(32, 'A')},
      {"NUL inside", Text(std::string("abc\0def", 7) + std::string(25, 'z')), "abc"},
      {"high first byte", Padded("\x80xyz"), ""},
      {"blank", Bytes(32, 0xff), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(kA0, kFwid, c.stored);
    char dst[64];
    // A text of 32 characters needs 33 bytes with its NUL. With '#' all around, a terminator that
    // was not written shows in the result instead of being hidden by a zero that happened to be
    // there.
    std::memset(dst, '#', sizeof dst);
    evm_read_id_string(h, dst, kA0, kFwid);
    EXPECT_EQ(std::string(dst), c.want);
  }
}

TEST_F(ParamsTest, FailureValues) {
  // Blank memory is all 0xff: each text ends at its first byte and the rate is 0xFFFFFF. The read
  // succeeds although the letters before the rate are missing, so they are not checked.
  EXPECT_EQ(ReadBack(kA4), (Read{"", "", 16777215, 0xff})) << "blank memory";
  EXPECT_EQ(ReadBack(kNobody), (Read{"????", "????", -1, 0xff})) << "nothing at that bus address";
  EXPECT_EQ(Requests("b").size(), 8u) << "every field is still asked for";

  // One failed field keeps the others.
  eeprom_params p = Record("FW", "SW", 44100, 7);
  ASSERT_EQ(evm_write_params(h, kA0, &p), 0);
  // The fault hits one exchange, the second from now, which is the swid read. It has to be added
  // after the write above, whose four exchanges are already in the count.
  AddFault("b", {"nak", -1, Now("b").exchanges + 2, 1});
  EXPECT_EQ(ReadBack(kA0), (Read{"FW", "????", 44100, 7}));
}

TEST_F(ParamsTest, AFailedWriteLeavesTheLaterFieldsUntouched) {
  struct Case {
    const char* name;
    uint64_t failing;  // the field whose exchange fails, 1 = fwid
  } cases[] = {{"fwid", 1}, {"rate", 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes before = Stored(kA0, kRate, 74);
    // Counted from the exchanges made so far: 1 fails the fwid write, 3 the rate write after fwid
    // and swid have gone through.
    AddFault("b", {"nak", -1, Now("b").exchanges + c.failing, 1});
    hidemu::ClearLog(dir, "b");
    eeprom_params p = Record("NEWFW", "NEWSW", 96000, 1);
    EXPECT_EQ(evm_write_params(h, kA0, &p), -1);
    // The write stops at the first field that fails, so the failing request is also the last one.
    EXPECT_EQ(Requests("b").size(), c.failing);
    Bytes after = Stored(kA0, kRate, 74);
    // Rate and feature (first 10 bytes) were not written either way.
    EXPECT_EQ(Slice(after, 0, 10), Slice(before, 0, 10));
    // With fwid failing, nothing in the 74 bytes may change. With rate failing, the texts written
    // before it stay: a failed write is not rolled back.
    if (c.failing == 1) EXPECT_EQ(after, before);
    else EXPECT_EQ(hidemu::GetIdentity(Now("b").mems[kA0]).fwid, "NEWFW");
  }
}

// Of the forty characters 31 reach the memory, and the last of the 32 bytes is a NUL.
TEST_F(ParamsTest, LongTextsAreCutToThirtyOneCharacters) {
  eeprom_params p = Record(std::string(40, 'L'), "s", 1, 1);
  ASSERT_EQ(evm_write_params(h, kA0, &p), 0);
  EXPECT_EQ(Stored(kA0, kFwid, 32), Padded(std::string(31, 'L')));
}

class ListTest : public EmuTest {};

TEST_F(ListTest, ProductFilter) {
  // Starts at a value no count can have, so a count that was not set shows up.
  int n = -5;
  EXPECT_EQ(evm_list(0, &n), nullptr) << "no devices at all";
  EXPECT_EQ(n, 0);

  const uint16_t vendor = hidemu::Board().vendor, product = hidemu::Board().product;
  auto board = [](uint16_t v, uint16_t p) {
    hidemu::Board b = Plain();
    b.vendor = v;
    b.product = p;
    return b;
  };
  Attach("a", board(vendor, product));
  Attach("b", board(vendor, product + 1));
  Attach("c", board(vendor + 1, product));

  // Filter 0 lists both products of the vendor, -1 just the emulated board's default product, and
  // another number that product alone. Board "c" has another vendor and is in none of the lists.
  struct Case {
    int filter;
    std::vector<std::string> want;
  } cases[] = {
      {0, {PathOf("a"), PathOf("b")}},
      {-1, {PathOf("a")}},
      {product + 1, {PathOf("b")}},
      {product + 2, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.filter);
    char** paths = evm_list(c.filter, &n);
    // A filter that matches nothing still gives a list, holding just the closing null, with a
    // count of 0. A null list comes back above, where there are no devices at all.
    ASSERT_NE(paths, nullptr);
    std::vector<std::string> got;
    // The array ends with a null pointer, and the caller frees each path as well as the array.
    for (char** p = paths; *p; ++p) {
      got.emplace_back(*p);
      std::free(*p);
    }
    std::free(paths);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(n, static_cast<int>(c.want.size()));
  }
}

class OpenTest : public EmuTest {
 protected:
  // A plain board whose two memories hold identities of their own.
  static hidemu::Board WithIdentities() {
    hidemu::Board b = Plain();
    hidemu::PutIdentity(b.mems[kA0], {"PRIMARY", "ptag", 48000, 1});
    hidemu::PutIdentity(b.mems[kA4], {"SECOND", "stag", 96000, 2});
    return b;
  }

  // Collects log lines while it lives. The observer holds a pointer to this object, so the
  // destructor removes it before the members go away.
  struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;
    LogLines() {
      plat::log::SetObserverForTest([this](std::string_view l) {
        std::lock_guard<std::mutex> lock(mu);
        // Each line must have at least 20 characters, because substr throws when it starts past
        // the end.
        lines.emplace_back(l.substr(20));  // without the date and time
      });
    }
    ~LogLines() { plat::log::SetObserverForTest({}); }
  };
};

TEST_F(OpenTest, FillsTheHandleFromBothMemories) {
  hidemu::Board b = WithIdentities();
  // Moves the product away from the default, so the handle can only have it from the device.
  b.product = b.product + 7;
  Attach("b", b);

  evm_handle* h = evm_open_path(PathOf("b").c_str());
  ASSERT_NE(h, nullptr);
  opened.push_back(h);
  EXPECT_EQ(h->vendor_id, b.vendor);
  EXPECT_EQ(h->product_id, b.product);
  EXPECT_STREQ(h->path, PathOf("b").c_str());
  EXPECT_STREQ(h->primary.fwid, "PRIMARY");
  EXPECT_STREQ(h->primary.swid, "ptag");
  EXPECT_EQ(h->primary.sample_rate, 48000);
  EXPECT_STREQ(h->secondary.fwid, "SECOND");
  EXPECT_STREQ(h->secondary.swid, "stag");
  EXPECT_EQ(h->secondary.sample_rate, 96000);

  // Handshake, then fwid, swid and rate of 0xa0 and of 0xa4: no feature bytes.
  auto reqs = Requests("b");
  ASSERT_EQ(reqs.size(), 2u + 6);
  const uint32_t fields[] = {kFwid, kSwid, kRate};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Byte 7 of a request is the bus address: the last byte of the target segment, which starts at
    // 4.
    EXPECT_EQ(reqs[2 + i][4 + 3], i < 3 ? kA0 : kA4);
    // The memory segment starts at 8 and its address takes bytes 10 to 13, highest first: 00 00 1F
    // E0 is kFwid.
    EXPECT_EQ(reqs[2 + i][8 + 2] << 24 | reqs[2 + i][8 + 3] << 16 | reqs[2 + i][8 + 4] << 8 | reqs[2 + i][8 + 5],
              fields[i % 3]);
  }
}

// Unreadable memories do not make the open fail. The caller gets a working handle and has to
// recognise the failure values.
TEST_F(OpenTest, WithoutMemoriesTheIdentityHoldsFailureValues) {
  hidemu::Board b;
  b.AddChip(kChip);
  Attach("b", b);
  evm_handle* h = evm_open_path(PathOf("b").c_str());
  ASSERT_NE(h, nullptr);
  opened.push_back(h);
  EXPECT_STREQ(h->primary.fwid, "????");
  EXPECT_STREQ(h->secondary.swid, "????");
  EXPECT_EQ(h->primary.sample_rate, -1);
}

TEST_F(OpenTest, BoardGoneAfterTheList) {
  Attach("b");
  ASSERT_TRUE(hidemu::Detach(dir, "b"));
  EXPECT_EQ(evm_open_path(PathOf("b").c_str()), nullptr);
}

TEST_F(OpenTest, BoardMissingFromTheFreshEnumerationIsLeftOut) {
  LogLines log;
  hidemu::Board gone = Plain();
  gone.faults.push_back({"vanish"});
  Attach("gone", gone);
  // Keeps the fresh enumeration from being empty, since a missing path is reported only when other
  // devices are found.
  Attach("other");

  EXPECT_EQ(evm_open_path(PathOf("gone").c_str()), nullptr);
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"error: Unable to lookup " + PathOf("gone") + " in device enumeration\n"});
  auto events = hidemu::Log(dir, "gone");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, 'c') << "the device is closed again";

  // Alone on the bus the fresh enumeration is empty: null without a word.
  ASSERT_TRUE(hidemu::Detach(dir, "other"));
  Attach("gone", gone);
  log.lines.clear();
  EXPECT_EQ(evm_open_path(PathOf("gone").c_str()), nullptr);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(OpenTest, ReopenOpensThePathAgainOrLeavesTheHandleWithoutADevice) {
  hidemu::Board b = WithIdentities();
  Attach("b", b);
  evm_handle* h = evm_open_path(PathOf("b").c_str());
  ASSERT_NE(h, nullptr);
  opened.push_back(h);
  eeprom_params id{};
  ASSERT_EQ(evm_opened_identity(h, kA4, &id), 0);
  EXPECT_STREQ(id.fwid, "SECOND");
  EXPECT_STREQ(id.swid, "stag");
  EXPECT_EQ(id.sample_rate, 96000);
  // Opening does not read the feature byte, so the identity has 0xff here although the memory
  // holds 2.
  EXPECT_EQ(id.pf, 0xff);
  // Just the two parameter memories have an identity in the handle; another address is refused.
  EXPECT_EQ(evm_opened_identity(h, 0xa8, &id), -1);

  // The device fails while the board stays: the reopen fails while writes do, and leaves no
  // device behind it.
  AddFault("b", {"write"});
  EXPECT_EQ(evm_read_sample_rate(h, kA0), -1);
  ASSERT_TRUE(evm_is_gone(h));
  hidemu::ClearLog(dir, "b");
  EXPECT_EQ(evm_reopen(h), -1);
  EXPECT_TRUE(evm_is_gone(h));
  // Without a device the read fails at once and leaves no event, which is why the log below ends
  // with the close.
  EXPECT_EQ(evm_read_sample_rate(h, kA0), -1);
  std::string kinds;
  for (auto& e : hidemu::Log(dir, "b")) kinds += e.kind;
  EXPECT_EQ(kinds, "c" "o" "x" "c") << "closed, opened, its handshake not written, closed; then nothing";

  // Plugged back with another identity: the next reopen reads it.
  hidemu::PutIdentity(b.mems[kA0], {"OTHER", "otag", 44100, 0});
  // This b is the copy from before the write fault was added, so attaching it again also removes
  // the fault.
  Attach("b", b);
  ASSERT_EQ(evm_reopen(h), 0);
  EXPECT_FALSE(evm_is_gone(h));
  EXPECT_STREQ(h->path, PathOf("b").c_str());
  ASSERT_EQ(evm_opened_identity(h, kA0, &id), 0);
  EXPECT_STREQ(id.fwid, "OTHER");
  EXPECT_EQ(evm_read_sample_rate(h, kA0), 44100);
  EXPECT_EQ(evm_reopen(nullptr), -1);
}

// Closing no handle does nothing: the open board is neither closed nor asked anything, it
// still answers, and the log stays quiet.
TEST_F(OpenTest, CloseIgnoresNull) {
  Attach("b");
  evm_handle* h = Open("b");
  ASSERT_NE(h, nullptr);
  LogLines log;
  evm_close(nullptr);
  // Open has emptied the log, so an event here could only come from closing null.
  EXPECT_TRUE(hidemu::Log(dir, "b").empty());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(evm_read_sample_rate(h, EVM_PRIMARY_PARAMS), 16777215) << "blank memory, read through the handle";
}

}  // namespace
}  // namespace evmtest
