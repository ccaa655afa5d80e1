// A command-line option parser: boolean, integer and text options written with one or two
// dashes, values after "=" (or, for a non-boolean, in the next argument); "--" or the first
// argument that is not an option ends the options.
//
//   plat::flag::FlagSet fs(argv[0], plat::flag::ErrorHandling::ExitOnError);
//   auto port = *fs.Int("port", 3262, "Choose port number");
//   auto rest = fs.Parse(args);  // args after the program's path; *port now holds the value
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace plat::flag {

// What Parse does with a bad command line once it has written the error and the usage.
enum class ErrorHandling { ContinueOnError, ExitOnError };

class FlagSet {
 public:
  // name is the program's path as given; the usage begins "Usage of <name>:".
  FlagSet(std::string name, ErrorHandling handling);

  // Declare an option with its default and help text. Each returns the option's value cell,
  // or the Error "flag redefined: <name>" when the name is taken.
  Result<std::shared_ptr<bool>> Bool(const std::string& name, bool dflt, std::string usage);
  Result<std::shared_ptr<std::int64_t>> Int(const std::string& name, std::int64_t dflt, std::string usage);
  Result<std::shared_ptr<std::string>> String(const std::string& name, std::string dflt, std::string usage);

  // Error lines and usage go to file (standard error at first), or are appended to sink.
  void SetOutput(std::FILE* file);
  void SetOutput(std::string* sink);

  // Reads args (those after the program's path) into the value cells. Returns the positional
  // arguments. A bad command line, or an undeclared -h/-help, writes the error line and the
  // usage, then ends the process with status 2 (ExitOnError) or returns the Error
  // (ContinueOnError; ErrHelp() for help).
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // Writes the option list, one line per option sorted by name: "  -port=3262: Choose port number".
  void PrintDefaults() const;

  // The program's path given at construction.
  const std::string& Name() const { return name_; }

  // End of public API.
 private:
  using Cell = std::variant<std::shared_ptr<bool>, std::shared_ptr<std::int64_t>, std::shared_ptr<std::string>>;
  struct Flag {
    std::string usage;
    std::string defValue;  // the default as the option list shows it
    Cell cell;
  };
  Status declare(const std::string& name, Flag flag);
  Result<bool> parseOne(std::vector<std::string>& args);
  Error failf(std::string message);
  void usage() const;
  void write(std::string_view text) const;

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag> formal_;
  std::FILE* file_ = stderr;
  std::string* sink_ = nullptr;
};

// The Error of -h or -help when no option of that name is declared.
inline Error ErrHelp() { return Error{"flag: help requested"}; }

// A signed 64-bit integer with its base taken from the prefix: optional sign, then decimal, 0x hexadecimal or
// leading-0 octal; nothing else (no 0b, 0o or "_"). Returns the value or the Error
// `strconv.ParseInt: parsing "x": invalid syntax` (or `value out of range`).
Result<std::int64_t> ParseInt(std::string_view s);

// A truth value: 1 t T TRUE true True / 0 f F FALSE false False. Returns the value
// or the Error `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

}  // namespace plat::flag
