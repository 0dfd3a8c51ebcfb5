#include "platform/task/timer.h"

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/task/wait.h"

namespace platform::task {

using base::monotime;
using std::chrono::nanoseconds;

namespace internal {

inline constexpr size_t kNotQueued = std::numeric_limits<size_t>::max();

struct timerEntry {
  explicit timerEntry(std::function<void()> f) : fn(std::move(f)) {}
  const std::function<void()> fn;
  // Guarded by the service's mutex.
  monotime deadline;
  uint64_t seq = 0;           // order of setting: breaks ties between equal deadlines
  size_t index = kNotQueued;  // position in the heap while a run is pending
};

}  // namespace internal

namespace {

using internal::kNotQueued;
using internal::timerEntry;

// The service: a binary min-heap of pending entries ordered by (deadline, seq), each entry
// knowing its heap index so that Stop and Reset work in O(log n) without leaving dead
// entries behind (Reset may be called per event for long timers).
//
// Lock order: mu_ is a leaf lock; it is never held while a callback runs or while an entry
// (and so a callback's captures) is destroyed.
// Thread ownership: thread_ runs the callbacks; every other member is guarded by mu_.
class timerService {
 public:
  // The process's service. It is never destroyed, so handles may still call Stop and Reset
  // during static destruction; its thread is stopped and joined at exit by the guard below.
  static timerService& get() {
    static timerService* const s = new timerService();
    static const exitGuard guard{s};
    return *s;
  }

  bool schedule(const std::shared_ptr<timerEntry>& e, nanoseconds delay) {
    // monotime::max() (a delay beyond the clock's range) never fires.
    monotime deadline = internal::deadlineAfter(base::Now(), delay);
    std::lock_guard<std::mutex> lock(mu_);
    bool pending = e->index != kNotQueued;
    if (stopping_) return pending;
    e->deadline = deadline;
    e->seq = nextSeq_++;
    if (pending) {
      fix(e->index);
    } else {
      e->index = heap_.size();
      heap_.push_back(e);
      up(e->index);
    }
    // The thread sleeps until the earliest deadline; wake it when that changed to this one.
    if (heap_.front() == e) cv_.notify_one();
    return pending;
  }

  bool stop(timerEntry& e) {
    std::shared_ptr<timerEntry> removed;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(mu_);
    if (e.index == kNotQueued) return false;
    removed = removeAt(e.index);
    return true;
  }

 private:
  struct exitGuard {
    timerService* s;
    ~exitGuard() { s->shutdown(); }
  };

  timerService() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      monotime deadline = heap_.front()->deadline;
      if (deadline == monotime::max()) {
        cv_.wait(lock);
        continue;
      }
      if (deadline > base::Now()) {
        cv_.wait_until(lock, deadline);
        continue;
      }
      std::shared_ptr<timerEntry> e = removeAt(0);
      lock.unlock();
      e->fn();
      e.reset();
      lock.lock();
    }
  }

  void shutdown() {
    // A child made by fork() (a death test, say) has no service thread, and its copy of mu_
    // may have been taken by that thread at the fork: leave both alone there.
    if (::getpid() != pid_) return;
    std::vector<std::shared_ptr<timerEntry>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (auto& e : heap_)
        e->index = kNotQueued;
      dropped.swap(heap_);
      cv_.notify_all();
    }
    // exit() called from a callback runs this on the service thread itself, which cannot join
    // itself; the thread object is never destroyed, so it may stay unjoined there.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // Heap helpers, all with mu_ held.
  bool less(size_t i, size_t j) const {
    const timerEntry& a = *heap_[i];
    const timerEntry& b = *heap_[j];
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
  }
  void swapAt(size_t i, size_t j) {
    std::swap(heap_[i], heap_[j]);
    heap_[i]->index = i;
    heap_[j]->index = j;
  }
  void up(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!less(i, parent)) return;
      swapAt(i, parent);
      i = parent;
    }
  }
  void down(size_t i) {
    for (;;) {
      size_t smallest = i;
      size_t l = 2 * i + 1;
      size_t r = l + 1;
      if (l < heap_.size() && less(l, smallest)) smallest = l;
      if (r < heap_.size() && less(r, smallest)) smallest = r;
      if (smallest == i) return;
      swapAt(i, smallest);
      i = smallest;
    }
  }
  // Restores the order after the entry at i changed (or was put there).
  void fix(size_t i) {
    if (i > 0 && less(i, (i - 1) / 2)) {
      up(i);
    } else {
      down(i);
    }
  }
  std::shared_ptr<timerEntry> removeAt(size_t i) {
    size_t last = heap_.size() - 1;
    if (i != last) swapAt(i, last);
    std::shared_ptr<timerEntry> e = std::move(heap_.back());
    heap_.pop_back();
    e->index = kNotQueued;
    if (i < heap_.size()) fix(i);
    return e;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<timerEntry>> heap_;
  uint64_t nextSeq_ = 0;
  bool stopping_ = false;
  const pid_t pid_ = ::getpid();  // the process that runs thread_
  std::jthread thread_;           // last: starts after the members it uses exist
};

}  // namespace

bool Timer::Stop() const { return e_ && timerService::get().stop(*e_); }

bool Timer::Reset(nanoseconds delay) const { return e_ && timerService::get().schedule(e_, delay); }

Timer AfterFunc(nanoseconds delay, std::function<void()> callback) {
  if (!callback) base::fatal("task::AfterFunc: empty callback");
  auto e = std::make_shared<timerEntry>(std::move(callback));
  timerService::get().schedule(e, delay);
  return Timer(std::move(e));
}

}  // namespace platform::task
