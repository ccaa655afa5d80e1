/*
 * Serves numbers from one 64-bit generator under a lock; the same seed and order of calls repeat
 * the same values.
 */
#include "platform/os/os.h"

namespace plat::os {

void Random::Seed(std::int64_t seed) {
  std::lock_guard<std::mutex> lock(mu_);
  gen_.seed(static_cast<std::uint64_t>(seed));
}

std::int64_t Random::Int63() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::int64_t>(gen_() >> 1);
}

std::int64_t Random::Intn(std::int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  // Calling Int63 here would lock mu_ twice in one thread, which std::mutex forbids.
  const auto draw = [this] { return static_cast<std::int64_t>(gen_() >> 1); };
  if ((n & (n - 1)) == 0) return draw() & (n - 1);
  // Reject the top remainder so every value is equally likely.
  const auto limit = static_cast<std::int64_t>(INT64_MAX - (static_cast<std::uint64_t>(INT64_MAX) + 1) %
                                                               static_cast<std::uint64_t>(n));
  // For n = 10, 2^63 leaves remainder 8, so the top 8 values are redrawn.
  std::int64_t v = draw();
  while (v > limit) v = draw();
  return v % n;
}

}  // namespace plat::os
