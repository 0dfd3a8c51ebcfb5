#pragma once
// Context: what a task needs to know about the work it serves: whether (and why) that work
// was cancelled, its deadline, and values carried along with it (tracing IDs, the serving
// server, the QUIC version of a handshake).
//
// Contexts form a tree. `Background()` is the root: never cancelled, no deadline, no values.
// `WithCancel`, `WithDeadline` and `WithTimeout` derive a child that is cancelled when its
// parent is (with the parent's cause), when its own cancel function is called, or when its
// deadline passes; cancelling a child never touches its parent. `WithValue` derives a child
// that carries one key/value pair and shares its parent's cancellation.
//
// A Context is a cheap handle (two shared pointers) to immutable structure plus a shared,
// thread-safe cancellation state: copy it freely and use it from any thread. A
// default-constructed Context is the background context.
//
// Cancellation is observed through `Err()` (the cause; null while live), `WaitDone`, the
// std::stop_token of `StopToken()` (stopped once cancelled), and `OnCancel` callbacks. The cause
// is set before the token is stopped, so callbacks and woken waiters always find Err() set.

#include <any>
#include <chrono>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace platform::task {

using base::Error;
using base::monotime;

// The cause of a context cancelled by its cancel function without a cause.
extern const Error ErrCanceled;  // "context canceled"
// The cause of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// Keys of context values are compared by identity: use the address of an object of the
// owning package (for instance a `static const` key record), so that keys never collide.
using ContextKey = const void*;

namespace internal {
class cancelState;
struct valueNode;
struct contextAccess;
}  // namespace internal

class Context {
 public:
  // The background context.
  Context() = default;

  // Null while the context is live; afterwards the cause for good: ErrCanceled,
  // ErrDeadlineExceeded or the cause given to a cancel function (also of an ancestor).
  Error Err() const;

  // The time at which the context is cancelled by its own or an ancestor's deadline; the zero
  // monotime when there is none.
  monotime Deadline() const;

  // A token stopped once the context is cancelled. The background context's token can never
  // be stopped (stop_possible() is false).
  std::stop_token StopToken() const;

  // Blocks until the context is cancelled (true) or the deadline (zero: none) passes (false).
  // Waiting without a deadline on a context that is never cancelled blocks for good.
  bool WaitDone(monotime deadline = monotime{}) const;

  // Registers f to run once when the context is cancelled: on the thread that cancels it, or at
  // once on this thread when the cancellation has already run its callbacks. The registration lasts
  // as long as the returned object; destroying it deregisters f and waits for a run in progress on
  // another thread to finish (so f may safely capture references to the caller's state). f must not
  // block: it runs inside the cancelling call. On the background context f never runs.
  template <class F>
  [[nodiscard]] std::stop_callback<std::decay_t<F>> OnCancel(F&& f) const {
    return std::stop_callback<std::decay_t<F>>(StopToken(), std::forward<F>(f));
  }

  // The value stored under key by the nearest WithValue ancestor (or this context), when it
  // holds a T; otherwise null. The pointer lives as long as this context.
  template <class T>
  const T* Value(ContextKey key) const {
    const std::any* v = lookup(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend struct internal::contextAccess;

  const std::any* lookup(ContextKey key) const;

  std::shared_ptr<const internal::valueNode> values_;  // null: no values
  std::shared_ptr<internal::cancelState> cancel_;      // null: never cancelled
};

// Cancels the context it came with (and so its descendants). Copyable; any thread; calls after
// the first (or after the context was cancelled otherwise) do nothing. A null cause cancels
// with ErrCanceled. A default-constructed CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = nullptr) const;

 private:
  friend struct internal::contextAccess;
  explicit CancelFunc(std::shared_ptr<internal::cancelState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::cancelState> s_;
};

// The root context.
inline Context Background() { return Context(); }

// A child of parent that its cancel function cancels. A child of a parent whose Err() is set
// starts cancelled with the parent's cause.
std::pair<Context, CancelFunc> WithCancel(Context parent);

// A child of parent that is also cancelled with ErrDeadlineExceeded at deadline (already
// cancelled when deadline has passed). A parent deadline that comes earlier stays in force.
// The zero monotime and monotime::max() mean no deadline. The deadline runs on the process's
// timer service; cancelling stops that timer.
std::pair<Context, CancelFunc> WithDeadline(Context parent, monotime deadline);

// WithDeadline(parent, now + timeout), saturating at "no deadline" for huge timeouts.
std::pair<Context, CancelFunc> WithTimeout(Context parent, std::chrono::nanoseconds timeout);

// A child of parent carrying value under key (key must not be null); it is cancelled exactly
// when parent is.
Context WithValue(Context parent, ContextKey key, std::any value);

}  // namespace platform::task
