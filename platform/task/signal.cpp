#include "platform/task/signal.h"

#include "platform/task/wait.h"

namespace platform::task {

bool Signal::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  closed_.store(true, std::memory_order_release);
  cv_.notify_all();
  return true;
}

void Signal::Wait() const { (void)WaitUntil(base::monotime{}, {}); }

bool Signal::Wait(std::stop_token st) const { return WaitUntil(base::monotime{}, std::move(st)); }

bool Signal::WaitUntil(base::monotime deadline, std::stop_token st) const {
  // A raised signal still takes the lock once: the raising Close may be inside notify_all,
  // and a waiter that returns may free the signal.
  if (Closed()) {
    std::lock_guard<std::mutex> lock(mu_);
    return true;
  }
  internal::stopWaker waker;
  std::unique_lock<std::mutex> lock(mu_);
  return internal::waitFor(lock, cv_, waker, deadline, st, [&] { return Closed(); }) ==
         internal::waitEnd::ready;
}

}  // namespace platform::task
