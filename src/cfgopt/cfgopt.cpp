/*
 * Turns a record of named, tagged fields into command line options, parses argv and writes the
 * results back through each field's setter. Bind describes a field by name, type name, tag and
 * setter; ParseOptions then declares an option for each settable field, parses the command line
 * once, and only afterwards copies the values. The Options object found in the record is the
 * shared state: it holds the parser, the usage texts and the list of declared options that the
 * copy step and printUsage read. Tags are read as key:"value" pairs by a small parser of their
 * own, and option names are derived from the capitals in field names.
 */
#include "cfgopt/cfgopt.h"

#include <array>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "platform/exit/exit.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace cfgopt {

namespace flag = plat::flag;

namespace {

//-----------------------------------------------------------------------------
// Upper-case letters (Unicode Lu) and their lower-case forms

// A run of capitals from lo to hi (every second code point when step is 2), each lower-cased
// by adding delta. Covers the cased alphabets (Latin, Greek, Cyrillic, Armenian, Georgian,
// Cherokee, Glagolitic, Coptic, fullwidth, Deseret, Osage); capitals elsewhere are copied.
struct CaseRun {
  // Both ends are inclusive.
  char32_t lo, hi;
  // With step 2 capitals and small letters alternate: in the run from 0x100 to 0x12E, 0x100 is a
  // capital and 0x101 is not.
  int step;
  // May be negative: 0x178 with -121 gives 0xFF.
  int delta;
};
// The runs must not overlap, because capitalRun lets the first range that contains a code point
// decide.
constexpr std::array kCapitals{
    CaseRun{0x41, 0x5A, 1, 32},          CaseRun{0xC0, 0xD6, 1, 32},          CaseRun{0xD8, 0xDE, 1, 32},
    CaseRun{0x100, 0x12E, 2, 1},         CaseRun{0x130, 0x130, 1, -199},      CaseRun{0x132, 0x136, 2, 1},
    CaseRun{0x139, 0x147, 2, 1},         CaseRun{0x14A, 0x176, 2, 1},         CaseRun{0x178, 0x178, 1, -121},
    CaseRun{0x179, 0x17D, 2, 1},         CaseRun{0x1C4, 0x1C4, 1, 2},         CaseRun{0x1C7, 0x1C7, 1, 2},
    CaseRun{0x1CA, 0x1CA, 1, 2},         CaseRun{0x1CD, 0x1DB, 2, 1},         CaseRun{0x1DE, 0x1EE, 2, 1},
    CaseRun{0x1F1, 0x1F1, 1, 2},         CaseRun{0x1F8, 0x21E, 2, 1},         CaseRun{0x222, 0x232, 2, 1},
    CaseRun{0x246, 0x24E, 2, 1},         CaseRun{0x370, 0x372, 2, 1},         CaseRun{0x376, 0x376, 1, 1},
    CaseRun{0x37F, 0x37F, 1, 116},       CaseRun{0x386, 0x386, 1, 38},        CaseRun{0x388, 0x38A, 1, 37},
    CaseRun{0x38C, 0x38C, 1, 64},        CaseRun{0x38E, 0x38F, 1, 63},        CaseRun{0x391, 0x3A1, 1, 32},
    CaseRun{0x3A3, 0x3AB, 1, 32},        CaseRun{0x3CF, 0x3CF, 1, 8},         CaseRun{0x3D8, 0x3EE, 2, 1},
    CaseRun{0x3F4, 0x3F4, 1, -60},       CaseRun{0x3F7, 0x3F7, 1, 1},         CaseRun{0x3F9, 0x3F9, 1, -7},
    CaseRun{0x3FA, 0x3FA, 1, 1},         CaseRun{0x3FD, 0x3FF, 1, -130},      CaseRun{0x400, 0x40F, 1, 80},
    CaseRun{0x410, 0x42F, 1, 32},        CaseRun{0x460, 0x480, 2, 1},         CaseRun{0x48A, 0x4BE, 2, 1},
    CaseRun{0x4C0, 0x4C0, 1, 15},        CaseRun{0x4C1, 0x4CD, 2, 1},         CaseRun{0x4D0, 0x52E, 2, 1},
    CaseRun{0x531, 0x556, 1, 48},        CaseRun{0x10A0, 0x10C5, 1, 7264},    CaseRun{0x10C7, 0x10C7, 1, 7264},
    CaseRun{0x10CD, 0x10CD, 1, 7264},    CaseRun{0x13A0, 0x13EF, 1, 38864},   CaseRun{0x13F0, 0x13F5, 1, 8},
    CaseRun{0x1C90, 0x1CBA, 1, -3008},   CaseRun{0x1CBD, 0x1CBF, 1, -3008},   CaseRun{0x1E00, 0x1E94, 2, 1},
    CaseRun{0x1E9E, 0x1E9E, 1, -7615},   CaseRun{0x1EA0, 0x1EFE, 2, 1},       CaseRun{0x1F08, 0x1F0F, 1, -8},
    CaseRun{0x1F18, 0x1F1D, 1, -8},      CaseRun{0x1F28, 0x1F2F, 1, -8},      CaseRun{0x1F38, 0x1F3F, 1, -8},
    CaseRun{0x1F48, 0x1F4D, 1, -8},      CaseRun{0x1F59, 0x1F5F, 2, -8},      CaseRun{0x1F68, 0x1F6F, 1, -8},
    CaseRun{0x1FB8, 0x1FB9, 1, -8},      CaseRun{0x1FBA, 0x1FBB, 1, -74},     CaseRun{0x1FC8, 0x1FCB, 1, -86},
    CaseRun{0x1FD8, 0x1FD9, 1, -8},      CaseRun{0x1FDA, 0x1FDB, 1, -100},    CaseRun{0x1FE8, 0x1FE9, 1, -8},
    CaseRun{0x1FEA, 0x1FEB, 1, -112},    CaseRun{0x1FEC, 0x1FEC, 1, -7},      CaseRun{0x1FF8, 0x1FF9, 1, -128},
    CaseRun{0x1FFA, 0x1FFB, 1, -126},    CaseRun{0x2126, 0x2126, 1, -7517},   CaseRun{0x212A, 0x212A, 1, -8383},
    CaseRun{0x212B, 0x212B, 1, -8262},   CaseRun{0x2132, 0x2132, 1, 28},      CaseRun{0x2C00, 0x2C2F, 1, 48},
    CaseRun{0x2C80, 0x2CE2, 2, 1},       CaseRun{0xA640, 0xA66C, 2, 1},       CaseRun{0xA680, 0xA69A, 2, 1},
    CaseRun{0xFF21, 0xFF3A, 1, 32},      CaseRun{0x10400, 0x10427, 1, 40},    CaseRun{0x104B0, 0x104D3, 1, 40},
};

// The run holding capital r, or nullptr when r is no capital.
const CaseRun* capitalRun(char32_t r) {
  for (const auto& run : kCapitals)
    if (r >= run.lo && r <= run.hi) return (r - run.lo) % run.step == 0 ? &run : nullptr;
  return nullptr;
}

// Only the first character counts, so a name starting with a small letter, or an empty one, makes
// a field that is not settable.
bool isUpper(std::string_view s) { return !s.empty() && capitalRun(plat::strings::DecodeRune(s, 0).r) != nullptr; }

//-----------------------------------------------------------------------------
// Declaration tags

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unquotes a double-quoted text with backslash escapes; false when q is no valid quoted text.
bool unquote(std::string_view q, std::string& out) {
  // The length test comes first: it keeps front and back off an empty text and stops a lone quote
  // from serving as both ends.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  out.clear();
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    // A bare quote inside the text would have ended it earlier, so it is refused, as is a raw line
    // break.
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      const auto rn = plat::strings::DecodeRune(q, i);
      // Width 1 marks a byte that is not valid UTF-8; a properly encoded U+FFFD is three bytes
      // wide and passes.
      if (rn.r == 0xFFFD && rn.width == 1) return false;
      out.append(q.substr(i, rn.width));
      i += rn.width;
      continue;
    }
    // A backslash with nothing after it.
    if (++i == q.size()) return false;
    const char e = q[i++];
    // The two texts run in parallel: 'n' is at index 3 of kSimple, and index 3 of kMeaning is the
    // line feed.
    static constexpr std::string_view kSimple = "abfnrtv\\\"", kMeaning = "\a\b\f\n\r\t\v\\\"";
    if (auto k = kSimple.find(e); k != std::string_view::npos) {
      out += kMeaning[k];
    } else if (e == 'x' || e == 'u' || e == 'U') {
      // The digit count is exact, not a maximum. Eight hex digits just fill the 32 bits of v, so
      // the shift below loses nothing.
      const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > q.size()) return false;
      char32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int h = hexValue(q[i + k]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<char32_t>(h);
      }
      i += n;
      if (e == 'x') {
        out += static_cast<char>(v);  // a raw byte
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        plat::strings::AppendRune(out, v);
      }
    } else if (e >= '0' && e <= '7') {
      // Octal escapes take exactly three digits, of which e is the first: \101 is 64 + 0 + 1 = 65,
      // 'A'. \400 would be 256 and fails the byte limit below.
      if (i + 2 > q.size()) return false;
      unsigned v = static_cast<unsigned>(e - '0');
      for (std::size_t k = 0; k < 2; ++k) {
        if (q[i + k] < '0' || q[i + k] > '7') return false;
        v = v * 8 + static_cast<unsigned>(q[i + k] - '0');
      }
      i += 2;
      if (v > 255) return false;
      out += static_cast<char>(v);
    } else {
      return false;
    }
  }
  return true;
}

// The value of key in tag, or "" (also when the tag is malformed before the key).
std::string lookupTag(std::string_view tag, std::string_view key) {
  // Each turn takes one name:"value" pair off the front of tag; the first pair with the wanted
  // name decides.
  while (!tag.empty()) {
    std::size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7F)
      ++i;
    // The name must be followed at once by a colon and a quote. The length test comes before the
    // two reads so that they stay inside tag.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    const std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    // Starts after the opening quote and steps over a backslash together with the next character,
    // so \" does not end the value. The step can pass the end, hence >= in the next test.
    i = 1;
    while (i < tag.size() && tag[i] != '"') i += tag[i] == '\\' ? 2 : 1;
    if (i >= tag.size()) break;
    const std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    // Only the wanted value is unquoted, so a bad escape under another key does no harm here. A
    // bad one under this key reads as "".
    if (name == key) {
      std::string value;
      return unquote(quoted, value) ? value : std::string();
    }
  }
  return {};
}

//-----------------------------------------------------------------------------
// Declaring the options

// An integer tag value; the empty text reads as 0 when emptyIsZero.
plat::Status tagInt(const std::string& text, bool emptyIsZero, std::int64_t& out) {
  // Lets an absent tag stand for 0 where the caller allows it; otherwise the empty text goes to
  // ParseInt like any other. On failure out keeps its old value.
  if (text.empty() && emptyIsZero) {
    out = 0;
    return {};
  }
  auto v = flag::ParseInt(text);
  if (!v) return plat::Fail(v.error());
  out = *v;
  return {};
}

// Declares the option of one settable field with the parser and fills its flagInfo.
plat::Status declareField(flag::FlagSet& fs, const Field& f, flagInfo& info) {
  auto t = parseTags(f.tag, {"help", "default", "min", "max", "call"});
  info.name = f.name;
  info.usage = t["help"];
  const std::string option = flagName(f.name);
  if (f.typeName == "bool") {
    info.fType = flagType::Bool;
    // Any other text, such as "TRUE" or "yes", means false.
    info.boolFlag.dflt = t["default"] == "1" || t["default"] == "true";
    auto v = fs.Bool(option, info.boolFlag.dflt, info.usage);
    if (!v) return plat::Fail(v.error());
    // This is where the parser keeps the value, not the value itself; copyValue reads through it
    // after Parse has run.
    info.boolFlag.v = *v;
  } else if (f.typeName == "int") {
    info.fType = flagType::Int;
    auto& i = info.intFlag;
    // Absent tags read as 0, and min and max both 0 mean no limit in copyValue.
    for (auto [key, dst] : {std::pair{"default", &i.dflt}, {"min", &i.min}, {"max", &i.max}})
      if (auto st = tagInt(t[key], true, *dst); !st) return st;
    auto v = fs.Int(option, i.dflt, info.usage);
    if (!v) return plat::Fail(v.error());
    i.v = *v;
  } else if (f.typeName == "string") {
    info.fType = flagType::String;
    info.stringFlag.dflt = t["default"];
    auto v = fs.String(option, info.stringFlag.dflt, info.usage);
    if (!v) return plat::Fail(v.error());
    info.stringFlag.v = *v;
  } else {
    // Also reached by a settable list or Options field whose name is not Args or Options, since
    // ParseOptions handles those two by name.
    return plat::Failf("{} is UNKNOWN type\n", f.name);
  }
  return {};
}

// Copies one parsed option into its field.
plat::Status copyValue(const flagInfo& info, const Field& f, const Options& opts) {
  switch (info.fType) {
    case flagType::Bool:
      f.set(*info.boolFlag.v);
      // printUsage ends the process, so fields after Help are not copied. Fields before it have
      // already been copied and range-checked.
      if (info.name == "Help" && *info.boolFlag.v) printUsage(opts);
      break;
    case flagType::Int: {
      const auto& i = info.intFlag;
      const std::int64_t v = *i.v;
      // Limits are inclusive, and a single one leaves the other at 0 and in force: min -5 alone
      // accepts -5 to 0. A value that came from the default is checked too.
      if ((i.min != 0 || i.max != 0) && (v < i.min || v > i.max)) return plat::Failf("out of range");
      f.set(v);
      break;
    }
    case flagType::String:
      f.set(*info.stringFlag.v);
      break;
  }
  return {};
}

// The setter holds a reference to field, so the bound variable must outlive the Field. typeName
// must match T: it selects the branch that later calls the setter, and std::get throws on a value
// of another type.
template <class T>
Field bindValue(std::string name, T& field, std::string typeName, std::string tag) {
  // Worked out before name is moved from in the next statement.
  const bool settable = isUpper(name);
  return Field{std::move(name), std::move(typeName), settable, std::move(tag),
               [&field](const Value& v) { field = std::get<T>(v); }};
}

}  // namespace

//-----------------------------------------------------------------------------
// Public functions

Field Bind(std::string name, bool& field, std::string tag) {
  return bindValue(std::move(name), field, "bool", std::move(tag));
}
Field Bind(std::string name, std::int64_t& field, std::string tag) {
  return bindValue(std::move(name), field, "int", std::move(tag));
}
Field Bind(std::string name, std::string& field, std::string tag) {
  return bindValue(std::move(name), field, "string", std::move(tag));
}
// Has no setter, so such a field can only be Args, which ParseOptions reads for its tag alone, or
// one that is not settable.
Field Bind(std::string name, std::vector<std::string>& field, std::string tag) {
  const bool settable = isUpper(name);
  return Field{std::move(name), "[]string", settable, std::move(tag), nullptr};
}
// Passes the object's address instead of a setter; ParseOptions fills the object through it, so it
// must stay alive.
Field Bind(std::string name, Options& field, std::string tag) {
  const bool settable = isUpper(name);
  return Field{std::move(name), "Options", settable, std::move(tag), nullptr, &field};
}

std::map<std::string, std::string> parseTags(std::string_view tag, const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  // Every requested key gets an entry, so callers can index the result freely but cannot tell an
  // absent key from an empty value.
  for (const auto& k : keys) out[k] = lookupTag(tag, k);
  return out;
}

std::string flagName(std::string_view fieldName) {
  std::string out;
  for (std::size_t i = 0; i < fieldName.size();) {
    const auto rn = plat::strings::DecodeRune(fieldName, i);
    if (const CaseRun* run = capitalRun(rn.r)) {
      // Every capital but a leading one gets a dash: "MaxSize" becomes "max-size", and "ID"
      // becomes "i-d".
      if (i != 0) out += '-';
      plat::strings::AppendRune(out, static_cast<char32_t>(static_cast<int>(rn.r) + run->delta));
    } else {
      plat::strings::AppendRune(out, rn.r);
    }
    i += rn.width;
  }
  return out;
}

plat::Status ParseOptions(const std::vector<Field>& record, const std::vector<std::string>& argv) {
  Options* opts = nullptr;
  // Searched for ahead of the main loop because fields before Options in the record already need
  // it. With several, the last one wins.
  for (const auto& f : record)
    if (f.name == "Options" && f.options) opts = f.options;
  if (!opts) return plat::Failf("no Options field in the record");
  opts->flags.clear();

  auto fs = std::make_shared<flag::FlagSet>(argv.empty() ? std::string() : argv[0],
                                            flag::ErrorHandling::ExitOnError);
  // Shared with opts so that the parser is still there when printUsage asks for its name and
  // defaults.
  opts->commandLine = fs;
  for (std::size_t ndx = 0; ndx < record.size(); ++ndx) {
    const Field& f = record[ndx];
    if (!f.settable) continue;
    if (f.name == "Options") {
      auto t = parseTags(f.tag, {"help", "system", "user"});
      opts->Usage = t["help"];
    } else if (f.name == "Args") {
      auto t = parseTags(f.tag, {"help", "min", "max"});
      opts->ArgsHelp = t["help"];
      // Unlike the limits of an option, an empty min or max is not taken as 0 here.
      if (auto st = tagInt(t["min"], false, opts->ArgsMin); !st) return st;
      if (auto st = tagInt(t["max"], false, opts->ArgsMax); !st) return st;
    } else {
      flagInfo info;
      // Skipped fields, Options and Args get no entry in flags, so positions there differ from
      // those in record; this index leads back to the field.
      info.fldNdx = static_cast<int>(ndx);
      if (auto st = declareField(*fs, f, info); !st) return st;
      opts->flags.push_back(std::move(info));
    }
  }

  // An empty argv gives an empty range; begin() + 1 would be past its end.
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  (void)fs->Parse(args);  // a bad command line ends the process; positional arguments are not kept

  // Copies in record order and stops at the first failure, leaving the fields before it already
  // set.
  for (const auto& info : opts->flags)
    if (auto st = copyValue(info, record[static_cast<std::size_t>(info.fldNdx)], *opts); !st) return st;
  plat::log::Print("Command line options parsed");
  return {};
}

void printUsage(const Options& options) {
  const std::string program = options.commandLine ? options.commandLine->Name() : std::string();
  std::string line = fmt::format("{}: {}", program, options.Usage);
  line += options.ArgsHelp.empty() ? std::string("\n") : fmt::format(" {}\n", options.ArgsHelp);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Pushes the usage line out before PrintDefaults writes the option list.
  std::fflush(stdout);
  if (options.commandLine) options.commandLine->PrintDefaults();
  plat::Exit(0);
}

}  // namespace cfgopt
