// Requests for a result that must be fresh, sharing the work: a request that comes while a
// refresh is under way waits for the next refresh, the first that starts after it came, and
// every request that waited takes that refresh's result. A crowd of pollers costs one refresh
// per round, not one each, and no answer is older than its request.
//
//   ksevm::SharedRefresh<std::string> list;
//   std::shared_ptr<const std::string> body = list.Get([] { return std::make_shared<std::string>(encode()); });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace ksevm {

template <class T>
class SharedRefresh {
 public:
  using Result = std::shared_ptr<const T>;

  // Returns the result of a refresh that started after this call did: one that this call
  // runs with refresh, or one that another call ran meanwhile. When refresh throws, the
  // exception reaches this caller and a waiting call runs the round instead.
  Result Get(const std::function<Result()>& refresh) {
    std::uint64_t s = state.load();
    // A round under way may have begun before this request came: it needs the next.
    const std::uint64_t need = (s >> 1) + 1 + (s & 1);
    while ((s >> 1) < need) {
      if (s & 1) {
        state.wait(s);
        s = state.load();
        continue;
      }
      if (!state.compare_exchange_weak(s, s | 1)) continue;
      const std::uint64_t round = (s >> 1) + 1;
      try {
        Result r = refresh();
        std::lock_guard<std::shared_mutex> publish(lastMutex);
        last = std::move(r);
      } catch (...) {
        state.store(s);  // a waiter takes the round
        state.notify_all();
        throw;
      }
      s = round << 1;
      state.store(s);
      state.notify_all();
    }
    std::shared_lock<std::shared_mutex> read(lastMutex);
    return last;
  }

 private:
  // Waiters sleep on the state itself and read the result side by side, so a finished round
  // wakes them without a lock to queue for.
  std::atomic<std::uint64_t> state{0};  // rounds done << 1 | a refresh under way
  std::shared_mutex lastMutex;
  Result last;  // of the last round done
};

}  // namespace ksevm
