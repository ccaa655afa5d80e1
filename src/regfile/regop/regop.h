// Register model and command engine: chip register addresses, the device and message sink
// that commands work against, the seven register commands, the block that holds one
// compiled register file, the engine that runs a block and the writer of register-file text.
//
//   auto block = std::make_shared<regop::RegCmdBlock>();
//   block->File = "init.cfg";
//   auto w = std::make_unique<regop::RegCmdWrite>();  w->Addr = addr;  w->Value = 0xaa;
//   block->Append(std::move(w));
//   if (auto st = regop::EngineRun(block->Cmds, board, sink); !st) ...st.error().text...
//
// Ownership: a block owns its commands (Cmds); each command's Block is a plain back link,
// valid while the block lives. A block never moves (neither copyable nor movable), so hold
// it by shared_ptr; RegCmdList hands the list on together with its block.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/json.h"

namespace regop {

// Addressing model: 0 register only, 1 page and register, 2 book, page and register.
using RegModel = int;
inline constexpr RegModel RegModelFlat = 0;
inline constexpr RegModel RegModelPaged = 1;
inline constexpr RegModel RegModelBooked = 2;

// Registers whose writes select the page, the book (from page 0 only) and the virtual map.
inline constexpr std::uint8_t PageSelectReg = 0x00;
inline constexpr std::uint8_t BookSelectReg = 0x7F;
inline constexpr std::uint8_t MapSelectReg = 0xF0;

// A chip register: bus address of the chip and place in its register space. Equality and
// std::hash cover all seven fields, also those the model does not use; fmt "{}" is String().
struct RegAddr {
  RegModel Model = RegModelFlat;
  bool VRM = false;  // in the virtual register map VirtualRegMap
  std::uint8_t Saddr = 0;
  std::uint8_t VirtualRegMap = 0;
  std::uint8_t Book = 0;
  std::uint8_t Page = 0;
  std::uint8_t Offset = 0;

  // Returns the text form, e.g. "V2_B0_P1_R16@0x30".
  std::string String() const;
  bool operator==(const RegAddr&) const = default;
};

// Returns the address named by [r], [p, r] or [b, p, r] (models 0, 1, 2); any other count
// gives the zero address.
RegAddr NewRegAddr(std::span<const std::uint8_t> bytes);
RegAddr NewRegAddr(std::initializer_list<std::uint8_t> bytes);

// Weight of a sink message.
using RegMsgLvl = int;
inline constexpr RegMsgLvl RegMsgInfo = 1;   // values a burst read brought back
inline constexpr RegMsgLvl RegMsgError = 3;

// Outcome of one device transfer: bytes moved and the device's own error, if any. Must-use,
// as a transfer that stopped short says so only here.
struct [[nodiscard]] RegXfer {
  std::int64_t Count = 0;
  std::optional<plat::Error> Err;
};

// Anything whose chip registers can be read and written (every board is one). A burst is
// one call; Read fills all of buf from consecutive registers, Write writes all of buf.
class RegDevice {
 public:
  virtual ~RegDevice() = default;
  // Returns the count read into buf and the device's error.
  virtual RegXfer Read(const RegAddr& addr, std::span<std::uint8_t> buf) = 0;
  // Returns the count written from buf and the device's error.
  virtual RegXfer Write(const RegAddr& addr, std::span<const std::uint8_t> buf) = 0;
};

// A message sink; file and line come apart from the text. May be called from any thread.
class RegMsgs {
 public:
  virtual ~RegMsgs() = default;
  virtual void AddMsg(RegMsgLvl lvl, std::string_view file, std::int64_t line, std::string_view text) = 0;
};

struct RegCmdBlock;

// The part every command begins with. Block is the non-owning link, never written to JSON.
struct RegCmdMeta {
  RegCmdBlock* Block = nullptr;
  std::int64_t Line = 0;
  std::string Label;
  std::int64_t Loc = 0;
};

// A register command. Execute and Encode both end by advancing the command's block; on a
// command without a block they do nothing and give an Error.
class RegCmd : public RegCmdMeta {
 public:
  virtual ~RegCmd() = default;
  // Returns the text in format ("cfg"; "acx" "asm" "blk" "hdr" "xfg" give ""), or an Error
  // "Unknown format \"name\"".
  virtual plat::Result<std::string> Encode(std::string_view format) = 0;
  // Runs the command on dev. Returns the device's error unchanged, or "file:line: ..." errors.
  virtual plat::Status Execute(RegDevice& dev, RegMsgs& msgs) = 0;
  // Returns the command's size: 1 or 2; for a burst of n values 2 + (n + 2) / 4.
  virtual std::int64_t Size() const = 0;
  // Returns the command's register address, or nullptr for a delay or a lock.
  virtual RegAddr* Address() { return nullptr; }
  // Returns the JSON object of the command's fields (meta fields first, no link).
  virtual boost::json::value ToJson() const = 0;
  // Writes the same object as text, without a tree.
  virtual void WriteJson(plat::json::Writer& w) const = 0;
};

// Writes one register.
struct RegCmdWrite final : RegCmd {
  RegAddr Addr;
  std::uint8_t Value = 0;
  plat::Result<std::string> Encode(std::string_view format) override;
  plat::Status Execute(RegDevice& dev, RegMsgs& msgs) override;
  std::int64_t Size() const override;
  RegAddr* Address() override { return &Addr; }
  boost::json::value ToJson() const override;
  void WriteJson(plat::json::Writer& w) const override;
};

// Waits for Delay.
struct RegCmdDelay final : RegCmd {
  plat::json::Duration Delay{0};
  plat::Result<std::string> Encode(std::string_view format) override;
  plat::Status Execute(RegDevice& dev, RegMsgs& msgs) override;
  std::int64_t Size() const override;
  boost::json::value ToJson() const override;
  void WriteJson(plat::json::Writer& w) const override;
};

// Read-modify-write: (old & ~Mask) | Value; Value is not masked.
struct RegCmdUpdtBits final : RegCmd {
  RegAddr Addr;
  std::uint8_t Mask = 0;
  std::uint8_t Value = 0;
  plat::Result<std::string> Encode(std::string_view format) override;
  plat::Status Execute(RegDevice& dev, RegMsgs& msgs) override;
  std::int64_t Size() const override;
  RegAddr* Address() override { return &Addr; }
  boost::json::value ToJson() const override;
  void WriteJson(plat::json::Writer& w) const override;
};

// Reads one register until (byte & Mask) == Value, for at most WaitBitsTimeout.
struct RegCmdWaitBits final : RegCmd {
  RegAddr Addr;
  std::uint8_t Mask = 0;
  std::uint8_t Value = 0;
  plat::Result<std::string> Encode(std::string_view format) override;
  plat::Status Execute(RegDevice& dev, RegMsgs& msgs) override;
  std::int64_t Size() const override;
  RegAddr* Address() override { return &Addr; }
  boost::json::value ToJson() const override;
  void WriteJson(plat::json::Writer& w) const override;
};

// Does nothing when run.
struct RegCmdLock final : RegCmd {
  bool Lock = false;
  plat::Result<std::string> Encode(std::string_view format) override;
  plat::Status Execute(RegDevice& dev, RegMsgs& msgs) override;
  std::int64_t Size() const override;
  boost::json::value ToJson() const override;
  void WriteJson(plat::json::Writer& w) const override;
};

// Writes Values to consecutive registers from Addr, in one device call.
struct RegCmdWrBurst final : RegCmd {
  RegAddr Addr;
  plat::json::Bytes Values;
  plat::Result<std::string> Encode(std::string_view format) override;
  plat::Status Execute(RegDevice& dev, RegMsgs& msgs) override;
  std::int64_t Size() const override;
  RegAddr* Address() override { return &Addr; }
  boost::json::value ToJson() const override;
  void WriteJson(plat::json::Writer& w) const override;
};

// Reads Values.size() consecutive registers from Addr into Values, in one device call.
struct RegCmdRdBurst final : RegCmd {
  RegAddr Addr;
  plat::json::Bytes Values;
  plat::Result<std::string> Encode(std::string_view format) override;
  plat::Status Execute(RegDevice& dev, RegMsgs& msgs) override;
  std::int64_t Size() const override;
  RegAddr* Address() override { return &Addr; }
  boost::json::value ToJson() const override;
  void WriteJson(plat::json::Writer& w) const override;
};

// The commands of one compiled register file, with the run's (or the writer's) position PC
// and tracked address Addr.
struct RegCmdBlock {
  std::string File;
  std::int64_t PC = 0;
  RegAddr Addr;
  std::vector<std::unique_ptr<RegCmd>> Cmds;

  RegCmdBlock() = default;
  RegCmdBlock(const RegCmdBlock&) = delete;
  RegCmdBlock& operator=(const RegCmdBlock&) = delete;

  // Links cmd to this block and appends it to Cmds.
  void Append(std::unique_ptr<RegCmd> cmd);
  // Steps past the command at PC (copying its Book and Page into Addr). Returns whether PC
  // still indexes a command; false, changing nothing, when PC did not index one.
  bool Advance();
};

// A block's command list as it is handed on (parse result, compile reply): it shares the
// block, so the commands' links stay valid while any copy lives. JSON: the array of its
// commands, or null when it has no block.
class RegCmdList {
 public:
  RegCmdList() = default;
  explicit RegCmdList(std::shared_ptr<RegCmdBlock> block) : block(std::move(block)) {}
  // Returns the block, or nullptr.
  RegCmdBlock* Block() const { return block.get(); }
  // Returns the block's commands (none without a block).
  std::span<const std::unique_ptr<RegCmd>> Cmds() const;
  boost::json::value ToJson() const;
  void WriteJson(plat::json::Writer& w) const;

 private:
  std::shared_ptr<RegCmdBlock> block;
};

// How long a wait for register bits polls before it fails.
inline constexpr std::chrono::seconds WaitBitsTimeout{1};

// Runs the block of cmds[0] from its first command, stopping at the first failure.
// Returns that command's error, or an Error for an empty or unlinked list.
plat::Status EngineRun(std::span<const std::unique_ptr<RegCmd>> cmds, RegDevice& dev, RegMsgs& msgs);

// End of public API.  Implementation details follow.

// The select writes ("w .. F0 ..", "w .. 7f ..", "w .. 00 ..") that move block's tracked
// address to a, which it updates.
std::string encodeAddrSwitch(RegCmdBlock& block, const RegAddr& a);
// The eight-character pattern, bit 7 first: "0"/"1" under the mask, "x" elsewhere.
std::string bitSpecString(std::uint8_t mask, std::uint8_t value);
// Replaces the wait bound (tests); a zero duration restores WaitBitsTimeout.
void SetWaitBitsTimeoutForTest(std::chrono::nanoseconds bound);

BOOST_DESCRIBE_STRUCT(RegAddr, (), (Model, VRM, Saddr, VirtualRegMap, Book, Page, Offset))
BOOST_DESCRIBE_STRUCT(RegCmdMeta, (), (Line, Label, Loc))
BOOST_DESCRIBE_STRUCT(RegCmdWrite, (RegCmdMeta), (Addr, Value))
BOOST_DESCRIBE_STRUCT(RegCmdDelay, (RegCmdMeta), (Delay))
BOOST_DESCRIBE_STRUCT(RegCmdUpdtBits, (RegCmdMeta), (Addr, Mask, Value))
BOOST_DESCRIBE_STRUCT(RegCmdWaitBits, (RegCmdMeta), (Addr, Mask, Value))
BOOST_DESCRIBE_STRUCT(RegCmdLock, (RegCmdMeta), (Lock))
BOOST_DESCRIBE_STRUCT(RegCmdWrBurst, (RegCmdMeta), (Addr, Values))
BOOST_DESCRIBE_STRUCT(RegCmdRdBurst, (RegCmdMeta), (Addr, Values))

}  // namespace regop

template <>
struct std::hash<regop::RegAddr> {
  std::size_t operator()(const regop::RegAddr& a) const noexcept;
};

template <>
struct fmt::formatter<regop::RegAddr> : fmt::formatter<std::string_view> {
  auto format(const regop::RegAddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
