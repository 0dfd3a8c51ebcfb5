#include "quic/timer_scheduler.h"

#include <utility>

#include "platform/task/timer.h"

namespace quic {

namespace {

class processScheduler final : public timerScheduler {
 public:
  void AfterFunc(std::chrono::nanoseconds delay, std::function<void()> f) override {
    // The handle is not kept: these callbacks are never cancelled.
    (void)platform::task::AfterFunc(delay, std::move(f));
  }
};

}  // namespace

std::shared_ptr<timerScheduler> processTimerScheduler() {
  // Never destroyed: timers scheduled during static destruction still find it.
  static auto* const s = new std::shared_ptr<timerScheduler>(std::make_shared<processScheduler>());
  return *s;
}

}  // namespace quic
