/*
 * Turns Boost.JSON values into text and text into values, and converts the byte strings and times
 * that JSON holds as strings. Writing goes through EmitTo, which recurses over the tree and
 * appends to one string, with Quote and AppendDouble fixing the exact form of strings and numbers.
 * Reading feeds Boost's parser, whose events make Builder stack up values until the finished one
 * is released; Parse takes a whole text and ParseFirstFrom takes pieces. Failures come back as
 * Error values, and exceptions thrown while parsing are turned into them.
 */
#include "platform/json/json.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>
#include <system_error>

#include <boost/core/demangle.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "platform/strings/strings.h"

namespace plat::json {

namespace bj = boost::json;

//------------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Quotes s as the system's peers do: HTML-sensitive characters and the JavaScript line
// separators escaped, so the text is safe inside a page; invalid UTF-8 becomes U+FFFD.
void Quote(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0, i = 0;
  auto flush = [&] { out.append(s, start, i - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      start = ++i;
      continue;
    }
    strings::Rune r = strings::DecodeRune(s, i);
    // Valid non-ASCII characters take at least two bytes, so width 1 here marks an invalid byte. A
    // real U+FFFD in the input is three bytes wide and is copied as it stands.
    if (r.width == 1 || r.r == 0x2028 || r.r == 0x2029) {
      flush();
      out += r.width == 1 ? "\\ufffd" : r.r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += r.width;
      continue;
    }
    i += r.width;
  }
  flush();
  out += '"';
}

// Shortest digits that read back to d; plain decimal from 1e-6 up to 1e21, else exponent
// form ("1e-7", "1e+21"). JSON has no NaN or infinity, so those write null.
void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  // Zero is excluded because it lies below 1e-6 and would otherwise be written with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Ample for both forms: fixed is used only below 1e21 and from 1e-6 up, so it needs at most a
  // sign, 21 integer digits, or a few leading zeros and 17 digits.
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed).ptr;
  std::size_t n = end - buf;
  // to_chars writes at least two exponent digits, so "1e-07" is shortened to "1e-7" by moving the
  // last digit over the zero. Positive exponents start at 21 and have no leading zero.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void NewLine(std::string& out, std::string_view indent, bool pretty, int depth) {
  if (!pretty) return;
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

void EmitTo(std::string& out, const bj::value& jv, std::string_view indent, bool pretty, int depth);

// An array or object: members on lines of their own when pretty, "[]" and "{}" when empty.
template <class Range, class EmitOne>
void EmitMembers(std::string& out, const Range& r, char open, char close, std::string_view indent, bool pretty,
                 int depth, EmitOne one) {
  out += open;
  bool first = true;
  for (const auto& m : r) {
    if (!first) out += ',';
    first = false;
    NewLine(out, indent, pretty, depth + 1);
    one(m);
  }
  // first is still true when nothing was written, which keeps the closing bracket of an empty list
  // or object on the same line.
  if (!first) NewLine(out, indent, pretty, depth);
  out += close;
}

void EmitTo(std::string& out, const bj::value& jv, std::string_view indent, bool pretty, int depth) {
  switch (jv.kind()) {
    case bj::kind::null: out += "null"; return;
    case bj::kind::bool_: out += jv.get_bool() ? "true" : "false"; return;
    case bj::kind::int64: fmt::format_to(std::back_inserter(out), "{}", jv.get_int64()); return;
    case bj::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", jv.get_uint64()); return;
    case bj::kind::double_: AppendDouble(out, jv.get_double()); return;
    case bj::kind::string: Quote(out, jv.get_string()); return;
    case bj::kind::array:
      EmitMembers(out, jv.get_array(), '[', ']', indent, pretty, depth,
                  [&](const bj::value& e) { EmitTo(out, e, indent, pretty, depth + 1); });
      return;
    case bj::kind::object:
      EmitMembers(out, jv.get_object(), '{', '}', indent, pretty, depth, [&](const bj::key_value_pair& kv) {
        // Keys are quoted by the same rules as strings and follow the object's own order; nothing
        // is sorted here.
        Quote(out, kv.key());
        out += pretty ? ": " : ":";
        EmitTo(out, kv.value(), indent, pretty, depth + 1);
      });
      return;
  }
}

}  // namespace

std::string Serialize(const boost::json::value& jv, std::string_view indent) {
  return detail::Emit(jv, indent, !indent.empty());
}

void Writer::Flush() {
  if (!put_ || text_.empty()) return;
  // The piece is a view of text_, which is cleared right after, so put_ must be done with the
  // bytes when it returns.
  put_(text_);
  text_.clear();
}

namespace detail {

void AppendQuoted(std::string& out, std::string_view s) { Quote(out, s); }
// The json:: qualifier picks the function above; without it this one would call itself for ever.
void AppendDouble(std::string& out, double d) { json::AppendDouble(out, d); }
void AppendValue(std::string& out, const bj::value& jv) { EmitTo(out, jv, {}, false, 0); }

// pretty is separate from indent, so an empty indent can still give line breaks; Serialize ties
// the two together.
std::string Emit(const bj::value& jv, std::string_view indent, bool pretty) {
  std::string out;
  EmitTo(out, jv, indent, pretty, 0);
  return out;
}

// Goes through the float's shortest text so that 0.1f becomes the double 0.1, where a plain
// conversion gives 0.10000000149011612 and would be written with all those digits.
double ShortestAsDouble(float f) {
  if (!std::isfinite(f)) return f;
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  double d = f;
  std::from_chars(buf, end, d);
  return d;
}

//------------------------------------------------------------------------------
// Reading

namespace {

// Builds values as Boost's own parser does, but converts each double from its text with
// from_chars: Boost 1.81's conversion is one unit in the last place off for many
// 17-digit numbers, so a written double would not read back as itself.
struct Builder {
  // The parser reads these four limits from its handler and reports an error when a text exceeds
  // them.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // Finished children wait here until their container ends; push_object(n) or push_array(n) then
  // replaces the last n members or elements with one value.
  bj::value_stack st;
  // Holds the start of a number that is split between two pieces of input. Every number event must
  // clear it, integers too: if "12" were left over from a split integer, a later 4.5 would be read
  // as 124.5.
  std::string number;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) { st.push_object(n); return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) { st.push_array(n); return true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { st.push_chars(s); return true; }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { st.push_key(s); return true; }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { st.push_chars(s); return true; }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { st.push_string(s); return true; }
  bool on_number_part(bj::string_view s, bj::error_code&) { number.append(s.data(), s.size()); return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) { number.clear(); st.push_int64(i); return true; }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) { number.clear(); st.push_uint64(u); return true; }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    double exact = 0;
    // Out of range keeps the parser's value: infinity, which no field accepts, or zero.
    auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
    // The exact value is used only if from_chars took the whole literal.
    if (r.ec == std::errc() && r.ptr == number.data() + number.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) { st.push_bool(b); return true; }
  bool on_null(bj::error_code&) { st.push_null(); return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<bj::value> Parse(std::string_view text, bool whole) {
  try {
    bj::basic_parser<Builder> p(bj::parse_options{});
    // The stack has to be reset before the first value is pushed.
    p.handler().st.reset();
    bj::error_code ec;
    // false says that no more text follows, so a number at the very end, such as 12, counts as
    // complete.
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    // Empty or blank text is reported as an unexpected end too, whichever error the parser chose
    // for it.
    if (ec == bj::error::incomplete || (ec && text.find_first_not_of(" \t\n\r") == std::string_view::npos))
      return Failf("json: unexpected end of JSON input");
    if (ec) return Failf("json: {} at offset {}", ec.message(), n);
    // n is where the parser stopped. "1 x" fails with offset 2 when whole is set; without it, what
    // follows the first value is left unexamined.
    if (whole) {
      while (n < text.size() && IsBlank(text[n])) ++n;
      if (n < text.size()) {
        std::string c;
        Quote(c, text.substr(n, 1));
        return Failf("json: invalid character {} after top-level value at offset {}", c, n);
      }
    }
    return p.handler().st.release();
  } catch (const std::exception& e) {
    // Building the tree can throw, for instance when memory runs out; callers get an Error
    // instead.
    return Failf("json: {}", e.what());
  }
}

Result<bj::value> ParseFirstFrom(const PieceReader& read, std::size_t limit) {
  try {
    bj::basic_parser<Builder> p(bj::parse_options{});
    p.handler().st.reset();
    // What has been read (at most limit and a piece). A failure is reported from it, with some
    // text after it, as the whole text reports it: the parser places an error by what it can see
    // ahead, and one that resumes inside a token counts otherwise.
    std::string seen;
    // A number at the top level is not done when its piece ends, since more digits may follow; it
    // takes the next piece, or the empty one at the end, to finish it.
    while (!p.done()) {
      auto piece = read();
      if (!piece) return Fail(piece.error());
      seen.append(*piece);
      bool more = !piece->empty();
      bj::error_code ec;
      // The empty piece is passed with more false, which tells the parser that the text is over.
      p.write_some(more, more ? piece->data() : "", piece->size(), ec);
      if (ec) {
        // Reads up to about 4096 further bytes for the message only. If that read fails, the parse
        // error is still the one reported. A text that ended inside a value has more false
        // already, so nothing further is read and Parse reports the unexpected end.
        for (const std::size_t ahead = seen.size() + 4096; more && seen.size() < ahead;) {
          auto next = read();
          if (!next) break;
          seen.append(*next);
          more = !next->empty();
        }
        // Parsed again in one go to get the wording and offset; should that succeed, the first
        // error is reported without an offset.
        auto whole = Parse(seen, false);
        return Fail(whole ? Error{fmt::format("json: {}", ec.message())} : whole.error());
      }
      // Checked after the piece is parsed, so a value that ends within the piece crossing the
      // limit is accepted. With limit 100 and pieces of 64 bytes, the value may end anywhere in
      // the first 128.
      if (!p.done() && (!more || seen.size() >= limit))
        return Failf("json: the first value does not end within {} bytes", limit);
    }
    return p.handler().st.release();
  } catch (const std::exception& e) {
    return Failf("json: {}", e.what());
  }
}

Error KindError(const bj::value& jv, const Where* at, std::string_view type, std::string_view why) {
  std::string what;
  switch (jv.kind()) {
    case bj::kind::null: what = "null"; break;
    case bj::kind::bool_: what = "bool"; break;
    case bj::kind::string: what = "string"; break;
    case bj::kind::array: what = "array"; break;
    case bj::kind::object: what = "object"; break;
    case bj::kind::double_:
      // Infinity stands for a literal past the double range, whose digits are gone.
      what = std::isfinite(jv.get_double()) ? "number " + Emit(jv, {}, false) : "number out of range";
      break;
    // Both integer kinds land here and are shown with their digits.
    default: what = "number " + Emit(jv, {}, false);
  }
  std::string where = "value";
  if (at) {
    std::vector<std::string_view> fields;
    const Where* root = at;
    // The chain runs from the innermost field outwards through up. The inner names are collected
    // on the way and added in reverse after the outermost record, so Port inside field Net of
    // record Evm reads "field Evm.Net.Port".
    for (; root->up; root = root->up) fields.push_back(root->field);
    where = "field " + std::string(root->record) + "." + std::string(root->field);
    for (auto f = fields.rbegin(); f != fields.rend(); ++f) where += "." + std::string(*f);
  }
  Error e = Errorf("json: cannot unmarshal {} into {} of type {}", what, where, type);
  if (!why.empty()) e.text += fmt::format(": {}", why);
  return e;
}

// Folds only ASCII letters, independent of the locale; other bytes must be equal. The size check
// also keeps the index within b.
bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string ShortTypeName(const char* mangled) {
  std::string name = boost::core::demangle(mangled);
  std::size_t args = name.find('<');
  // Searches backwards from the first '<', so scopes inside template arguments are ignored:
  // "a::Box<b::C>" gives "Box<b::C>". Without a '<' the whole name is searched.
  std::size_t scope = name.rfind("::", args);
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

//------------------------------------------------------------------------------
// Base64 (standard alphabet, padded)

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string EncodeBase64(const Bytes& b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < b.size(); i += 3) {
    // Up to three bytes fill 24 bits from the top, which are read out six at a time. The single
    // byte 0x4D gives the digits 19 and 16, and two '=' stand for the absent bytes: "TQ==".
    std::uint32_t n = std::uint32_t(b[i]) << 16;
    if (i + 1 < b.size()) n |= std::uint32_t(b[i + 1]) << 8;
    if (i + 2 < b.size()) n |= b[i + 2];
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < b.size() ? kBase64[(n >> 6) & 63] : '=';
    out += i + 2 < b.size() ? kBase64[n & 63] : '=';
  }
  return out;
}

Status DecodeBase64(std::string_view text, Bytes& out) {
  // Line ends may break long Base64 text; they carry no data.
  std::vector<std::size_t> pos;
  // Keeps the offsets of the characters that count, so groups may span line ends while errors
  // still name the position in the original text.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' && text[i] != '\n') pos.push_back(i);
  auto bad = [&](std::size_t k) {
    return Failf("illegal base64 data at input byte {}", k < pos.size() ? pos[k] : text.size());
  };
  // Reports the start of the incomplete group: with six characters that count, the fifth.
  if (pos.size() % 4 != 0) return bad(pos.size() / 4 * 4);
  Bytes b;
  b.reserve(pos.size() / 4 * 3);
  for (std::size_t q = 0; q < pos.size(); q += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t k = q; k < q + 4; ++k) {
      char c = text[pos[k]];
      if (c == '=') {
        // Padding only closes the last group, after at least two digits.
        if (q + 4 != pos.size() || k < q + 2 || (k == q + 2 && text[pos[q + 3]] != '=')) return bad(k);
        ++pad;
        n <<= 6;
        continue;
      }
      int d = Base64Digit(c);
      // A digit after padding is as wrong as a character outside the alphabet.
      if (d < 0 || pad) return bad(k);
      n = n << 6 | static_cast<std::uint32_t>(d);
    }
    // Each '=' takes one byte off the group's three; the casts keep the low eight bits.
    b.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) b.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) b.push_back(static_cast<std::uint8_t>(n));
  }
  // Assigned only here, so out is unchanged when decoding fails.
  out = std::move(b);
  return {};
}

//------------------------------------------------------------------------------
// Time (RFC 3339)

namespace {
using namespace std::chrono;
constexpr std::int64_t kZeroTimeSeconds = -62135596800;  // 0001-01-01T00:00:00Z
}  // namespace

std::string FormatTime(const Time& t) {
  if (!t.at) return "0001-01-01T00:00:00Z";
  auto tp = time_point_cast<nanoseconds>(*t.at);
  // floor keeps ns from being negative: half a second before 1970 is second -1 plus 500000000 ns.
  auto secs = floor<seconds>(tp);
  auto ns = (tp - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  // If the local conversion fails, UTC is used and its zero offset writes "Z".
  if (!localtime_r(&tt, &tm)) gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns) {
    // Padding to nine digits keeps the leading zeros: 1000000 ns becomes "001000000" and then
    // "001". As ns is not zero, a digit always remains.
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + 'Z';
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that the division works on a positive number: -12600 gives
  // "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
}

Status ParseTime(std::string_view s, Time& out) {
  auto bad = [&] { return Failf("not an RFC 3339 time"); };
  std::size_t i = 0;
  // digits and lit both move the shared index i, so the order of calls below is the grammar
  // itself.
  auto digits = [&](std::size_t n, int& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  auto lit = [&](char c) { return i < s.size() && s[i] == c ? (++i, true) : false; };
  int y, mo, d, h, mi, sec;
  if (!(digits(4, y) && lit('-') && digits(2, mo) && lit('-') && digits(2, d) && lit('T') && digits(2, h) &&
        lit(':') && digits(2, mi) && lit(':') && digits(2, sec)))
    return bad();
  std::int64_t ns = 0;
  if (lit('.')) {
    std::size_t first = i;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000.
    for (std::int64_t scale = 100000000; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      ns += (s[i] - '0') * scale;  // digits past the ninth add nothing
    if (i == first) return bad();
  }
  std::int64_t off = 0;
  if (!lit('Z')) {
    int sign = lit('+') ? 1 : lit('-') ? -1 : 0;
    int oh, om;
    if (!sign || !digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    // Seconds east of UTC, subtracted below: 16:04:40+01:00 is the instant 15:04:40Z.
    off = sign * (oh * 3600 + om * 60);
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return Failf("time field out of range");
  std::int64_t at = sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + sec - off;
  // Compared after the offset is applied, so "0001-01-01T01:00:00+01:00" is the zero time too. It
  // must come before the overflow check, because that year does not fit in 64-bit nanoseconds.
  if (at == kZeroTimeSeconds && ns == 0) {
    out.at.reset();
    return {};
  }
  std::int64_t total = 0;
  // A 64-bit count of nanoseconds spans roughly the years 1677 to 2262; a date such as 9999-01-01
  // is well formed but fails here, with out unchanged.
  if (__builtin_mul_overflow(at, std::int64_t{1000000000}, &total) || __builtin_add_overflow(total, ns, &total))
    return Failf("time out of range");
  out.at = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(total)));
  return {};
}

}  // namespace detail

}  // namespace plat::json
