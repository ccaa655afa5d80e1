// The parts of one parse: the parse state that the tokenizer and the parser share, the
// tokenizer's pieces, the parser and the address pass. Shared by the module and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "regfile/cfg/handoff.h"
#include "regfile/regop/regop.h"

namespace cfg::internal {

// Token numbers as the tokenizer hands them over.
inline constexpr int VAL = 57346;
inline constexpr int BIGVAL = 57347;
inline constexpr int BITSPEC = 57348;
inline constexpr int READ = 57349;
inline constexpr int WRITE = 57350;
inline constexpr int DELAY = 57351;
inline constexpr int SET = 57352;
inline constexpr int WAIT = 57353;
inline constexpr int CONT = 57354;
// The tokenizer's own error, already reported: the parse fails without a further message.
inline constexpr int TokError = 256;

// A bit pattern: the bits that matter (mask) and the value they must have.
struct bitspec {
  std::uint8_t value = 0;
  std::uint8_t mask = 0;
  bool operator==(const bitspec&) const = default;
};

// A token's value; a token sets only the field of its kind.
struct cfgSymType {
  std::uint8_t val = 0;
  std::int64_t num = 0;
  bitspec bits;
};

// One token as handed over, with the line that holds it.
struct cfgSymPkt {
  int tok = 0;
  cfgSymType lval;
  std::int64_t line = 0;
};

// The token source the parser reads.
class cfgLexer {
 public:
  virtual ~cfgLexer() = default;
  // Reports a syntax error at the parser's current line.
  virtual void Error(std::string_view text) = 0;
  // Fills lval with the next token's value. Returns its number, or -1 at the end of the text.
  virtual int Lex(cfgSymType& lval) = 0;
  // Returns the line of the token Lex gave last (at the end, the last line read).
  virtual std::int64_t Line() const = 0;
};

// The state of one parse; also the parser's token source and its command builders.
class cfgParserOut : public cfgLexer {
 public:
  cfgParserOut(regop::RegMsgs& msgs, std::string file) : msgs(msgs), file(std::move(file)) {}

  void Error(std::string_view text) override;
  int Lex(cfgSymType& lval) override;
  std::int64_t Line() const override { return curLine; }

  // The rules' builders; line is that of the command's keyword. Each returns the new command.
  std::unique_ptr<regop::RegCmd> newRead(std::int64_t line, std::uint8_t saddr, std::uint8_t reg, std::uint8_t count);
  // data comes last byte first, as the right-recursive data rules collect it.
  std::unique_ptr<regop::RegCmd> newWrite(std::int64_t line, std::uint8_t saddr, std::uint8_t reg,
                                          std::vector<std::uint8_t> data);
  std::unique_ptr<regop::RegCmd> newDelay(std::int64_t line, std::int64_t ms);
  std::unique_ptr<regop::RegCmd> newUpdtBits(std::int64_t line, std::uint8_t saddr, std::uint8_t reg, bitspec bits);
  std::unique_ptr<regop::RegCmd> newWaitBits(std::int64_t line, std::uint8_t saddr, std::uint8_t reg, bitspec bits);

  // The parsed commands; filled only when the whole text is accepted.
  std::vector<std::unique_ptr<regop::RegCmd>> acc;
  regop::RegMsgs& msgs;
  const std::string file;
  std::int64_t line = 0;  // the tokenizer's line counter, its own
  Handoff<cfgSymPkt> sChan;
  regop::RegCmdList resolved;  // the block that resolveAddrs made of acc
  std::int64_t curLine = 0;    // the parser's current line
  std::int64_t built = 0;      // commands built so far (shows when a rule completed)
};

// How a word reads: a token number, or one of these.
inline constexpr int WordComment = 0;
inline constexpr int WordUnexpected = -1;

// Classifies one word (never empty) and fills v for a VAL, BIGVAL or BITSPEC. A BIGVAL too
// large for int64 holds INT64_MAX. Returns the token number, WordComment or WordUnexpected.
int classifyWord(std::string_view word, cfgSymType& v);

// Returns the pattern of an eight-character word of "0", "1", ".", "x", "X".
bitspec parseBitspec(std::string_view word);

// The longest line, in bytes before its line feed.
inline constexpr std::size_t MaxLineLen = 65535;
// The longest delay, in milliseconds, whose nanoseconds fit an int64.
inline constexpr std::int64_t MaxDelayMs = 9'223'372'036'854;

// The tokenizer's work without its hand-off: each token goes to emit (false: stop at once).
// Returns the end of the text (its line the last line read), or nullopt when stopped.
std::optional<cfgSymPkt> scanTokens(std::istream& r, cfgParserOut& out,
                                    const std::function<bool(const cfgSymPkt&)>& emit);

// The tokenizer: reads r line by line, reports its messages through out.msgs and hands the
// tokens to out.sChan, which it closes at the end. Returns early when the parser stops it.
void cfgScan(std::istream& r, cfgParserOut& out);

// The parser. Returns 0 when the whole text was accepted (out.acc then holds the commands in
// text order), 1 after a syntax error.
int cfgParse(cfgParserOut& out);

// The address pass: folds the selection writes of out.acc into the addresses of the commands
// that follow, links the rest into a new block and puts its list into out.resolved.
void resolveAddrs(cfgParserOut& out);

}  // namespace cfg::internal
