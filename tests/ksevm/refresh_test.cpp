// Shared refresh rounds: no answer older than its request, and a failed round hurts no one else.
#include "ksevm/refresh.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Rounds = ksevm::SharedRefresh<int>;

// How long a test waits on another thread before it calls the wait a fault.
constexpr auto kPatience = std::chrono::seconds(20);

// Whether the thread tid sleeps (blocked in a wait) or has ended.
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) != "R";
}

// Returns once every thread of tids has come and sleeps (or has ended), seen so over many looks
// in a row: a short wait on the way in (a lock inside malloc) does not last that long.
// Gives up after kPatience; the test's own checks then tell what went wrong.
void WaitUntilAsleep(std::vector<std::atomic<pid_t>>& tids) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (int looks = 0; looks < 20 && std::chrono::steady_clock::now() < deadline;) {
    bool all = true;
    for (auto& t : tids) all = all && t != 0 && Asleep(t);
    looks = all ? looks + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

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
  std::vector<std::atomic<pid_t>> tid(1);
  std::promise<int> answer;
  std::thread waiting([&] {
    tid[0] = static_cast<pid_t>(syscall(SYS_gettid));
    answer.set_value(*rounds.Get([] { return std::make_shared<const int>(7); }));
  });
  WaitUntilAsleep(tid);
  release = true;
  failing.join();
  // Bounded: a waiter nobody wakes fails here; a round of this thread's then frees it to be joined.
  auto got = answer.get_future();
  if (got.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the waiting request was not woken when the round it waited on failed";
    (void)rounds.Get([] { return std::make_shared<const int>(0); });
  }
  waiting.join();
  EXPECT_EQ(got.get(), 7);
}

// The point of the class: callers that come during one round share the next, one refresh for all.
TEST(SharedRefresh, CallersQueuedDuringARoundShareTheNext) {
  Rounds rounds;
  std::atomic<int> refreshes{0};
  std::atomic<bool> inRound{false}, release{false};
  std::thread holder([&] {  // its answer may be either round's: both started after it came
    (void)rounds.Get([&] {
      auto n = std::make_shared<const int>(++refreshes);
      inRound = true;
      while (!release) std::this_thread::yield();
      return n;
    });
  });
  while (!inRound) std::this_thread::yield();

  constexpr int kCallers = 6;
  std::vector<std::atomic<pid_t>> tids(kCallers);
  std::vector<int> got(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      got[i] = *rounds.Get([&] { return std::make_shared<const int>(++refreshes); });
    });
  WaitUntilAsleep(tids);  // every caller has come before the round ends
  release = true;
  holder.join();
  for (auto& c : callers) c.join();
  EXPECT_EQ(refreshes.load(), 2) << "the held round and one round for all the callers queued during it";
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], 2) << "caller " << i;
}

}  // namespace
