/*
 * Converts between HTTP text and values: percent-escaped paths, HTML-safe text, the last element
 * of a path, dates and the statuses that carry a body. Date reading does the most work:
 * ParseHTTPDate runs a fresh DateReader over the whole text for each of three layouts, and ToTime
 * checks and converts the fields of the first that fits. The functions share only the constant
 * name tables, whose order matters to reading and formatting alike.
 */
#include <array>
#include <cctype>
#include <ctime>

#include "platform/http/internal.h"
#include "platform/strings/strings.h"

namespace plat::http::internal {
namespace {

// Sunday comes first because FormatHTTPDate indexes this table with tm_wday.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// January is at 0, as in tm_mon, so ParseHTTPDate adds 1 to the index it finds.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// '%' is not kept, so EscapePath escapes text that is already escaped once more: "%41" becomes
// "%2541". '?' and '#' are escaped too, or they would end the path within a URL.
bool KeepInPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// A cursor over a date text; every step fails softly so one check at the end suffices.
struct DateReader {
  std::string_view s;
  bool ok = true;

  bool Lit(std::string_view lit) {
    if (!ok || !s.starts_with(lit)) return ok = false;
    s.remove_prefix(lit.size());
    return true;
  }
  // digits: exact count, or 1..max when minimal
  int Num(std::size_t digits, bool exact = true) {
    // After a failure the result is 0, which looks like a valid number, so only ok tells whether
    // it counts.
    if (!ok) return 0;
    std::size_t n = 0;
    while (n < s.size() && n < digits && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    if (n == 0 || (exact && n != digits)) return ok = false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    s.remove_prefix(n);
    return v;
  }
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    if (!ok) return 0;
    // The first name that is a prefix wins: "Sunday" matches "Sun" in kDays, and it is the
    // following Lit(", ") that rejects the layout.
    for (std::size_t i = 0; i < N; ++i)
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    return ok = false;
  }
  // "08:49:37", the hour with one or two digits
  void Clock(int& hh, int& mm, int& ss) {
    hh = Num(2, false);
    Lit(":");
    mm = Num(2);
    Lit(":");
    ss = Num(2);
  }
  void Zone() {
    std::size_t n = 0;
    while (n < s.size() && std::isupper(static_cast<unsigned char>(s[n]))) ++n;
    // Takes three to five capitals, such as "GMT" or "CEST", and nothing uses which zone it was.
    if (n < 3 || n > 5) ok = false;
    s.remove_prefix(n);
  }
};

std::optional<Time> ToTime(int year, int month, int day, int hh, int mm, int ss) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Checked before the year is clamped, so 31 Feb is refused in a far year too. A leap second, 60,
  // is refused as well.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  // Beyond what the clock holds: the far ends still compare the right way.
  if (year < 1678) return Time::min();
  if (year > 2261) return Time::max();
  return Time(sys_days(ymd)) + hours(hh) + minutes(mm) + seconds(ss);
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view s) { return strings::PercentDecode(s, false); }

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A colon in the first segment would read as a URL scheme, so "a:b" becomes "./a:b"; "/a:b" has
  // an empty first segment and needs no prefix.
  std::string_view first = path.substr(0, path.find('/'));
  if (first.find(':') != std::string_view::npos) out = "./";
  for (unsigned char c : path) {
    if (KeepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // One pass over the input means the '&' of an entity just written is not escaped again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string BasePath(std::string_view path) {
  // Tested before the slashes are stripped, because afterwards an empty path means it held nothing
  // but slashes: "" gives ".", "///" gives "/", and "/a/b/" gives "b".
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string FormatHTTPDate(Time t) {
  // floor rounds towards the past, so half a second before 1970 formats as 23:59:59 and not as
  // 00:00:00.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Time> ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    DateReader r{s};
    // The weekday must be a known name but is not compared with the date.
    r.Name(kDays), r.Lit(", ");
    int d = r.Num(2);
    r.Lit(" ");
    int mon = r.Name(kMonths) + 1;
    r.Lit(" ");
    int y = r.Num(4);
    r.Lit(" ");
    // Clock assigns all three even after an earlier failure, as Num then returns 0.
    int hh, mm, ss;
    r.Clock(hh, mm, ss);
    r.Lit(" GMT");
    // Once a layout fits to the last character its answer is final, even when ToTime finds the
    // date impossible.
    if (r.ok && r.s.empty()) return ToTime(y, mon, d, hh, mm, ss);
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT" (any zone name counts as GMT)
  {
    DateReader r{s};
    r.Name(kLongDays), r.Lit(", ");
    int d = r.Num(2);
    r.Lit("-");
    int mon = r.Name(kMonths) + 1;
    r.Lit("-");
    int y = r.Num(2);
    // Two-digit years pivot at 69: 94 is 1994, 69 is 1969 and 68 is 2068.
    y += y >= 69 ? 1900 : 2000;
    r.Lit(" ");
    int hh, mm, ss;
    r.Clock(hh, mm, ss);
    r.Lit(" ");
    r.Zone();
    if (r.ok && r.s.empty()) return ToTime(y, mon, d, hh, mm, ss);
  }
  // "Sun Nov  6 08:49:37 1994"
  {
    DateReader r{s};
    r.Name(kDays), r.Lit(" ");
    int mon = r.Name(kMonths) + 1;
    r.Lit(" ");
    // A one-digit day is padded with a second space, as in "Nov  6"; "Nov 16" has none to drop.
    if (r.s.starts_with(" ")) r.s.remove_prefix(1);
    int d = r.Num(2, false);
    r.Lit(" ");
    int hh, mm, ss;
    r.Clock(hh, mm, ss);
    r.Lit(" ");
    int y = r.Num(4);
    if (r.ok && r.s.empty()) return ToTime(y, mon, d, hh, mm, ss);
  }
  return std::nullopt;
}

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

}  // namespace plat::http::internal
