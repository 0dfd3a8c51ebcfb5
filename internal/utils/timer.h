#pragma once
// Timer: a re-armable one-shot deadline for an owner that waits on its own condition variable.
//
// There is no timer thread: the owner asks `Armed()` and `Deadline()` for how long it may wait,
// and after waking asks `Expired(now)`. An expiry is consumed with `SetRead`; the timer then
// stays quiet until the next `Reset` re-arms it. Each arming fires at most once.
//
//   timer.Reset(deadline);
//   cv.wait_until(lock, timer.Armed() ? timer.Deadline() : far_future, ...);
//   if (timer.Expired(Now())) { timer.SetRead(); onTimeout(); }
//
// Thread safety: used by the owning task only.

#include "platform/base/time.h"

namespace quic::utils {

class Timer {
 public:
  // NewTimer: unarmed, deadline zero; never expires until reset to a non-zero deadline.
  Timer() = default;

  // Arms the timer for deadline (a deadline in the past expires at once); a zero deadline
  // leaves it unarmed. Resetting to the stored deadline while its expiry is not yet consumed
  // changes nothing, so the loop can reset on every iteration without losing a due expiry.
  // Any other reset discards a due but unconsumed expiry: a stale expiry is never seen.
  void Reset(monotime deadline) {
    if (deadline == this->deadline && !read && armed) return;
    armed = !IsZero(deadline);
    read = false;
    this->deadline = deadline;
  }

  // Marks the current expiry as consumed.
  void SetRead() { read = true; }

  // The deadline of the last Reset (zero when none or reset to zero).
  monotime Deadline() const { return deadline; }

  // Disarms the timer; the stored deadline stays, and a later Reset, even to the same deadline,
  // arms it again.
  void Stop() { armed = false; }

  // Whether an expiry is due or will be: armed and not consumed. The owner waits until
  // Deadline() while this holds.
  bool Armed() const { return armed && !read; }

  // Whether the expiry is due at now and not yet consumed.
  bool Expired(monotime now) const { return Armed() && now >= deadline; }

 private:
  monotime deadline{};
  bool read = false;
  bool armed = false;
};

}  // namespace quic::utils
