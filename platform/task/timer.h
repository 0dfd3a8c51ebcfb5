#pragma once
// The process-wide timer service: callbacks run after a delay.
//
// One thread serves the whole process. It starts with the first `AfterFunc` and is stopped and
// joined when the process exits normally (static destruction); timers still pending then are
// dropped without running. Callbacks run on that thread, one at a time, in deadline order
// (equal deadlines in the order they were set); each must be short and must not block, since
// it delays every later timer of the process. Deadlines are measured on the steady clock.
//
// Every function and method may be called from any thread, including from a callback.

#include <chrono>
#include <functional>
#include <memory>

namespace platform::task {

namespace internal {
struct timerEntry;
}

// A handle to a timer made by AfterFunc. Copies refer to the same timer. Dropping every
// handle does not stop the timer. A default-constructed Timer refers to none: Stop and Reset
// return false and do nothing.
class Timer {
 public:
  Timer() = default;

  // Cancels the pending run. Returns true when this call kept the callback from running;
  // false when it has already run, is running now (Stop does not wait for it) or the timer
  // was already stopped.
  bool Stop() const;

  // Schedules the callback to run delay from now (a negative delay: as soon as possible),
  // replacing a pending run, or scheduling a new one after the callback has run or the timer
  // was stopped. Returns whether a run was pending.
  bool Reset(std::chrono::nanoseconds delay) const;

 private:
  friend Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback);
  explicit Timer(std::shared_ptr<internal::timerEntry> e) : e_(std::move(e)) {}
  std::shared_ptr<internal::timerEntry> e_;
};

// Runs callback on the timer thread delay from now (a negative delay: as soon as possible).
// After the process has begun to exit, the timer is made but never runs.
Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback);

}  // namespace platform::task
