#pragma once
// Channel<T>: a bounded FIFO queue between tasks.
//
// Capacity is fixed at construction (at least 1); the slots are allocated once, so sending and
// receiving allocate nothing. T may be move-only. Every operation may be called from any thread.
//
// Closing: `Close` is idempotent and wakes every blocked sender and receiver. After it, sends
// fail with kClosed; values queued before it are still received in order, and only then do
// receivers see kClosed.
//
// Waiting: `Send` and the `Receive` calls block (no busy waiting) and can be given a
// std::stop_token, and `ReceiveUntil` a deadline (steady clock; a zero `monotime` means none).
// An operation that can complete completes, even when its deadline has passed or its stop was
// requested: a value already queued is returned, room already free is used.
//
// Lock order: one mutex per channel, a leaf lock: held only while values are moved in and out
// (T's move and destructor run under it); the stop-token callbacks take it to wake waiters.

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/task/wait.h"

namespace platform::task {

using base::monotime;

// The outcome of a channel operation. Which values an operation returns is listed at it.
enum class ChanStatus : uint8_t {
  kOK,        // sent, or a value received
  kFull,      // TrySend: no room
  kEmpty,     // TryReceive: nothing queued
  kClosed,    // the channel is closed (and, for receives, drained)
  kDeadline,  // ReceiveUntil: the deadline passed first
  kStopped,   // the stop token was stopped first
};

// What a receive produced: a value with kOK, otherwise no value and the reason.
template <class T>
struct Received {
  ChanStatus status = ChanStatus::kEmpty;
  std::optional<T> value;

  bool ok() const { return status == ChanStatus::kOK; }
  explicit operator bool() const { return ok(); }
  // The value; only with ok().
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

template <class T>
class Channel {
 public:
  // capacity must be at least 1 (a zero capacity is a programming error and ends the process).
  explicit Channel(size_t capacity) : cap_(capacity) {
    if (capacity == 0) base::fatal("task::Channel: capacity must be at least 1");
    slots_ = std::make_unique<std::optional<T>[]>(capacity);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v, blocking while the channel is full. Returns kOK, kClosed (closed before room
  // was found) or kStopped. v (when an rvalue) is moved from only with kOK.
  template <class U = T>
  requires std::constructible_from<T, U&&>
  [[nodiscard]] ChanStatus Send(U&& v, std::stop_token st = {}) {
    internal::stopWaker waker;
    std::unique_lock<std::mutex> lock(mu_);
    auto end = internal::waitFor(
        lock, sendCv_, waker, monotime{}, st, [&] { return closed_ || n_ < cap_; }, &sendWaiting_);
    if (end == internal::waitEnd::stopped) return ChanStatus::kStopped;
    if (closed_) return ChanStatus::kClosed;
    push(std::forward<U>(v));
    return ChanStatus::kOK;
  }

  // Queues v without waiting. Returns kOK, kFull or kClosed. v (when an rvalue) is moved from
  // only with kOK.
  template <class U = T>
  requires std::constructible_from<T, U&&> ChanStatus TrySend(U&& v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ChanStatus::kClosed;
    if (n_ == cap_) return ChanStatus::kFull;
    push(std::forward<U>(v));
    return ChanStatus::kOK;
  }

  // Takes the oldest value, blocking while the channel is empty and open. Returns kOK with the
  // value, kClosed (closed and drained) or kStopped.
  [[nodiscard]] Received<T> Receive(std::stop_token st = {}) {
    return ReceiveUntil(monotime{}, std::move(st));
  }

  // As Receive, and gives up with kDeadline once the deadline (zero: none) has passed.
  [[nodiscard]] Received<T> ReceiveUntil(monotime deadline, std::stop_token st = {}) {
    internal::stopWaker waker;
    std::unique_lock<std::mutex> lock(mu_);
    auto end = internal::waitFor(
        lock, recvCv_, waker, deadline, st, [&] { return n_ > 0 || closed_; }, &recvWaiting_);
    if (n_ > 0) return pop();
    if (closed_) return {ChanStatus::kClosed, std::nullopt};
    return {end == internal::waitEnd::stopped ? ChanStatus::kStopped : ChanStatus::kDeadline,
            std::nullopt};
  }

  // Takes the oldest value without waiting. Returns kOK with the value, kEmpty or kClosed
  // (closed and drained).
  [[nodiscard]] Received<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (n_ > 0) return pop();
    return {closed_ ? ChanStatus::kClosed : ChanStatus::kEmpty, std::nullopt};
  }

  // Closes the channel and wakes every waiter. Idempotent.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    sendCv_.notify_all();
    recvCv_.notify_all();
  }

  // The number of queued values (a snapshot).
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return n_;
  }
  size_t Cap() const { return cap_; }

 private:
  // Both with mu_ held. Notifying under the lock keeps the condition variables alive: a
  // receiver woken by the last value may destroy the channel as soon as it can lock.
  template <class U>
  void push(U&& v) {
    size_t tail = head_ + n_;
    if (tail >= cap_) tail -= cap_;
    slots_[tail].emplace(std::forward<U>(v));
    ++n_;
    if (recvWaiting_ > 0) recvCv_.notify_one();
  }
  Received<T> pop() {
    Received<T> r{ChanStatus::kOK, std::move(slots_[head_])};
    slots_[head_].reset();
    if (++head_ == cap_) head_ = 0;
    --n_;
    if (sendWaiting_ > 0) sendCv_.notify_one();
    return r;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  // Two condition variables so that a notify_one reaches a waiter of the right kind.
  std::condition_variable sendCv_;             // senders waiting for room
  std::condition_variable recvCv_;             // receivers waiting for a value
  std::unique_ptr<std::optional<T>[]> slots_;  // ring of cap_ slots; guarded by mu_
  size_t head_ = 0;                            // oldest value
  size_t n_ = 0;                               // queued values
  size_t sendWaiting_ = 0;
  size_t recvWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace platform::task
