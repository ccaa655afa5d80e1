// The register-file compiler (parseCfg, its tokenizer thread, parser and address pass) over
// arbitrary text, with a sink that records every message. Checks what holds for any text:
// messages carry the file name and a line of the text and never arrive after the parse; a
// failed parse yields no commands; accepted commands are linked to their block, in line
// order, with a model of 0 to 2 and a map selection that never falls back; an accepted text
// parses the same way twice; the reply's JSON of the commands is written whole.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/log/log.h"
#include "regfile/cfg/cfg.h"

namespace {

struct Msg {
  regop::RegMsgLvl lvl;
  std::string file;
  std::int64_t line;
  std::string text;
  auto operator<=>(const Msg&) const = default;
};

// The compiler's reply record in miniature: messages from both threads, under a lock.
struct Recording : regop::RegMsgs {
  std::mutex mu;
  std::vector<Msg> msgs;
  std::atomic<bool> closed{false};
  void AddMsg(regop::RegMsgLvl lvl, std::string_view file, std::int64_t line, std::string_view text) override {
    FUZZ_CHECK(!closed, "message {} after the parse returned", fuzz::Quote(text));
    std::lock_guard<std::mutex> lock(mu);
    msgs.push_back(Msg{lvl, std::string(file), line, std::string(text)});
  }
};

const plat::json::Map<std::string> kParams = std::map<std::string, std::string>{{"inputFile", "fuzz.cfg"}};

struct Outcome {
  cfg::ParseResult result;
  std::vector<Msg> msgs;
};

Outcome Parse(std::string_view text) {
  Recording sink;
  std::istringstream src{std::string(text)};
  Outcome out{cfg::parseCfg(kParams, src, sink), {}};
  sink.closed = true;
  out.msgs = std::move(sink.msgs);
  return out;
}

// Lines as the format counts them: a last line without a line feed counts too.
std::int64_t CountLines(std::string_view text) {
  auto n = std::int64_t(std::count(text.begin(), text.end(), '\n'));
  return n + (!text.empty() && text.back() != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::log::SwitchToFile("/dev/null");  // one "Model=" line per parse
  return 0;
}

// A byte 0x01 in the input stands for 65,536 bytes "x", so that short inputs reach the line
// length limit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  if (std::size_t at = input.find('\x01'); at != std::string::npos) input.replace(at, 1, 65536, 'x');
  const std::string_view text(input);
  const std::int64_t lines = CountLines(text);
  Outcome first = Parse(text);
  const cfg::ParseResult& r = first.result;

  for (const Msg& m : first.msgs) {
    FUZZ_CHECK(m.file == "fuzz.cfg", "message {} names file {}", fuzz::Quote(m.text), fuzz::Quote(m.file));
    FUZZ_CHECK(m.line >= 0 && m.line <= lines, "message {} at line {} of {}", fuzz::Quote(m.text), m.line, lines);
    FUZZ_CHECK(m.lvl == regop::RegMsgError && !m.text.empty(), "message {} at level {}", fuzz::Quote(m.text), m.lvl);
  }

  FUZZ_CHECK(r.Cmds.Block() != nullptr, "no block, also after a failure");
  if (r.Err) {
    FUZZ_CHECK(r.Err->text == "parse error", "failure {}", fuzz::Quote(r.Err->text));
    FUZZ_CHECK(r.Cmds.Cmds().empty(), "{} commands after a failed parse", r.Cmds.Cmds().size());
    FUZZ_CHECK(!first.msgs.empty(), "a failed parse without a message");
    return 0;
  }

  std::int64_t lastLine = 0;
  bool vrm = false;
  for (const auto& cmd : r.Cmds.Cmds()) {
    FUZZ_CHECK(cmd->Block == r.Cmds.Block(), "command of line {} is not linked to the block", cmd->Line);
    FUZZ_CHECK(cmd->Line >= std::max<std::int64_t>(lastLine, 1) && cmd->Line <= lines,
               "command at line {} after line {}, text of {} lines", cmd->Line, lastLine, lines);
    lastLine = cmd->Line;
    if (const regop::RegAddr* a = cmd->Address()) {
      FUZZ_CHECK(a->Model >= regop::RegModelFlat && a->Model <= regop::RegModelBooked, "model {}", a->Model);
      FUZZ_CHECK(a->VRM || !vrm, "line {} lost the map selection", cmd->Line);
      vrm = a->VRM;
    }
  }

  const std::string json = plat::json::Serialize(r.Cmds.ToJson());
  const boost::json::value back = boost::json::parse(json);
  FUZZ_CHECK(back.is_array() && back.as_array().size() == r.Cmds.Cmds().size(), "commands written as {}", json);

  // All tokens were taken, so the two threads have no say in what an accepted text gives.
  Outcome second = Parse(text);
  FUZZ_CHECK(!second.result.Err, "accepted once, then refused");
  FUZZ_CHECK(plat::json::Serialize(second.result.Cmds.ToJson()) == json, "a second parse gives other commands");
  std::sort(first.msgs.begin(), first.msgs.end());
  std::sort(second.msgs.begin(), second.msgs.end());
  FUZZ_CHECK(first.msgs == second.msgs, "a second parse gives other messages");
  return 0;
}
