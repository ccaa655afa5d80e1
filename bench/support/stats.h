// Min, median and max of repeated measurements: the machine is shared, so one figure (the
// best, say) hides how much the others vary.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench {

struct Spread {
  double min = 0, median = 0, max = 0;
};

// The spread of xs (all zero when empty); the median of an even count is the upper middle.
inline Spread SpreadOf(std::vector<double> xs) {
  if (xs.empty()) return {};
  std::sort(xs.begin(), xs.end());
  return {xs.front(), xs[xs.size() / 2], xs.back()};
}

// "min / median / max" with the given format for each ("{:.1f}").
inline std::string Format(const Spread& s, const std::string& each) {
  const std::string f = each + " / " + each + " / " + each;
  return fmt::format(fmt::runtime(f), s.min, s.median, s.max);
}

}  // namespace bench
