#pragma once
// Internal helpers shared by the waiting primitives of this package (Channel, Signal, Context).
// Not part of the package's contract: other packages use the primitives, not these.
//
// Every primitive guards its state with one std::mutex and waits on a std::condition_variable.
// A deadline is a `monotime`; the zero value and monotime::max() both mean "no deadline".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/base/time.h"

namespace platform::task::internal {

using base::monotime;

// Wakes the waiters of one condition variable when a stop token is stopped.
//
// The callback takes the waiters' mutex before notifying, so a stop requested between a
// waiter's check of the token and its wait cannot be missed. Consequences for the owner:
//   - construct it while NOT holding the mutex (the callback runs at once, inline, when the
//     token is already stopped);
//   - destroy it after releasing the mutex (its destructor waits for a callback running on
//     another thread, and that callback may be waiting for the mutex).
// Declaring it before the std::unique_lock in the same scope gives both orders.
class stopWaker {
 public:
  stopWaker() = default;
  stopWaker(const stopWaker&) = delete;
  stopWaker& operator=(const stopWaker&) = delete;

  // Registers on st when st can be stopped at all; otherwise does nothing.
  void arm(const std::stop_token& st, std::mutex& mu, std::condition_variable& cv) {
    if (st.stop_possible()) cb_.emplace(st, wake{&mu, &cv});
  }
  bool armed() const { return cb_.has_value(); }

 private:
  struct wake {
    std::mutex* mu;
    std::condition_variable* cv;
    void operator()() const {
      std::lock_guard<std::mutex> lock(*mu);
      cv->notify_all();
    }
  };
  std::optional<std::stop_callback<wake>> cb_;
};

// now + d without leaving the clock's range: a non-positive d gives now, a d beyond the clock's
// end gives monotime::max() ("never").
inline monotime deadlineAfter(monotime now, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return now;
  if (d >= monotime::max() - now) return monotime::max();
  return now + std::chrono::duration_cast<monotime::duration>(d);
}

inline bool hasDeadline(monotime deadline) {
  return deadline != monotime{} && deadline != monotime::max();
}

// One wait on cv: returns after a notification, a spurious wake-up or the deadline. Returns
// true when the deadline has passed (never without a deadline).
inline bool waitStep(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     monotime deadline) {
  if (!hasDeadline(deadline)) {
    cv.wait(lock);
    return false;
  }
  return cv.wait_until(lock, deadline) == std::cv_status::timeout;
}

// How a wait ended.
enum class waitEnd { ready, stopped, deadline };

// Waits on cv, with lock held on entry and on return, until ready() holds, st is stopped or
// the deadline passes. ready() is asked first after every wake-up, so a waiter that can
// complete always does, even when its deadline or stop arrived at the same moment: a
// notify_one delivered to it is then never lost for the other waiters. waker must be
// declared before lock (see stopWaker); it is armed on the first wait that needs it. While
// blocked, *waiting (when given) counts this waiter, so that notifiers can skip the call when
// nobody waits.
template <class Ready>
waitEnd waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, stopWaker& waker,
                monotime deadline, const std::stop_token& st, Ready ready,
                size_t* waiting = nullptr) {
  bool timedOut = false;
  for (;;) {
    if (ready()) return waitEnd::ready;
    if (st.stop_requested()) return waitEnd::stopped;
    if (timedOut) return waitEnd::deadline;
    if (!waker.armed() && st.stop_possible()) {
      lock.unlock();
      waker.arm(st, *lock.mutex(), cv);
      lock.lock();
      continue;
    }
    if (waiting) ++*waiting;
    timedOut = waitStep(cv, lock, deadline);
    if (waiting) --*waiting;
  }
}

}  // namespace platform::task::internal
