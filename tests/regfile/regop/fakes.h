// An in-memory register device with faults on demand, a recording message sink, a log
// capture and small builders, shared by the register model's tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/log/log.h"
#include "support/log_capture.h"
#include "regfile/regop/regop.h"

namespace regop {
inline void PrintTo(const RegAddr& a, std::ostream* os) { *os << a.String(); }
}  // namespace regop

namespace regop_test {

using regop::RegAddr;

// Registers keyed by address; a burst covers consecutive Offsets. A fault planned for the
// n-th call (counting from 0) replaces that call's outcome: a read still fills the buffer
// (the data reached it), a write stores nothing.
struct FakeDevice : regop::RegDevice {
  struct Call {
    char op;  // 'r' or 'w'
    RegAddr addr;
    std::vector<std::uint8_t> data;  // what was read or written
  };
  std::unordered_map<RegAddr, std::uint8_t> regs;
  std::map<std::size_t, regop::RegXfer> faults;
  std::vector<std::uint8_t> readScript;  // when not empty, one-byte reads take these in turn
  std::vector<Call> calls;

  regop::RegXfer Read(const RegAddr& addr, std::span<std::uint8_t> buf) override {
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = regs[at(addr, i)];
    if (!readScript.empty() && buf.size() == 1) {
      buf[0] = readScript.front();
      if (readScript.size() > 1) readScript.erase(readScript.begin());
    }
    calls.push_back({'r', addr, {buf.begin(), buf.end()}});
    return outcome(buf.size());
  }
  regop::RegXfer Write(const RegAddr& addr, std::span<const std::uint8_t> buf) override {
    calls.push_back({'w', addr, {buf.begin(), buf.end()}});
    if (faults.contains(calls.size() - 1)) return outcome(buf.size());
    for (std::size_t i = 0; i < buf.size(); ++i) regs[at(addr, i)] = buf[i];
    return outcome(buf.size());
  }

 private:
  static RegAddr at(RegAddr a, std::size_t i) {
    a.Offset = std::uint8_t(a.Offset + i);
    return a;
  }
  regop::RegXfer outcome(std::size_t n) {
    auto f = faults.find(calls.size() - 1);
    return f == faults.end() ? regop::RegXfer{std::int64_t(n), std::nullopt} : f->second;
  }
};

struct Msg {
  regop::RegMsgLvl lvl;
  std::string file;
  std::int64_t line;
  std::string text;
  bool operator==(const Msg&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Msg& m) {
    return os << m.lvl << " " << m.file << ":" << m.line << " \"" << m.text << "\"";
  }
};

struct RecordingMsgs : regop::RegMsgs {
  std::vector<Msg> msgs;
  void AddMsg(regop::RegMsgLvl lvl, std::string_view file, std::int64_t line, std::string_view text) override {
    msgs.push_back({lvl, std::string(file), line, std::string(text)});
  }
};

using LogCapture = test_support::LogCapture;

inline RegAddr Addr(std::uint8_t saddr, std::uint8_t offset, regop::RegModel model = 0, std::uint8_t book = 0,
                    std::uint8_t page = 0) {
  return RegAddr{.Model = model, .Saddr = saddr, .Book = book, .Page = page, .Offset = offset};
}

// Appends a new command of kind C at line to the block and returns it.
template <class C>
C* Add(regop::RegCmdBlock& b, std::int64_t line) {
  auto c = std::make_unique<C>();
  c->Line = line;
  C* p = c.get();
  b.Append(std::move(c));
  return p;
}

}  // namespace regop_test
