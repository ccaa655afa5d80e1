// The tokenizer: lines, words and tokens, handed to the parser one at a time.
#include <cstring>
#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "regfile/cfg/internal.h"

namespace cfg::internal {
namespace {

constexpr std::size_t kFirstBuf = 4096;
constexpr std::size_t kMaxBuf = 65536;  // a longest line and its line feed

// Cuts a stream into lines at line feeds, dropping one carriage return before each.
class LineReader {
 public:
  explicit LineReader(std::istream& r) : r(r), buf(kFirstBuf) {}

  // Sets line to the next line (valid until the next call). Returns false at the end of the
  // text or on an error (Err() then tells which).
  bool Next(std::string_view& line) {
    // The unread bytes are buf[begin, end). Those before from are known to hold no line feed, so a
    // line that arrives in several reads is not searched again from its start.
    std::size_t from = begin;
    for (;;) {
      if (const void* p = std::memchr(buf.data() + from, '\n', end - from)) {
        std::size_t nl = static_cast<const char*>(p) - buf.data();
        return take(line, nl, nl + 1);
      }
      // Bytes after the last line feed form a line of their own. Taking them sets begin to end, so
      // the next call returns false.
      if (eof) return begin < end && take(line, end, end);
      if (begin > 0) {
        // Moving the unfinished line to the front overwrites bytes that the previous view may
        // point at, which is why a view lasts only until the next call.
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      from = end;
      // The buffer is full with begin at 0, so all of it belongs to one unfinished line. It
      // doubles from 4096 up to 65536; a line that fills even that fails.
      if (end == buf.size()) {
        if (buf.size() >= kMaxBuf) return fail(fmt::format("line too long (more than {} bytes)", MaxLineLen));
        buf.resize(buf.size() * 2);
      }
      r.read(buf.data() + end, std::streamsize(buf.size() - end));
      // Counted before the state is tested: a short last read delivers bytes and sets the end
      // state together, and the next round must still search them.
      end += std::size_t(r.gcount());
      // Must come before !r, which is also true for a bad stream and would pass a read error off
      // as the end of the text.
      if (r.bad()) return fail("read error");
      if (!r) eof = true;
    }
  }

  const std::string& Err() const { return err; }

 private:
  bool take(std::string_view& line, std::size_t stop, std::size_t next) {
    if (stop - begin > MaxLineLen) return fail(fmt::format("line too long (more than {} bytes)", MaxLineLen));
    line = std::string_view(buf.data() + begin, stop - begin);
    // stop is below end only when a line feed was found, so a last line without one keeps its
    // carriage return, which spaceLen() then skips as a blank.
    if (stop < end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    begin = next;
    return true;
  }
  bool fail(std::string e) {
    err = std::move(e);
    return false;
  }

  std::istream& r;
  std::vector<char> buf;
  std::size_t begin = 0, end = 0;
  bool eof = false;
  std::string err;
};

// The byte length of the white-space character at s[i], or 0: the ASCII blanks and the
// Unicode spaces U+0085, U+00A0, U+1680, U+180E, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000 in UTF-8.
std::size_t spaceLen(std::string_view s, std::size_t i) {
  // Reads past the end give 0, so a sequence cut off by the end of the line matches no case below.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = at(0);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  unsigned c1 = at(1), c2 = at(2);
  switch (c) {
    case 0xC2: return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
    case 0xE1: return ((c1 == 0x9A && c2 == 0x80) || (c1 == 0xA0 && c2 == 0x8E)) ? 3 : 0;
    case 0xE2:
      if (c1 == 0x80) return (c2 <= 0x8A && c2 >= 0x80) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
      return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;
    case 0xE3: return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;
    default: return 0;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDecimal(std::string_view w) {
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isPattern(std::string_view w) {
  if (w.size() != 8) return false;
  for (char c : w)
    if (c != '0' && c != '1' && c != '.' && c != 'x' && c != 'X') return false;
  return true;
}

// Saturates instead of overflowing; w must hold digits only. At n = 922337203685477580 a further 7
// gives exactly the maximum, while for 8 the bound is 922337203685477579, so the maximum is
// returned without computing the product.
std::int64_t decimal(std::string_view w) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : w) {
    int d = c - '0';
    if (n > (max - d) / 10) return max;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// The first character is bit 7. "01xxxx10" gives mask 0xC3 and value 0x42: both digits set the
// mask, only "1" sets the value.
bitspec parseBitspec(std::string_view word) {
  bitspec b;
  for (std::size_t i = 0; i < word.size() && i < 8; ++i) {
    auto bit = std::uint8_t(1u << (7 - i));
    if (word[i] == '0') b.mask |= bit;
    if (word[i] == '1') b.mask |= bit, b.value |= bit;
  }
  return b;
}

// Needs a non-empty word, since it looks at the first character at once. The order of the tests
// decides: "d" is a command letter before it is a hex digit, and "10" is the hex VAL 16, while "5"
// and "100" become BIGVAL.
int classifyWord(std::string_view w, cfgSymType& v) {
  if (w.front() == '#') return WordComment;
  if (w.size() == 1) {
    switch (w[0]) {
      case 'r': return READ;
      case 'w': return WRITE;
      case 's': return SET;
      case 'f': return WAIT;
      case 'd': return DELAY;
      case '>': return CONT;
    }
  }
  if (w.size() == 2) {
    int hi = hexDigit(w[0]), lo = hexDigit(w[1]);
    if (hi >= 0 && lo >= 0) {
      v.val = std::uint8_t(hi * 16 + lo);
      return VAL;
    }
  }
  if (isDecimal(w)) {
    v.num = decimal(w);
    return BIGVAL;
  }
  if (isPattern(w)) {
    v.bits = parseBitspec(w);
    return BITSPEC;
  }
  return WordUnexpected;
}

// Gives nullopt when the receiver has stopped or emit refuses a token, else an end packet for the
// caller to deliver.
std::optional<cfgSymPkt> scanTokens(std::istream& r, cfgParserOut& out, const std::function<bool(const cfgSymPkt&)>& emit) {
  auto report = [&](std::string text) {
    if (!out.sChan.Stopped()) out.msgs.AddMsg(regop::RegMsgError, out.file, out.line, text);
  };
  LineReader lines(r);
  std::string_view text;
  int prev = 0;
  while (lines.Next(text)) {
    if (out.sChan.Stopped()) return std::nullopt;
    ++out.line;
    for (std::size_t i = 0; i < text.size();) {
      if (std::size_t n = spaceLen(text, i)) {
        i += n;
        continue;
      }
      std::size_t start = i;
      while (i < text.size() && !spaceLen(text, i)) ++i;
      std::string_view word = text.substr(start, i - start);

      cfgSymPkt p;
      p.line = out.line;
      p.tok = classifyWord(word, p.lval);
      // A comment starts only where a word starts: "aa #x" ends after aa, but "aa#x" is one
      // unexpected word.
      if (p.tok == WordComment) break;
      if (p.tok == WordUnexpected) {
        report(fmt::format("cfg scanner: Unexpected token \"{}\"", word));
        continue;
      }
      // The only place a BIGVAL fits is after "d"; there it must fit a count of nanoseconds.
      if (p.tok == BIGVAL && prev == DELAY && p.lval.num > MaxDelayMs) {
        report(fmt::format("cfg scanner: Delay too long \"{}\"", word));
        // The token is still emitted, as an error token, so the parser sees that something stood
        // here.
        p.tok = TokError;
      }
      prev = p.tok;
      if (!emit(p)) return std::nullopt;
    }
  }
  if (!lines.Err().empty()) report("cfg scanner: " + lines.Err());
  // Reached after a reader error too, so the parser gets its end packet in both cases.
  cfgSymPkt end;
  end.tok = -1;
  end.line = out.line;
  return end;
}

void cfgScan(std::istream& r, cfgParserOut& out) {
  auto end = scanTokens(r, out, [&out](const cfgSymPkt& p) { return out.sChan.Send(p); });
  // Without an end packet the receiver has already stopped, and the channel is not closed from
  // here.
  if (end) out.sChan.Close(*end);
}

}  // namespace cfg::internal
