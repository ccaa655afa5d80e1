// The compiler service: reply records and their JSON, compile and execute over the routing
// layer, with boards put straight into the board service's table.
#include "regfile/regcompile/regcompile.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksevm/service_fixture.h"

namespace {

using ksevmtest::FakeBoard;
using ksevmtest::RecordingWriter;
using regcompile::CompilerObject;

// A board that lets the test look on while a transfer is under way.
class ProbeBoard final : public ksevm::EvmOps {
 public:
  explicit ProbeBoard(std::function<void()> onXfer) : onXfer(std::move(onXfer)) {}
  ksevm::Evm& EvmObj() override { return rec; }
  plat::Status FlashFirmware(std::string_view, std::istream&) override { return {}; }
  plat::Result<std::string> GetFWVersion() override { return ""; }
  regop::RegXfer Read(const regop::RegAddr&, std::span<std::uint8_t> buf) override { return xfer(buf.size()); }
  plat::Result<ksevm::EvmParams> ReadParams(std::uint8_t) override { return ksevm::EvmParams{}; }
  plat::Status SetPrimaryParams(std::string_view, std::string_view, int) override { return {}; }
  plat::Status SetSecondaryFWID(std::string_view) override { return {}; }
  regop::RegXfer Write(const regop::RegAddr&, std::span<const std::uint8_t> buf) override { return xfer(buf.size()); }
  plat::Status WriteParams(std::uint8_t, const ksevm::EvmParams&) override { return {}; }

 private:
  // Both directions end up here. The callback runs before the result is returned, so it sees the
  // state that holds in the middle of a transfer, and the full count without an error lets the run
  // go on to its next command.
  regop::RegXfer xfer(std::size_t n) {
    onXfer();
    return {std::int64_t(n), std::nullopt};
  }
  std::function<void()> onXfer;
  ksevm::Evm rec;
};

// A writer that looks on when the reply goes out.
struct ProbeWriter : RecordingWriter {
  std::function<void()> onWrite;
  void Write(std::string_view b) override {
    // The callback goes first, so it sees the state at the moment the bytes are handed over. It
    // may be left empty, and calling an empty std::function would throw.
    if (onWrite) onWrite();
    RecordingWriter::Write(b);
  }
};

class CompilerTest : public ksevmtest::ServiceTest {
 protected:
  // Adds the compiler's routes to the fixture's registry, so the requests in these tests pass
  // through the same path matching and handlers as real ones.
  CompilerTest() { regcompile::registerCompilerControl(registry); }

  // Serves one request below "/api/regcontrol" into w.
  void Call(RecordingWriter& w, const std::string& method, const std::string& path, const std::string& body) {
    plat::http::Request r = httptest::MakeRequest(method, "/api/regcontrol" + path);
    r.body = body;
    registry.Serve(w, r);
  }
  RecordingWriter Compile(const std::string& body) {
    RecordingWriter w;
    Call(w, "PUT", "/compile", body);
    return w;
  }
  RecordingWriter Execute(const std::string& id, const std::string& body) {
    RecordingWriter w;
    Call(w, "POST", "/evms/" + id + "/execute", body);
    return w;
  }
  bool LockFree() {
    std::mutex& lock = ksevm::EVMControl::AccessForTest::Lock(*svc);
    if (!lock.try_lock()) return false;
    lock.unlock();
    return true;
  }
};

std::string Cfg(const std::string& source) {
  // The inner braces fill the header, in which just the source format is set. Marshal escapes line
  // feeds and quotes in the source, so a test can pass plain text.
  return plat::json::Marshal(regcompile::CompilerSource{{"", "cfg", "", std::nullopt}, source});
}

// The start of each expected reply. Its header stays empty even when the request named a format or
// gave parameters, so the request's header is not echoed.
const std::string kEmptyHdr = R"({"RegModel":"","SrcFormat":"","DstFormat":"","Params":null,)";

TEST(CompilerObject, AddMsgFormatsLogsAndKeeps) {
  std::vector<std::string> logged;
  // The first 20 characters of a log line are a prefix of fixed length and are cut off, which
  // leaves the message to compare.
  plat::log::SetObserverForTest([&](std::string_view l) { logged.emplace_back(l.substr(20)); });
  CompilerObject reply;
  reply.AddMsg(regop::RegMsgError, "init.cfg", 7, "syntax error");
  reply.AddMsg(regop::RegMsgInfo, "init.cfg", 2, "r 30 10 01\n> 02\n");
  reply.AddMsg(regop::RegMsgError, "", 0, "odd {} text %d");
  // The observer refers to a local vector, so it is taken out again before the test ends.
  plat::log::SetObserverForTest({});
  // A message is built as level, line and text; the file name is left out. The last one shows that
  // "{}" and "%d" in a text are not treated as format fields.
  EXPECT_EQ(reply.Messages,
            (std::vector<std::string>{"3:7: syntax error", "1:2: r 30 10 01\n> 02\n", "3:0: odd {} text %d"}));
  // The log line gets a line feed of its own just where the text does not end in one, so the
  // second message does not end in two.
  EXPECT_EQ(logged, (std::vector<std::string>{"3:7: syntax error\n", "1:2: r 30 10 01\n> 02\n", "3:0: odd {} text %d\n"}));
}

// The reply keeps a message whole; its log line holds 64 KiB of the text at most.
TEST(CompilerObject, AddMsgLogLineIsCut) {
  std::vector<std::string> logged;
  plat::log::SetObserverForTest([&](std::string_view l) { logged.emplace_back(l.substr(20)); });
  CompilerObject reply;
  const std::string text(70000, 't');
  reply.AddMsg(regop::RegMsgError, "init.cfg", 7, text);
  plat::log::SetObserverForTest({});
  EXPECT_EQ(reply.Messages, std::vector<std::string>{"3:7: " + text});
  // The limit applies to the text without its "3:7: " prefix: 70000 - 65536 = 4464 bytes are left
  // over and counted in the tail.
  EXPECT_EQ(logged, std::vector<std::string>{"3:7: " + text.substr(0, 65536) + "... (4464 more bytes)\n"});
}

TEST(CompilerObject, MessagesFromManyThreadsAreAllKept) {
  // Swallows the 2000 log lines, which nothing here compares.
  plat::log::SetObserverForTest([](std::string_view) {});
  CompilerObject reply;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&reply, t] {
      for (int i = 0; i < 500; ++i) reply.AddMsg(regop::RegMsgError, "f", t, "text");
    });
  for (auto& t : threads) t.join();
  plat::log::SetObserverForTest({});
  // Four threads with 500 messages each give 2000. An update lost between two threads would make
  // the number smaller.
  EXPECT_EQ(reply.Messages.size(), 2000u);
}

TEST_F(CompilerTest, CompileWritesEveryCommandKind) {
  RecordingWriter w = Compile(Cfg(
      "w 30 00 01\n"
      "w 30 10 aa\n"
      "w 30 11 01 02\n"
      "r 30 10 02\n"
      "s 30 12 1xx0....\n"
      "f 30 13 .......1\n"
      "d 0a\n"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  auto addr = [](int reg) {
    return fmt::format(R"("Addr":{{"Model":1,"VRM":false,"Saddr":48,"VirtualRegMap":0,"Book":0,"Page":1,"Offset":{}}})",
                       reg);
  };
  // Byte lists are sent as base64: "AQI=" is 01 02, and "AAA=" is the read's buffer of two zero
  // bytes, there to give its length. Mask 144 and value 128 are 0x90 and 0x80 from "1xx0....", and
  // "d 0a" is 10 ms, sent as 10000000 nanoseconds.
  EXPECT_EQ(w.body, kEmptyHdr + R"("Status":"OK","Messages":[],"Instructions":[)" +
                        R"({"Line":2,"Label":"","Loc":0,)" + addr(16) + R"(,"Value":170},)" +
                        R"({"Line":3,"Label":"","Loc":0,)" + addr(17) + R"(,"Values":"AQI="},)" +
                        R"({"Line":4,"Label":"","Loc":0,)" + addr(16) + R"(,"Values":"AAA="},)" +
                        R"({"Line":5,"Label":"","Loc":0,)" + addr(18) + R"(,"Mask":144,"Value":128},)" +
                        R"({"Line":6,"Label":"","Loc":0,)" + addr(19) + R"(,"Mask":1,"Value":1},)" +
                        R"({"Line":7,"Label":"","Loc":0,"Delay":10000000}]})");
}

// The reply is written from the records in pieces, with its length declared first; its
// bytes are those of the whole reply built as one document.
TEST_F(CompilerTest, CompileReplyGoesOutInPiecesWithTheTreesBytes) {
  std::string every;
  for (int i = 0; i < 3000; ++i)
    every += fmt::format("w 30 00 {:02x}\nw 30 {:02x} aa\nw 30 11 01 02 03 04 05\nr 30 10 {:02x}\n"
                         "s 30 12 1xx0....\nf 30 13 .......1\nd {:02x}\n# <&>\n",
                         i % 3, i % 0x7f, i % 9 + 1, i % 200);
  struct Row {
    std::string name, body;
    bool pieces;  // whether the reply is long enough for several
  } rows[] = {
      {"every kind, many times", Cfg(every), true},
      {"books and maps", Cfg("w 30 7f 01\nw 30 00 02\nw 30 7f 03\nw 30 f0 04\nw 30 10 aa\n"), false},
      {"syntax error", Cfg("w 30 10 aa\nw 30\nzz <\u2028>\n"), false},
      {"no format", R"({"Source":"w 30 10 aa"})", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::size_t> writes;
    struct : RecordingWriter {
      // A local struct cannot use the variables of the function around it, so it gets a pointer,
      // which has to be set before the request is served.
      std::vector<std::size_t>* sizes;
      void Write(std::string_view b) override {
        sizes->push_back(b.size());
        RecordingWriter::Write(b);
      }
    } w;
    w.sizes = &writes;
    Call(w, "PUT", "/compile", r.body);

    regcompile::CompilerSource src;
    ASSERT_TRUE(plat::json::Unmarshal(r.body, src));
    CompilerObject tree;
    // Compiles the same body directly, without routing, to get the reply as one record. The status
    // is filled in by hand below, because compileRegFile returns its outcome instead of storing it
    // there.
    plat::Status st = regcompile::compileRegFile(src, tree);
    tree.Status = st ? "OK" : st.error().text;
    EXPECT_EQ(w.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both of the long bodies.
    EXPECT_TRUE(w.body == plat::json::Serialize(plat::json::ToValue(tree)));
    EXPECT_EQ(w.header().Get("Content-Length"), std::to_string(w.body.size()));
    EXPECT_EQ(writes.size() > 1, r.pieces) << writes.size();
    // A piece may go past the limit by the last bit of text added to it, so some room is allowed.
    for (std::size_t n : writes) EXPECT_LE(n, plat::json::Writer::PieceBytes + 256);
  }
}

TEST_F(CompilerTest, CompileBySourceFormat) {
  struct Row {
    // "Instructions" tells whether a compiler ran: the cfg format gives a list, even an empty one
    // or after a parse error, while a missing or unknown format gives null and still "OK". The
    // format's name must match in case, so "CFG" is unknown, but the JSON keys need not.
    std::string name, body, reply;
  } rows[] = {
      {"empty cfg source", Cfg(""), R"("Status":"OK","Messages":[],"Instructions":[]})"},
      {"no format", R"({"Source":"w 30 10 aa"})", R"("Status":"OK","Messages":[],"Instructions":null})"},
      {"unknown format", R"({"SrcFormat":"CFG","Source":"w 30 10 aa"})",
       R"("Status":"OK","Messages":[],"Instructions":null})"},
      {"keys in any case", R"({"srcformat":"cfg","SOURCE":"zz\n\nw 30 10","params":{"inputFile":"a.cfg"}})",
       R"("Status":"parse error","Messages":["3:1: cfg scanner: Unexpected token \"zz\"","3:3: syntax error"],)"
       R"("Instructions":[]})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RecordingWriter w = Compile(r.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kEmptyHdr + r.reply);
  }
}

TEST_F(CompilerTest, CompileOfAnUnimplementedFormatFails) {
  for (std::string f : {"acx", "asm", "blk", "hdr", "xfg"}) {
    SCOPED_TRACE(f);
    // Emptied each round, so that the failure logged for one format cannot pass for that of the
    // next.
    logged.clear();
    RecordingWriter w = Compile(R"({"SrcFormat":")" + f + R"(","Source":"w 30 10 aa"})");
    // These names are recognised but have no compiler, which is an error of the service, unlike an
    // unknown name, which is answered with 200.
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "");
    EXPECT_TRUE(Logged("REST PUT compile failed: unimplemented"));
  }
  // A body that is not valid JSON is refused as a bad request before a format is looked at.
  EXPECT_EQ(Compile("{").status, 400);
}

TEST_F(CompilerTest, ExecuteOnAnUnknownBoard) {
  AddBoard("QVR88B_EVM_#1");
  // "%23" stands for "#", so this asks for board #2 while just #1 is there.
  RecordingWriter w = Execute("QVR88B_EVM_%232", Cfg("w 30 10 aa"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(Logged("Got file:\n*****************************\nw 30 10 aa\n*****************************\n"));
  // The source is logged before the board is looked up, but the request ends there, without
  // compiling.
  for (const std::string& l : logged) EXPECT_EQ(l.find("Compiled"), std::string::npos) << l;
  // The early way out must give the lock back too, or the next request for a board would hang.
  EXPECT_TRUE(LockFree());
  EXPECT_TRUE(boards[0]->writes.empty());
}

TEST_F(CompilerTest, ExecuteLogsALongSourceCut) {
  const std::string stars = "*****************************";
  struct Row {
    std::size_t size;
    std::string tail;
  } rows[] = {{65536, ""}, {65537, "... (1 more bytes)"}, {15u << 20, "... (15663104 more bytes)"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    logged.clear();
    std::string source(r.size, '#');
    // Marks the end of the source: the "!" shows up in the log at 65536 bytes and is gone as soon
    // as the text is cut.
    source.back() = '!';
    // No board is needed, because the source has been logged by the time the lookup fails.
    EXPECT_EQ(Execute("nowhere", Cfg(source)).status, 404);
    EXPECT_TRUE(Logged("Got file:\n" + stars + "\n" + source.substr(0, 65536) + r.tail + "\n" + stars + "\n"));
  }
}

TEST_F(CompilerTest, ExecuteRunsTheCommandsOnTheBoard) {
  FakeBoard& b = AddBoard("QVR88B_EVM_#1");
  b.readBytes = {0x01, 0x02};
  RecordingWriter w = Execute("QVR88B_EVM_%231", Cfg("w 30 00 01\nw 30 10 aa\nr 30 10 02\n"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, kEmptyHdr + R"("Status":"OK","Messages":["1:3: r 30 10 01\n\u003e 02\n"],"Instructions":null})");
  ASSERT_EQ(b.writes.size(), 1u);
  EXPECT_EQ(b.writes[0].first.String(), "P1_R16@0x30");
  EXPECT_EQ(b.writes[0].second, std::vector<std::uint8_t>{0xaa});
  ASSERT_EQ(b.reads.size(), 1u);
  EXPECT_EQ(b.reads[0].first.String(), "P1_R16@0x30");
  EXPECT_TRUE(Logged("Compiled: 2 instructions\n"));
  EXPECT_TRUE(Logged("Executed: 2 instructions: OK\n"));
}

TEST_F(CompilerTest, ExecuteOutcomes) {
  struct Row {
    std::string name, body;
    std::optional<plat::Error> boardErr;
    std::string reply;
    std::size_t writes;
    std::vector<std::string> log;  // lines that must be there
    // False where compiling fails. An unknown format does not count as a failure: it gives no
    // instructions, so "Compiled: 0 instructions" is logged and the run ends as "Empty compile".
    bool compiled = true;          // whether "Compiled" is logged
  } rows[] = {
      {"empty source", Cfg("# nothing\n"), std::nullopt, R"("Status":"Empty compile","Messages":[])", 0,
       {"Compiled: 0 instructions", "Executed: 0 instructions: Empty compile"}},
      {"failing command", Cfg("w 30 10 aa\nw 30 11 bb\n"), plat::Error{"evm_rw failed"},
       R"("Status":"evm_rw failed","Messages":["3:1: Could not write register R16@0x30"])", 1,
       {"Executed: 2 instructions: evm_rw failed"}},
      {"syntax error", Cfg("w 30 10 aa\nw 30"), std::nullopt, R"("Status":"parse error","Messages":["3:2: syntax error"])",
       0, {}, false},
      {"not compiled", R"({"SrcFormat":"txt","Source":"w 30 10 aa"})", std::nullopt,
       R"("Status":"Empty compile","Messages":[])", 0, {"Compiled: 0 instructions"}},
      {"unimplemented format", R"({"SrcFormat":"asm","Source":"w 30 10 aa"})", std::nullopt,
       R"("Status":"unimplemented","Messages":[])", 0, {"REST POST execute failed: unimplemented"}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    logged.clear();
    // Each round has its own board under the same name, so its writes are those of this round
    // alone.
    FakeBoard& b = AddBoard("B");
    b.err = r.boardErr;
    RecordingWriter w = Execute("B", r.body);
    // Once the board is found, a failure is told in the status text of a 200 reply. "asm" is
    // therefore answered here with "unimplemented", where the compile request gives 500.
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kEmptyHdr + r.reply + R"(,"Instructions":null})");
    // The failed write is counted as well, and the run stops at it: of the two writes in "failing
    // command" just the first reaches the board.
    EXPECT_EQ(b.writes.size(), r.writes);
    for (const std::string& l : r.log) EXPECT_TRUE(Logged(l)) << l;
    EXPECT_EQ(Logged("Compiled: 0 instructions") || Logged("Compiled: 1 instructions") ||
                  Logged("Compiled: 2 instructions"),
              r.compiled);
    EXPECT_TRUE(LockFree());
  }
}

// The board service's lock covers the run and is free again before the reply goes out.
TEST_F(CompilerTest, ExecuteHoldsTheBoardLockForTheRunOnly) {
  std::vector<bool> lockedInRun;
  ProbeBoard board([&] { lockedInRun.push_back(!LockFree()); });
  ksevm::EVMControl::AccessForTest::Table(*svc)["P"] = &board;
  ProbeWriter w;
  bool lockedAtReply = true;
  w.onWrite = [&] { lockedAtReply = !LockFree(); };
  Call(w, "POST", "/evms/P/execute", Cfg("w 30 10 aa\nd 01\nr 30 10 02\n"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(lockedInRun, (std::vector<bool>{true, true}));
  EXPECT_FALSE(lockedAtReply);
}

}  // namespace
