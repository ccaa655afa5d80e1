// The register address notation, and the register and parameter endpoints over scripted boards.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksevm/ksevm.h"
#include "service_fixture.h"

namespace {

using ksevmtest::ServiceTest;
using regop::RegAddr;

// Takes the parts in the order the notation writes them and puts them into RegAddr's own field
// order, where the map flag comes second and the map number sits between bus address and book. The
// last two default to an address without a map.
RegAddr Addr(regop::RegModel model, uint8_t saddr, uint8_t book, uint8_t page, uint8_t reg, bool vrm = false,
             uint8_t map = 0) {
  return RegAddr{model, vrm, saddr, map, book, page, reg};
}

// The parts present choose the model: R alone gives 0, a page without a book gives 1, and a book
// gives 2 even when no page is named, as Sx30_B5_R2 shows.
TEST(ParseAddrSpec, ExamplesAndFailures) {
  struct Case {
    std::string spec;
    std::optional<RegAddr> want;  // nullopt: "Bad reg format <spec>"
  };
  // A hex part takes exactly two digits, so Rx1F and Rx1f parse while Sx3 and Rx123 fail. Decimal
  // parts keep their low 8 bits: R300 gives 300 - 256 = 44 and R256 gives 0. V sets the map flag
  // by being present, so V0 still yields true with map 0. Parts out of order, repeated parts, a
  // missing R and stray characters at either end all fail.
  const std::vector<Case> cases = {
      {"R16", Addr(0, 0, 0, 0, 16)},
      {"Sx30_B0_P1_R16", Addr(2, 0x30, 0, 1, 16)},
      {"Sx30_B5_R2", Addr(2, 0x30, 5, 0, 2)},
      {"Sx30_P1_R16", Addr(1, 0x30, 0, 1, 16)},
      {"S48_B0_Px01_R255", Addr(2, 48, 0, 1, 255)},
      {"Sx30_Vx02_R3", Addr(0, 0x30, 0, 0, 3, true, 2)},
      {"V0_P3_R1", Addr(1, 0, 0, 3, 1, true, 0)},
      {"Sxff_Vx10_Bx7F_Px0a_Rx00", Addr(2, 0xff, 0x7f, 0x0a, 0, true, 0x10)},
      {"R300", Addr(0, 0, 0, 0, 44)},
      {"R256", Addr(0, 0, 0, 0, 0)},
      {"R007", Addr(0, 0, 0, 0, 7)},
      {"Rx1F", Addr(0, 0, 0, 0, 31)},
      {"Rx1f", Addr(0, 0, 0, 0, 31)},
      {"R" + std::string(20, '9'), Addr(0, 0, 0, 0, 255)},
      {"P1_B0_R16", std::nullopt},
      {"RX10", std::nullopt},
      {"R0x10", std::nullopt},
      {"Sx3_R1", std::nullopt},
      {"Rx123", std::nullopt},
      {"R16_", std::nullopt},
      {"", std::nullopt},
      {"r16", std::nullopt},
      {"B1", std::nullopt},
      {"S1_S2_R3", std::nullopt},
      {"R16\n", std::nullopt},
      {" R16", std::nullopt},
      {"R-1", std::nullopt},
      {"B0_P1_R16@0x30", std::nullopt},  // the log's text form is not this notation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("spec \"" + c.spec + "\"");
    auto got = ksevm::parseAddrSpec(c.spec);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; the error text
      // is read only when there is one.
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.want) << got->String();
    } else {
      ASSERT_FALSE(got) << got->String();
      // The message repeats the spec as given, down to the line end in "R16\n" and nothing at all
      // for the empty spec.
      EXPECT_EQ(got.error().text, "Bad reg format " + c.spec);
    }
  }
}

// The first argument is the hex text and the second the decimal text; an empty hex text leaves the
// choice to the decimal one.
TEST(ParseSpecByte, HexWinsAndDecimalSaturates) {
  EXPECT_EQ(ksevm::parseSpecByte("1F", "99"), 0x1f);
  // 511 is in range for a 64-bit integer, so this 255 is its low 8 bits, 511 - 256, and not a
  // clamp to the byte's top value.
  EXPECT_EQ(ksevm::parseSpecByte("", "511"), 255);
  EXPECT_EQ(ksevm::parseSpecByte("", "9223372036854775807"), 255);
  // One above the largest signed 64-bit value stops at that largest value, whose low 8 bits are
  // all ones, hence 255 again.
  EXPECT_EQ(ksevm::parseSpecByte("", "9223372036854775808"), 255);
  EXPECT_EQ(ksevm::parseSpecByte("", "18446744073709551872"), 255);  // 2^64 + 256 is not wrapped to 0
}

//-----------------------------------------------------------------------------
// Register read

const char* kId = "QVR88B_EVM_#1";
// A bare # would start a URL fragment, so the path carries it as %23; the board table and the log
// lines hold the decoded form in kId.
const char* kPathId = "QVR88B_EVM_%231";

TEST_F(ServiceTest, ReadAnswers) {
  struct Case {
    std::string what, path;
    std::int64_t count;  // what the board reports, -1 all
    std::optional<plat::Error> err;
    int status;
    std::string body;
    bool touched;
  };
  const std::string r = std::string("/evms/") + kPathId + "/read/address/";
  const std::vector<Case> cases = {
      {"whole", r + "Sx30_P1_R16/length/2", -1, {}, 200, R"({"Status":"OK","Data":[16,0]})", true},
      {"nothing asked", r + "R16/length/0", -1, {}, 200, R"({"Status":"OK","Data":null})", true},
      {"truncated", r + "R16/length/2", 1, {}, 200, R"({"Status":"Truncated:1/2","Data":[16]})", true},
      {"error after a byte", r + "R16/length/2", 1, plat::Error{"Read error 1"}, 200,
       R"({"Status":"Read error 1","Data":[16]})", true},
      {"error", r + "R16/length/2", 0, plat::Error{"Read error 1"}, 200, R"({"Status":"Read error 1","Data":null})",
       true},
      {"longest", r + "R16/length/65536", 0, {}, 200, R"({"Status":"Truncated:0/65536","Data":null})", true},
      {"too long", r + "R16/length/65537", -1, {}, 400, "", false},
      {"bad address", r + "P1_B0_R16/length/2", -1, {}, 400, "", false},
      {"unknown board", "/evms/nope/read/address/R16/length/2", -1, {}, 400, "", false},
      {"negative length", r + "R16/length/-1", -1, {}, 500, "", false},
  };
  ksevmtest::FakeBoard& board = AddBoard(kId);
  board.readBytes = {16, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board.reads.clear();
    board.count = c.count;
    board.err = c.err;
    ksevmtest::RecordingWriter w = Serve("GET", c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(!board.reads.empty(), c.touched);
    std::mutex& lock = ksevm::EVMControl::AccessForTest::Lock(*svc);
    EXPECT_TRUE(lock.try_lock());  // released on every path
    lock.unlock();
  }
}

// A successful read logs three lines: the request as it was written, the address it parsed to, and
// the bytes that came back.
TEST_F(ServiceTest, ReadLogLines) {
  AddBoard(kId).readBytes = {16, 0};
  Serve("GET", std::string("/evms/") + kPathId + "/read/address/Sx30_P1_R16/length/2");
  EXPECT_TRUE(Logged("Reg read: Sx30_P1_R16[2] from QVR88B_EVM_#1\n"));
  EXPECT_TRUE(Logged("Reg read: Sx30_P1_R16[2]==> P1_R16@0x30\n"));
  EXPECT_TRUE(Logged("Reg read: P1_R16@0x30[2] = [[16 0]]\n"));
  ASSERT_EQ(boards[0]->reads.size(), 1u);
  EXPECT_EQ(boards[0]->reads[0].first, Addr(1, 0x30, 0, 1, 16));

  // With nothing moved, the last line shows the count transferred, 0, and not the 3 that were
  // asked for.
  boards[0]->count = 0;
  Serve("GET", std::string("/evms/") + kPathId + "/read/address/R1/length/3");
  EXPECT_TRUE(Logged("Reg read: R1@0x00[0] = [[]]\n"));

  logged.clear();
  Serve("GET", "/evms/nope/read/address/R1/length/3");
  EXPECT_EQ(logged.size(), 1u);  // only the line before the lock

  // A negative length fails when the buffer is made, after the parsed address is logged.
  logged.clear();
  Serve("GET", std::string("/evms/") + kPathId + "/read/address/R1/length/-1");
  EXPECT_TRUE(Logged("Reg read: R1[-1]==> R1@0x00\n"));
}

// Ids and addresses come from the caller's path: a log line holds 64 KiB of each at most.
TEST_F(ServiceTest, LogLinesCutTheCallersTexts) {
  AddBoard(kId).readBytes = {16};
  // The id is 4464 bytes over the limit and the spec, with its two leading characters, 4466. Those
  // are the numbers the cut lines must end with.
  const std::string id(70000, 'i'), spec = "R1" + std::string(70000, '0');
  // Builds the expected text: the first 65536 bytes, then how many were left out.
  auto cut = [](const std::string& s) { return s.substr(0, 65536) + fmt::format("... ({} more bytes)", s.size() - 65536); };
  logged.clear();
  Serve("GET", "/evms/" + id + "/read/address/R1/length/1");
  EXPECT_TRUE(Logged("Reg read: R1[1] from " + cut(id) + "\n"));
  logged.clear();
  Serve("GET", std::string("/evms/") + kPathId + "/read/address/" + spec + "/length/1");
  EXPECT_TRUE(Logged("Reg read: " + cut(spec) + "[1] from QVR88B_EVM_#1\n"));
  logged.clear();
  Serve("GET", "/evms/" + id + "/address/160/params");
  const std::string notFound = "Couldn't find EVM " + cut(id) + " in ";
  // Logged compares whole lines and cannot be used here, since this line goes on with the board
  // table. The 20 skips the date and time; substr would throw on a shorter line.
  EXPECT_TRUE(std::ranges::any_of(logged, [&](const std::string& l) { return l.substr(20).starts_with(notFound); }));
}

//-----------------------------------------------------------------------------
// Register write

TEST_F(ServiceTest, WriteAnswers) {
  // count and err script the board's answer; status and reply are what the client must get.
  struct Case {
    std::string what, path, body;
    std::int64_t count;
    std::optional<plat::Error> err;
    int status;
    std::string reply;
  };
  const std::string w = std::string("/evms/") + kPathId + "/address/";
  // The reply carries the posted Data back unchanged, so 256 and -1 return as sent and an empty
  // array stays distinct from null. Status is replaced, even where the client sent one of its own.
  // As with reads, a failed or short transfer is still a 200; an empty write, an unknown board or
  // a bad address is a 400.
  const std::vector<Case> cases = {
      {"written", w + "R5/write", R"({"Data":[256,-1,18]})", -1, {}, 200, R"({"Status":"OK","Data":[256,-1,18]})"},
      {"truncated", w + "R5/write", R"({"Data":[1,2,3]})", 2, {}, 200, R"({"Status":"Truncated:2/3","Data":[1,2,3]})"},
      {"board error", w + "R5/write", R"({"Data":[1]})", 0, plat::Error{"Write error 1"}, 200,
       R"({"Status":"Write error 1","Data":[1]})"},
      {"empty", w + "R5/write", R"({"Status":"x","Data":[]})", -1, {}, 400, R"({"Status":"Zero-length write","Data":[]})"},
      {"no values", w + "R5/write", R"({})", -1, {}, 400, R"({"Status":"Zero-length write","Data":null})"},
      {"unknown board", "/evms/nope/address/R5/write", R"({"Data":[1]})", -1, {}, 400,
       R"({"Status":"EVM not found nope","Data":[1]})"},
      {"bad address", w + "RX5/write", R"({"Data":[1]})", -1, {}, 400,
       R"({"Status":"bad address specification Bad reg format RX5","Data":[1]})"},
  };
  ksevmtest::FakeBoard& board = AddBoard(kId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board.count = c.count;
    board.err = c.err;
    ksevmtest::RecordingWriter r = Serve("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.h.Get("Content-Type"), "application/json");
  }
  // Only the three accepted requests reached the board; values keep their low 8 bits.
  ASSERT_EQ(board.writes.size(), 3u);
  // The first recorded write belongs to the "written" case: 256 becomes 0x00, -1 becomes 0xff and
  // 18 becomes 0x12.
  EXPECT_EQ(board.writes[0].first, Addr(0, 0, 0, 0, 5));
  EXPECT_EQ(board.writes[0].second, (std::vector<uint8_t>{0x00, 0xff, 0x12}));
  // The log shows the values as posted, before they are narrowed to bytes.
  EXPECT_TRUE(Logged("Reg write: R5[3] ==> R5@0x00 = [[256 -1 18]]\n"));
}

TEST_F(ServiceTest, WriteBodyThatDoesNotDecodeIsTheRoutingLayers) {
  AddBoard(kId);
  ksevmtest::RecordingWriter r = Serve("POST", std::string("/evms/") + kPathId + "/address/R5/write",
                                       R"({"Data":["x"]})");
  EXPECT_EQ(r.status, 400);
  // A string among the values stops the request before the board is called.
  EXPECT_TRUE(boards[0]->writes.empty());
}

//-----------------------------------------------------------------------------
// Parameter records

TEST_F(ServiceTest, WriteParamsAnswersWithThePostedRecord) {
  // The lower-case "fwid" is matched to Fwid regardless of case, which is why the echo spells it
  // differently from the body.
  const std::string body = R"({"fwid":"FWIDA","Swid":"SWIDB","Freq":48000,"Features":3})";
  const std::string echoed = R"({"Fwid":"FWIDA","Swid":"SWIDB","Freq":48000,"Features":3})";
  ksevmtest::FakeBoard& board = AddBoard(kId);

  // 416 is 0x1a0, and the board gets its low 8 bits, 0xa0. The later requests name 160, the same
  // byte.
  ksevmtest::RecordingWriter ok = Serve("POST", std::string("/evms/") + kPathId + "/address/416/params", body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, echoed);
  EXPECT_EQ(ok.h.Get("Content-Type"), "application/json");
  ASSERT_EQ(board.paramAddrs, std::vector<uint8_t>{0xa0});
  EXPECT_EQ(plat::json::Marshal(*board.written), echoed);

  // From here the board refuses, yet the 400 still carries the posted record, as does the one for
  // an unknown board.
  board.paramsErr = plat::Error{"WriteParams error -1"};
  ksevmtest::RecordingWriter failed = Serve("POST", std::string("/evms/") + kPathId + "/address/160/params", body);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, echoed);

  ksevmtest::RecordingWriter unknown = Serve("POST", "/evms/nope/address/160/params", body);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, echoed);
  // One call for 416 and one for 160; the request to the unknown board added none.
  EXPECT_EQ(board.paramAddrs.size(), 2u);

  // 256 does not fit Features, so the body is refused while decoding and the board sees no third
  // call.
  ksevmtest::RecordingWriter bad = Serve("POST", std::string("/evms/") + kPathId + "/address/160/params",
                                         R"({"Features":256})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(board.paramAddrs.size(), 2u);
}

TEST_F(ServiceTest, ReadParams) {
  ksevmtest::FakeBoard& board = AddBoard(kId);
  board.params = {"FW", "SW", 44100, 255};
  ksevmtest::RecordingWriter ok = Serve("GET", std::string("/evms/") + kPathId + "/address/416/params");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"Fwid":"FW","Swid":"SW","Freq":44100,"Features":255})");
  EXPECT_EQ(board.paramAddrs, std::vector<uint8_t>{0xa0});

  // Unlike a failed write of parameters, a failed read has no record to send back, so its body is
  // empty.
  ksevmtest::RecordingWriter unknown = Serve("GET", "/evms/nope/address/160/params");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "");
  // The board table is printed as id and pointer, and the cast prints the board through the
  // interface type.
  EXPECT_TRUE(Logged(fmt::format("Couldn't find EVM nope in map[QVR88B_EVM_#1:{}]", fmt::ptr(static_cast<ksevm::EvmOps*>(&board)))));

  board.paramsErr = plat::Error{"no"};
  ksevmtest::RecordingWriter failed = Serve("GET", std::string("/evms/") + kPathId + "/address/416/params");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "");
  // The log keeps the address as asked, 0x1a0, although the board was called with 0xa0.
  EXPECT_TRUE(Logged("Couldn't read EVM params at 0x1a0 QVR88B_EVM_#1"));
}

}  // namespace
