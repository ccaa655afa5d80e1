// Shared refresh rounds: no answer older than its request, and a failed round hurts no one else.
#include "ksevm/refresh.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Rounds = ksevm::SharedRefresh<int>;

// Each refresh answers its own number, counted when it starts: an answer is fresh when its
// number is above the count its request saw when it came.
TEST(SharedRefresh, AnswerIsNeverOlderThanItsRequest) {
  Rounds rounds;
  std::atomic<int> started{0};
  auto refresh = [&] {
    auto n = std::make_shared<const int>(++started);
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // long enough for requests to pile up
    return n;
  };
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(*rounds.Get(refresh), want);  // one at a time: one round each

  std::atomic<int> stale{0}, answers{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const int before = started.load();
        if (*rounds.Get(refresh) <= before) ++stale;
        ++answers;
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(answers.load(), 8 * 300);
}

TEST(SharedRefresh, AFailedRoundReachesItsCallerOnly) {
  Rounds rounds;
  int calls = 0;
  EXPECT_THROW(rounds.Get([&]() -> Rounds::Result {
    ++calls;
    throw std::runtime_error("enumeration failed");
  }),
               std::runtime_error);
  // The next request runs a round of its own; nothing is left locked or marked under way.
  auto r = rounds.Get([&] { return std::make_shared<const int>(++calls); });
  EXPECT_EQ(*r, 2);

  // A request waiting on a round that fails runs the round itself.
  std::atomic<bool> inRound{false}, release{false};
  std::thread failing([&] {
    EXPECT_THROW(rounds.Get([&]() -> Rounds::Result {
      inRound = true;
      while (!release) std::this_thread::yield();
      throw std::runtime_error("gone");
    }),
                 std::runtime_error);
  });
  while (!inRound) std::this_thread::yield();
  std::thread waiting([&] { EXPECT_EQ(*rounds.Get([] { return std::make_shared<const int>(7); }), 7); });
  release = true;
  failing.join();
  waiting.join();
}

}  // namespace
