// A hand-off of capacity 0 between one sender thread and one receiver thread: each value waits
// until the receiver has taken it. The sender ends the stream with Close; the receiver can
// Stop it, which makes a pending and every later Send give up.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <type_traits>
#include <utility>

namespace cfg::internal {

template <class T>
class alignas(64) Handoff {
  static_assert(std::is_trivially_copyable_v<T>, "values are copied through one slot");

 public:
  // Sender: hands v over and waits until it is taken. Returns false when the receiver has
  // stopped the hand-off; v is then dropped.
  bool Send(const T& v) {
    slot = v;
    int s = kEmpty;
    if (!state.compare_exchange_strong(s, kFull)) return false;
    wake(sender, receiver);
    return awaitChange(kFull, sender, receiver) == kEmpty;
  }

  // Sender: ends the stream; last travels to the receiver's Recv.
  void Close(const T& last) {
    slot = last;
    int s = kEmpty;
    if (state.compare_exchange_strong(s, kClosed)) wake(sender, receiver);
  }

  // Receiver: waits for the next value into out. Returns false at the end of the stream: after
  // Close with out set to Close's value, after Stop with out unchanged.
  bool Recv(T& out) {
    int s = awaitChange(kEmpty, receiver, sender);
    if (s == kStopped) return false;
    out = slot;
    if (s == kClosed) return false;
    state.store(kEmpty);
    wake(receiver, sender);
    return true;
  }

  // Receiver: tells the sender to stop.
  void Stop() {
    state.store(kStopped);
    wake(receiver, sender);
  }

  // Returns whether the receiver has stopped the hand-off.
  bool Stopped() const { return state.load(std::memory_order_acquire) == kStopped; }

 private:
  enum : int { kEmpty, kFull, kClosed, kStopped };

  // Where a side is, written by that side alone: its CPU + 1 while it runs, minus that while
  // it sleeps, 0 before it came. wokeOther is the side's own note that it has just woken the
  // other, which then counts as about to run where it slept.
  struct alignas(64) Side {
    std::atomic<int> at{0};
    bool wokeOther = false;
  };

  // Waits until state leaves from. A wait spins only while the other side runs (or is waking
  // up) on another CPU, where the value usually comes within microseconds and sleeping would
  // cost a futex round trip for nearly every value; sharing our CPU, the other side can only
  // run once we sleep.
  int awaitChange(int from, Side& self, const Side& other) {
    const int me = ::sched_getcpu() + 1;
    if (self.at.load(std::memory_order_relaxed) != me) self.at.store(me, std::memory_order_relaxed);
    const bool woke = std::exchange(self.wokeOther, false);
    for (int i = 0; i < kSpins; ++i) {
      int s = state.load(std::memory_order_acquire);
      if (s != from) return s;
      int o = other.at.load(std::memory_order_relaxed);
      if (o < 0 && woke) o = -o;
      if (o <= 0 || o == me) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // Marked asleep before the last look at state, so that a change either shows here or
    // finds us asleep and wakes us (both sides use sequentially consistent order).
    self.at.store(-me);
    int s;
    while ((s = state.load()) == from) futex(FUTEX_WAIT_PRIVATE, from);
    self.at.store(::sched_getcpu() + 1, std::memory_order_relaxed);
    return s;
  }

  // After a change of state: wakes the other side when it sleeps (a spinning side sees it).
  void wake(Side& self, const Side& other) {
    self.wokeOther = other.at.load() < 0;
    if (self.wokeOther) futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }

  void futex(int op, int val) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&state), op, val, nullptr, nullptr, 0);
  }

  // A few microseconds (a pause takes some 10 to 30 ns): long enough for the other side to
  // scan or take a token, or to wake up, short enough that one which lost its CPU costs little.
  static constexpr int kSpins = 200;
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  // The state and the value travel together in one cache line; each side's place has its own.
  alignas(64) std::atomic<int> state{kEmpty};
  T slot{};
  Side sender, receiver;
};

}  // namespace cfg::internal
