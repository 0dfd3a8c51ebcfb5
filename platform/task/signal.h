#pragma once
// Signal: an event that happens once. It starts open; `Close` raises it for good and wakes
// every waiter. Used for "handshake complete", "closed", "task ended" and the like.
//
// Every method may be called from any thread. Waiting blocks on the signal's condition
// variable (no busy waiting); a deadline is a steady-clock `monotime`, zero meaning none.
// Hand out `const Signal&` to parties that may wait but must not raise it.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "platform/base/time.h"

namespace platform::task {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal and wakes every waiter. Idempotent: returns true only for the call that
  // raised it.
  bool Close();

  // Whether the signal has been raised. Lock-free; a true result orders everything done before
  // the raising Close before the caller's next steps. The raising Close may still be running:
  // to free the signal after it was raised, wait for it (below) instead.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // The waits return only once the raising Close is done with the signal: a waiter that saw
  // it raised may free it at once.
  //
  // Blocks until the signal is raised.
  void Wait() const;
  // Blocks until the signal is raised (true) or st is stopped (false).
  bool Wait(std::stop_token st) const;
  // Blocks until the signal is raised (true), the deadline passes or st is stopped (false).
  // A raised signal wins over a passed deadline or stop.
  bool WaitUntil(base::monotime deadline, std::stop_token st = {}) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> closed_{false};  // written under mu_, read anywhere
};

}  // namespace platform::task
