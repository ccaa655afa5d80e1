#include "platform/flag/flag.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "platform/exit/exit.h"
#include "platform/strings/strings.h"

namespace plat::flag {

//-----------------------------------------------------------------------------
// Declarations and output

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}

// emplace leaves an existing entry alone, so after a duplicate the first declaration and its cell
// stay in force.
Status FlagSet::declare(const std::string& name, Flag flag) {
  if (!formal_.emplace(name, std::move(flag)).second) return Failf("flag redefined: {}", name);
  return {};
}

Result<std::shared_ptr<bool>> FlagSet::Bool(const std::string& name, bool dflt, std::string usage) {
  auto cell = std::make_shared<bool>(dflt);
  if (auto st = declare(name, {std::move(usage), dflt ? "true" : "false", cell}); !st) return Fail(st.error());
  return cell;
}

Result<std::shared_ptr<std::int64_t>> FlagSet::Int(const std::string& name, std::int64_t dflt,
                                                   std::string usage) {
  auto cell = std::make_shared<std::int64_t>(dflt);
  if (auto st = declare(name, {std::move(usage), fmt::format("{}", dflt), cell}); !st) return Fail(st.error());
  return cell;
}

Result<std::shared_ptr<std::string>> FlagSet::String(const std::string& name, std::string dflt,
                                                     std::string usage) {
  auto cell = std::make_shared<std::string>(dflt);
  if (auto st = declare(name, {std::move(usage), strings::QuoteText(dflt), cell}); !st) return Fail(st.error());
  return cell;
}

void FlagSet::SetOutput(std::FILE* file) {
  file_ = file;
  sink_ = nullptr;
}

// A non-null sink takes precedence over file_ in write; choosing a file again clears it.
void FlagSet::SetOutput(std::string* sink) { sink_ = sink; }

void FlagSet::write(std::string_view text) const {
  if (sink_) {
    sink_->append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

void FlagSet::PrintDefaults() const {
  std::string out;
  // Text defaults are already quoted, so one format serves every kind.
  for (const auto& [name, f] : formal_) out += fmt::format("  -{}={}: {}\n", name, f.defValue, f.usage);
  write(out);
}

void FlagSet::usage() const {
  write(fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

Error FlagSet::failf(std::string message) {
  write(message + "\n");
  usage();
  return Error{std::move(message)};
}

//-----------------------------------------------------------------------------
// Parsing

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest(args.rbegin(), args.rend());  // back() is the next argument
  for (;;) {
    auto more = parseOne(rest);
    if (!more) {
      if (handling_ == ErrorHandling::ExitOnError) Exit(2);
      return Fail(more.error());
    }
    if (!*more) break;
  }
  return std::vector<std::string>(rest.rbegin(), rest.rend());
}

// Reads one option off the back of args; false once the options have ended.
Result<bool> FlagSet::parseOne(std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string s = args.back();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      args.pop_back();
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(failf(fmt::format("bad flag syntax: {}", s)));
  args.pop_back();

  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return Fail(ErrHelp());
    }
    return Fail(failf(fmt::format("flag provided but not defined: -{}", name)));
  }

  if (auto* b = std::get_if<std::shared_ptr<bool>>(&it->second.cell)) {
    if (!hasValue) {
      **b = true;
      return true;
    }
    auto v = ParseBool(value);
    if (!v)
      return Fail(
          failf(fmt::format("invalid boolean value {} for  -{}: {}", strings::QuoteText(value), name, v.error())));
    **b = *v;
    return true;
  }

  if (!hasValue && !args.empty()) {
    value = args.back();
    args.pop_back();
    hasValue = true;
  }
  if (!hasValue) return Fail(failf(fmt::format("flag needs an argument: -{}", name)));
  if (auto* i = std::get_if<std::shared_ptr<std::int64_t>>(&it->second.cell)) {
    auto v = ParseInt(value);
    if (!v)
      return Fail(failf(fmt::format("invalid value {} for flag -{}: {}", strings::QuoteText(value), name, v.error())));
    **i = *v;
  } else {
    *std::get<std::shared_ptr<std::string>>(it->second.cell) = value;
  }
  return true;
}

}  // namespace plat::flag
