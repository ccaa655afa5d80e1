// The tokenizer's hand-off: capacity 0, an end that carries a value, and the receiver's stop.
#include "regfile/cfg/handoff.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using cfg::internal::Handoff;

TEST(Handoff, EachSendWaitsUntilTaken) {
  Handoff<int> h;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(h.Send(i));
      sent = i;
    }
    h.Close(99);
  });
  int v = 0;
  for (int i = 1; i <= 3; ++i) {
    // No send returns before its value is taken: given time, the sender is still held at i.
    // (A slow sender may not even have noted i - 1 yet, so only the bound is checked.)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(sent.load(), i - 1);
    ASSERT_TRUE(h.Recv(v));
    EXPECT_EQ(v, i);
  }
  EXPECT_FALSE(h.Recv(v));
  EXPECT_EQ(v, 99);
  EXPECT_FALSE(h.Recv(v));  // the end stays the end
  sender.join();
}

TEST(Handoff, StopReleasesPendingAndLaterSends) {
  Handoff<int> h;
  std::atomic<bool> pendingResult{true};
  std::thread sender([&] {
    pendingResult = h.Send(1);
    EXPECT_FALSE(h.Send(2));
    h.Close(3);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  h.Stop();
  sender.join();
  EXPECT_FALSE(pendingResult.load());
  EXPECT_TRUE(h.Stopped());
  int v = 7;
  EXPECT_FALSE(h.Recv(v));
  EXPECT_EQ(v, 7);
}

// Also with both threads on one CPU, as on a one-core machine, where a side that waited for
// the other to run would wait for ever.
TEST(Handoff, ManyValuesArriveInOrder) {
  cpu_set_t any, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof any, &any), 0);
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "one CPU" : "any CPU");
    // The sender inherits the placement of the thread that starts it.
    ASSERT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), pinned ? &one : &any), 0);
    Handoff<long> h;
    constexpr long kN = 200000;
    std::thread sender([&] {
      for (long i = 0; i < kN; ++i)
        if (!h.Send(i)) return;
      h.Close(-1);
    });
    long v = 0, want = 0;
    while (h.Recv(v)) ASSERT_EQ(v, want++);
    EXPECT_EQ(want, kN);
    EXPECT_EQ(v, -1);
    sender.join();
  }
  sched_setaffinity(0, sizeof any, &any);
}

}  // namespace
