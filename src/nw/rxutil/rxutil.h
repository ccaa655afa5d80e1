// Small pattern-matching helpers over RE2 (leftmost-first). Each call compiles its pattern
// anew; a pattern that does not compile reads as no match.
//
//   if (rxutil::matchString(name, R"(node-webkit-v([0-9.]+)-linux-x64)"))
//     version = rxutil::findSubmatch(name, R"(node-webkit-v([0-9.]+)-linux-x64)")[1];
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rxutil {

// Whether pattern (RE2 syntax) matches anywhere in text. Returns false when it does not
// match or does not compile.
bool matchString(std::string_view text, std::string_view pattern);

// The leftmost match of pattern in text: the whole match, then each capture group in order
// ("" for a group that took no part). Returns an empty list when nothing matches or the
// pattern does not compile.
std::vector<std::string> findSubmatch(std::string_view text, std::string_view pattern);

}  // namespace rxutil
