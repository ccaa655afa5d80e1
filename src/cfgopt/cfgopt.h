// Command-line options declared by the fields of a configuration record: each settable bool,
// int (64-bit) or string field is one option named after the field (flagName), with help text,
// default and bounds from its declaration tag. The record embeds an Options record first; a
// descriptor table written by hand beside the record lists its fields in declaration order.
//
//   struct Settings {
//     cfgopt::Options Options;
//     bool Help = false;
//     std::int64_t Port = 0;
//     std::vector<std::string> Args;
//   };
//   std::vector<cfgopt::Field> fields(Settings& s) {
//     return {cfgopt::Bind("Options", s.Options, R"(help:"My tool")"),
//             cfgopt::Bind("Help", s.Help, R"(help:"Display this help text" call:"Usage")"),
//             cfgopt::Bind("Port", s.Port, R"(help:"Choose port number" default:"3262")"),
//             cfgopt::Bind("Args", s.Args, R"(min:"0" max:"0")")};
//   }
//   Settings s;
//   if (auto st = cfgopt::ParseOptions(fields(s), argv); !st) ...  // argv[0]: the program
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/flag/flag.h"

namespace cfgopt {

enum class flagType : int { Bool = 0, Int = 1, String = 2 };

struct boolTypeFlag {
  bool dflt = false;
  std::shared_ptr<bool> v;  // the parser's value cell
};
struct intTypeFlag {
  std::int64_t min = 0, max = 0;  // both 0: no range check
  std::int64_t dflt = 0;
  std::shared_ptr<std::int64_t> v;
};
struct stringTypeFlag {
  std::string dflt;
  std::shared_ptr<std::string> v;
};

// One declared option; name is the record's field name ("NwVersion"), not the option's.
struct flagInfo {
  flagType fType = flagType::Bool;
  std::string name;
  std::string usage;
  int fldNdx = 0;
  boolTypeFlag boolFlag;
  intTypeFlag intFlag;
  stringTypeFlag stringFlag;
};

// Embedded first in the record: the program description and the declared options.
struct Options {
  std::string Version;
  std::string Usage;
  std::int64_t ArgsMin = 0;
  std::int64_t ArgsMax = 0;
  std::string ArgsHelp;
  std::vector<flagInfo> flags;                                 // field order; rebuilt by ParseOptions
  std::shared_ptr<const plat::flag::FlagSet> commandLine;      // the parser, for printUsage
};

// One field of the record: its name, type name ("bool", "int", "string"; any other is refused
// when it is settable), whether it is settable (internal fields are lower camel case), its
// declaration tag, and how to store an option's value in it.
using Value = std::variant<bool, std::int64_t, std::string>;
struct Field {
  std::string name;
  std::string typeName;
  bool settable = true;
  std::string tag;
  std::function<void(const Value&)> set;
  Options* options = nullptr;  // the embedded record (field "Options" only)
};

// Describe a field of the record by reference; settable when name begins with a capital.
Field Bind(std::string name, bool& field, std::string tag);
Field Bind(std::string name, std::int64_t& field, std::string tag);
Field Bind(std::string name, std::string& field, std::string tag);
Field Bind(std::string name, std::vector<std::string>& field, std::string tag);  // "[]string"
Field Bind(std::string name, Options& field, std::string tag);

// Declares one option per settable field, parses argv (argv[0] is the program's path), copies
// the values into the record and handles the help option. Ends the process on a bad command
// line (status 2) or with -help (status 0). Returns success, or the Error of a tag value that
// does not convert, "<name> is UNKNOWN type\n", or "out of range".
plat::Status ParseOptions(const std::vector<Field>& record, const std::vector<std::string>& argv);

// Writes "<program>: <Usage>" (and " <ArgsHelp>") to standard output and the option list to
// standard error, then ends the process with status 0.
[[noreturn]] void printUsage(const Options& options);

// The value of each key in a tag `help:"Text" default:"3"`; the empty text for a key it lacks.
std::map<std::string, std::string> parseTags(std::string_view tag, const std::vector<std::string>& keys);

// The option name of a field: "NwVersion" gives "nw-version", "Help" gives "help".
std::string flagName(std::string_view fieldName);

}  // namespace cfgopt
