#include "platform/task/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/task/timer.h"
#include "platform/task/wait.h"

namespace platform::task {

const Error ErrCanceled = base::NewError("context canceled");
const Error ErrDeadlineExceeded = base::NewError("context deadline exceeded");

namespace internal {

struct valueNode {
  std::shared_ptr<const valueNode> parent;
  ContextKey key;
  std::any value;
};

// The cancellation state of one cancellable context, shared by that context, the WithValue
// children that sit on it, and its cancel function.
//
// Lock order: mu_ is a leaf lock: it is released before the stop source runs the callbacks
// (children's links, OnCancel callbacks, waiters' wakers), so no two states' locks are ever
// held together.
// The cause is written once under mu_ and published by done_; after done_ reads true it is
// read without the lock.
class cancelState : public std::enable_shared_from_this<cancelState> {
 public:
  cancelState(std::shared_ptr<cancelState> parent, monotime deadline)
      : deadline_(deadline), parent_(std::move(parent)) {}

  ~cancelState() {
    // Deregister from the parent first: this waits for a parent cancellation that is running
    // our link on another thread, which still uses the members below.
    link_.reset();
    timer_.Stop();
  }

  // Subscribes to the parent's cancellation. Runs the link at once when the parent is already
  // cancelled. Called once, right after construction, before the state is shared.
  void linkToParent() {
    if (!parent_) return;
    link_.emplace(parent_->src_.get_token(), parentLink{this});
    // A parent cancelled by another thread that has set its cause but not yet run its
    // callbacks would reach us only later: take the cause now, so that a child of a parent
    // whose Err() is set starts cancelled.
    if (Error e = parent_->err()) cancel(std::move(e));
  }

  // Arms the deadline timer (or cancels at once when the deadline has passed). Called once,
  // after linkToParent; self is this state.
  void armDeadline(const std::shared_ptr<cancelState>& self, monotime deadline) {
    if (done_.load(std::memory_order_acquire)) return;  // the parent was already cancelled
    monotime now = base::Now();
    if (deadline <= now) {
      cancel(ErrDeadlineExceeded);
      return;
    }
    // The timer holds the state weakly: a context dropped before its deadline is freed then,
    // and its destructor stops the timer.
    Timer t = AfterFunc(deadline - now, [weak = std::weak_ptr<cancelState>(self)] {
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
    });
    std::unique_lock<std::mutex> lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      timer_ = std::move(t);
      return;
    }
    lock.unlock();
    t.Stop();  // cancelled meanwhile (by the parent, or the timer already fired)
  }

  void cancel(Error cause) {
    Timer t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = cause ? std::move(cause) : ErrCanceled;
      done_.store(true, std::memory_order_release);
      t = std::move(timer_);
      cv_.notify_all();
    }
    t.Stop();
    src_.request_stop();
  }

  Error err() const { return done_.load(std::memory_order_acquire) ? err_ : Error(); }

  bool wait(monotime deadline) const {
    if (done_.load(std::memory_order_acquire)) return true;
    stopWaker none;
    std::unique_lock<std::mutex> lock(mu_);
    return waitFor(lock, cv_, none, deadline, std::stop_token(),
                   [&] { return done_.load(std::memory_order_relaxed); }) == waitEnd::ready;
  }

  std::stop_token token() const { return src_.get_token(); }
  monotime deadline() const { return deadline_; }

 private:
  struct parentLink {
    cancelState* self;
    void operator()() const {
      // The parent holds its children only through these links: keep this state alive while
      // it cancels, since one of its callbacks may drop the last handle to it. No handle left
      // means the state is being destroyed on another thread, waiting for this link to end.
      if (std::shared_ptr<cancelState> keep = self->weak_from_this().lock())
        keep->cancel(self->parent_->err());
    }
  };

  const monotime deadline_;  // effective: own or an ancestor's, zero for none
  const std::shared_ptr<cancelState> parent_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // WaitDone callers
  std::atomic<bool> done_{false};
  Error err_;    // written once under mu_ before done_
  Timer timer_;  // the deadline's; guarded by mu_ until cancelled
  std::stop_source src_;
  std::optional<std::stop_callback<parentLink>> link_;  // set before the state is shared
};

struct contextAccess {
  static std::pair<Context, CancelFunc> derive(const Context& parent, monotime deadline) {
    const std::shared_ptr<cancelState>& p = parent.cancel_;
    monotime inherited = p ? p->deadline() : monotime{};
    bool own = hasDeadline(deadline) && (!hasDeadline(inherited) || deadline < inherited);
    auto s = std::make_shared<cancelState>(p, own ? deadline : inherited);
    s->linkToParent();
    if (own) s->armDeadline(s, deadline);
    Context c;
    c.values_ = parent.values_;
    c.cancel_ = s;
    return {std::move(c), CancelFunc(std::move(s))};
  }

  static Context withValue(const Context& parent, ContextKey key, std::any value) {
    Context c;
    c.values_ = std::make_shared<const valueNode>(valueNode{parent.values_, key, std::move(value)});
    c.cancel_ = parent.cancel_;
    return c;
  }
};

}  // namespace internal

using internal::contextAccess;

Error Context::Err() const { return cancel_ ? cancel_->err() : Error(); }

monotime Context::Deadline() const { return cancel_ ? cancel_->deadline() : monotime{}; }

std::stop_token Context::StopToken() const {
  return cancel_ ? cancel_->token() : std::stop_token();
}

bool Context::WaitDone(monotime deadline) const {
  if (cancel_) return cancel_->wait(deadline);
  // Never cancelled: only the deadline ends the wait.
  if (internal::hasDeadline(deadline)) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(24));
}

const std::any* Context::lookup(ContextKey key) const {
  for (const internal::valueNode* n = values_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

void CancelFunc::operator()(Error cause) const {
  // A copy: a cancellation callback may destroy this function object together with the last
  // handle to the context.
  if (std::shared_ptr<internal::cancelState> s = s_) s->cancel(std::move(cause));
}

std::pair<Context, CancelFunc> WithCancel(Context parent) {
  return contextAccess::derive(parent, monotime{});
}

std::pair<Context, CancelFunc> WithDeadline(Context parent, monotime deadline) {
  return contextAccess::derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(Context parent, std::chrono::nanoseconds timeout) {
  return contextAccess::derive(parent, internal::deadlineAfter(base::Now(), timeout));
}

Context WithValue(Context parent, ContextKey key, std::any value) {
  if (!key) base::fatal("task::WithValue: null key");
  return contextAccess::withValue(parent, key, std::move(value));
}

}  // namespace platform::task
