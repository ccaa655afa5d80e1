#include "nw/rxutil/rxutil.h"

#include <re2/re2.h>

namespace rxutil {
namespace {

// RE2 writes its own complaint to stderr unless told not to; a bad pattern is just no match.
RE2::Options quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

bool matchString(std::string_view text, std::string_view pattern) {
  RE2 re(pattern, quiet());
  return re.ok() && RE2::PartialMatch(text, re);
}

std::vector<std::string> findSubmatch(std::string_view text, std::string_view pattern) {
  RE2 re(pattern, quiet());
  if (!re.ok()) return {};
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size())))
    return {};
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(g.data() ? std::string(g.data(), g.size()) : std::string());
  return out;
}

}  // namespace rxutil
