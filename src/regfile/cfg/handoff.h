// A hand-off of capacity 0 between one sender thread and one receiver thread: each value waits
// until the receiver has taken it. The sender ends the stream with Close; the receiver can
// Stop it, which makes a pending and every later Send give up.
#pragma once

#include <atomic>
#include <type_traits>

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
    if (!state.compare_exchange_strong(s, kFull, std::memory_order_release, std::memory_order_relaxed))
      return false;
    state.notify_one();
    return awaitChange(kFull) == kEmpty;
  }

  // Sender: ends the stream; last travels to the receiver's Recv.
  void Close(const T& last) {
    slot = last;
    int s = kEmpty;
    if (state.compare_exchange_strong(s, kClosed, std::memory_order_release, std::memory_order_relaxed))
      state.notify_one();
  }

  // Receiver: waits for the next value into out. Returns false at the end of the stream: after
  // Close with out set to Close's value, after Stop with out unchanged.
  bool Recv(T& out) {
    int s = awaitChange(kEmpty);
    if (s == kStopped) return false;
    out = slot;
    if (s == kClosed) return false;
    state.store(kEmpty, std::memory_order_release);
    state.notify_one();
    return true;
  }

  // Receiver: tells the sender to stop.
  void Stop() {
    state.store(kStopped, std::memory_order_release);
    state.notify_all();
  }

  // Returns whether the receiver has stopped the hand-off.
  bool Stopped() const { return state.load(std::memory_order_acquire) == kStopped; }

 private:
  enum : int { kEmpty, kFull, kClosed, kStopped };

  // The threads usually meet within a few hundred nanoseconds, so a short spin saves the
  // futex round trip that atomic::wait would cost for nearly every value.
  int awaitChange(int from) {
    for (int i = 0; i < kSpins; ++i) {
      int s = state.load(std::memory_order_acquire);
      if (s != from) return s;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (;;) {
      state.wait(from, std::memory_order_acquire);
      int s = state.load(std::memory_order_acquire);
      if (s != from) return s;
    }
  }

  static constexpr int kSpins = 512;
  // The state and the value travel together in one cache line, which nothing else shares.
  alignas(64) std::atomic<int> state{kEmpty};
  T slot{};
};

}  // namespace cfg::internal
