#pragma once
// timerScheduler: where delayed callbacks of the endpoint objects go.
//
// Production code uses the process-wide timer service (platform/task, one thread for the
// process); tests inject a fake with a manual clock, so that a 5 s lifetime passes without
// sleeping.
//
// Contract of AfterFunc: f runs once, delay after the call, on a thread that is not the
// caller's (the service's thread, or whichever thread advances a fake clock), one callback at a
// time. f must be short and must not block. Nothing cancels a scheduled callback: owners that
// may be gone by then capture a weak_ptr.

#include <chrono>
#include <functional>
#include <memory>

namespace quic {

class timerScheduler {
 public:
  virtual ~timerScheduler() = default;
  virtual void AfterFunc(std::chrono::nanoseconds delay, std::function<void()> f) = 0;
};

// The process-wide timer service seen as a timerScheduler. Never null; shared by all callers.
std::shared_ptr<timerScheduler> processTimerScheduler();

}  // namespace quic
