#pragma once
// fakeTimerScheduler: a timerScheduler on a manual clock, for tests. Advance runs the callbacks
// that fall due, in deadline order (equal deadlines in the order they were set), on the
// calling thread; callbacks may schedule further callbacks, which run in the same Advance when
// they fall due within it.
//
// Thread safety: AfterFunc may be called from any thread; Advance from one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "quic/timer_scheduler.h"

namespace quic {

class fakeTimerScheduler final : public timerScheduler {
 public:
  void AfterFunc(std::chrono::nanoseconds delay, std::function<void()> f) override {
    std::lock_guard lock(mu_);
    pending_.emplace(std::pair(now_ + delay, seq_++), std::move(f));
  }

  // Moves the clock forward by d, running every callback due by then.
  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    const std::chrono::nanoseconds until = now_ + d;
    while (!pending_.empty() && pending_.begin()->first.first <= until) {
      auto it = pending_.begin();
      now_ = it->first.first;
      std::function<void()> f = std::move(it->second);
      pending_.erase(it);
      lock.unlock();
      f();
      lock.lock();
    }
    now_ = until;
  }

  // Callbacks not yet run.
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  mutable std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  uint64_t seq_ = 0;
  std::map<std::pair<std::chrono::nanoseconds, uint64_t>, std::function<void()>> pending_;
};

}  // namespace quic
