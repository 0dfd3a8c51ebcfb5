#include "platform/task/loop_pool.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/error.h"

namespace platform::task {

namespace {
constexpr size_t npos = std::numeric_limits<size_t>::max();
}  // namespace

namespace internal {

// The loop thread serving the tasks pinned to this loop thread, on which it waits.
//
// Everything below `mu` is guarded by it, and so are the fields of LoopTask documented as
// such. The heap is a binary min-heap of tasks ordered by deadline; every task knows its index,
// so that re-arming is O(log n) and leaves nothing behind. The ready FIFO and the list of live
// tasks are intrusive: waking, re-arming and running a task allocate nothing. The heap vector
// grows with the number of tasks with a deadline, not with events.
class loopThread {
 public:
  // The loop thread the calling thread is; null on other threads.
  static thread_local loopThread* current;

  std::mutex mu;
  std::condition_variable cv;
  bool sleeping = false;  // the thread waits on cv
  bool stopping = false;  // the pool is being destroyed: nothing more runs
  LoopTask* readyHead = nullptr;
  LoopTask* readyTail = nullptr;
  std::vector<LoopTask*> heap;
  LoopTask* tasks = nullptr;     // live (not finalised) tasks
  std::atomic<size_t> count{0};  // their number, read without the lock to place new tasks
  std::jthread thread;

  void run();

  // Lock held. Makes t ready unless it already is; wakes the thread if it sleeps.
  void makeReadyLocked(LoopTask& t);
  void pushReadyLocked(LoopTask& t);

  void heapSetLocked(LoopTask& t, monotime deadline);
  void heapRemoveLocked(LoopTask& t);

  // Lock held on entry and on return; released meanwhile. Marks t finalised, destroys its
  // iteration function, raises its signal and drops the pool's reference.
  void finaliseLocked(std::unique_lock<std::mutex>& lock, LoopTask& t);

  void linkLocked(LoopTask& t);

 private:
  bool less(size_t a, size_t b) const { return heap[a]->deadline < heap[b]->deadline; }
  void swapAt(size_t a, size_t b);
  void up(size_t i);
  void down(size_t i);
};

thread_local loopThread* loopThread::current = nullptr;

void loopThread::swapAt(size_t a, size_t b) {
  std::swap(heap[a], heap[b]);
  heap[a]->heapIndex = a;
  heap[b]->heapIndex = b;
}

void loopThread::up(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!less(i, parent)) return;
    swapAt(i, parent);
    i = parent;
  }
}

void loopThread::down(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1;
    if (l >= heap.size()) return;
    size_t m = l;
    if (l + 1 < heap.size() && less(l + 1, l)) m = l + 1;
    if (!less(m, i)) return;
    swapAt(i, m);
    i = m;
  }
}

void loopThread::heapSetLocked(LoopTask& t, monotime deadline) {
  t.deadline = deadline;
  if (t.heapIndex == npos) {
    t.heapIndex = heap.size();
    heap.push_back(&t);
    up(t.heapIndex);
  } else {
    up(t.heapIndex);
    down(t.heapIndex);
  }
}

void loopThread::heapRemoveLocked(LoopTask& t) {
  t.deadline = monotime{};
  const size_t i = t.heapIndex;
  if (i == npos) return;
  t.heapIndex = npos;
  const size_t last = heap.size() - 1;
  if (i != last) {
    heap[i] = heap[last];
    heap[i]->heapIndex = i;
  }
  heap.pop_back();
  if (i < heap.size()) {
    up(i);
    down(i);
  }
}

void loopThread::pushReadyLocked(LoopTask& t) {
  t.queued = true;
  t.nextReady = nullptr;
  if (readyTail) {
    readyTail->nextReady = &t;
  } else {
    readyHead = &t;
  }
  readyTail = &t;
  // A thread that is busy finds the task when it next looks at the FIFO: no system call.
  if (sleeping) cv.notify_one();
}

void loopThread::makeReadyLocked(LoopTask& t) {
  if (t.ready.exchange(true, std::memory_order_acq_rel)) return;
  pushReadyLocked(t);
}

void loopThread::linkLocked(LoopTask& t) {
  t.prevTask = nullptr;
  t.nextTask = tasks;
  if (tasks) tasks->prevTask = &t;
  tasks = &t;
  count.fetch_add(1, std::memory_order_relaxed);
}

void loopThread::finaliseLocked(std::unique_lock<std::mutex>& lock, LoopTask& t) {
  if (t.finalised) return;
  t.ended = true;
  t.endedFlag.store(true, std::memory_order_release);
  t.finalised = true;
  heapRemoveLocked(t);
  if (t.prevTask) {
    t.prevTask->nextTask = t.nextTask;
  } else {
    tasks = t.nextTask;
  }
  if (t.nextTask) t.nextTask->prevTask = t.prevTask;
  t.prevTask = t.nextTask = nullptr;
  count.fetch_sub(1, std::memory_order_relaxed);
  LoopIteration fn = std::move(t.fn);
  t.fn = nullptr;
  std::shared_ptr<LoopTask> self = std::move(t.self);
  lock.unlock();
  // The captures go first, then the waiters learn of it: a waiter may then free what the
  // function referred to. Dropping `self` last may destroy the task.
  fn = nullptr;
  t.finished.Close();
  self.reset();
  lock.lock();
}

void loopThread::run() {
  current = this;
  std::unique_lock lock(mu);
  while (!stopping) {
    // One clock reading per iteration: it decides which deadlines passed and is the
    // iteration's `now`.
    const monotime now = base::Now();
    while (!heap.empty() && !(now < heap.front()->deadline)) {
      LoopTask& t = *heap.front();
      heapRemoveLocked(t);  // one-shot
      makeReadyLocked(t);
    }
    if (!readyHead) {
      sleeping = true;
      if (heap.empty()) {
        cv.wait(lock);
      } else {
        cv.wait_until(lock, heap.front()->deadline);
      }
      sleeping = false;
      continue;
    }
    LoopTask& t = *readyHead;
    readyHead = t.nextReady;
    if (!readyHead) readyTail = nullptr;
    t.nextReady = nullptr;
    t.queued = false;
    if (t.ended) {
      finaliseLocked(lock, t);
      continue;
    }
    // Cleared before the iteration runs: a wake from now on queues the task again. Acquire:
    // whatever a waker did before its Wake is visible to the iteration.
    t.ready.exchange(false, std::memory_order_acq_rel);
    t.running = true;
    lock.unlock();
    t.fn(t, now);
    lock.lock();
    t.running = false;
    // Still queued (woken during its final iteration): finalised when popped, so that the
    // FIFO never holds a finalised task.
    if (t.ended && !t.queued) finaliseLocked(lock, t);
  }
  current = nullptr;
}

}  // namespace internal

using internal::loopThread;

LoopTask::LoopTask(ctorKey, std::shared_ptr<internal::loopThread> loop, LoopIteration fn)
    : loop(std::move(loop)), fn(std::move(fn)), heapIndex(npos) {}

LoopTask::~LoopTask() = default;

void LoopTask::Wake() {
  // Already ready: the iteration that follows has not started yet and sees what the caller did
  // before this call. That needs a read-modify-write here (it reads the flag's latest value)
  // and one on the loop thread when it clears the flag: a plain load could read a value older
  // than the clearing, and this wake would be lost.
  if (ready.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(loop->mu);
  // Ended: the flag stays set, so later wakes return above.
  if (ended || loop->stopping) return;
  loop->pushReadyLocked(*this);
}

void LoopTask::SetDeadline(monotime d) {
  std::lock_guard lock(loop->mu);
  if (ended || loop->stopping) return;
  if (base::IsZero(d)) {
    loop->heapRemoveLocked(*this);
    return;
  }
  if (heapIndex != npos && deadline == d) return;
  loop->heapSetLocked(*this, d);
  // The thread sleeps until the earliest deadline: wake it when this one became the earliest.
  if (loop->sleeping && loop->heap.front() == this) loop->cv.notify_one();
}

monotime LoopTask::Deadline() const {
  std::lock_guard lock(loop->mu);
  return deadline;
}

void LoopTask::End() {
  std::unique_lock lock(loop->mu);
  if (ended) return;
  ended = true;
  endedFlag.store(true, std::memory_order_release);
  loop->heapRemoveLocked(*this);
  // Running: the loop thread finalises it after the iteration. Queued: when it pops it.
  if (running || queued) return;
  // The caller holds a reference (it calls through one), so dropping the pool's reference in
  // here does not destroy the task under our feet.
  loop->finaliseLocked(lock, *this);
}

bool LoopTask::Ended() const { return endedFlag.load(std::memory_order_acquire); }

bool LoopTask::Wait() const {
  if (OnLoopThread()) return false;
  finished.Wait();
  return true;
}

bool LoopTask::OnLoopThread() const { return loopThread::current == loop.get(); }

size_t LoopPool::DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return size_t(n);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

LoopPool::LoopPool(size_t threads) {
  if (threads == 0) threads = DefaultThreads();
  loops.reserve(threads);
  for (size_t i = 0; i < threads; i++) {
    auto l = std::make_shared<loopThread>();
    loops.push_back(l);
  }
  // Started once all exist: a thread only ever touches its own record.
  for (auto& l : loops)
    l->thread = std::jthread([p = l.get()] { p->run(); });
}

LoopPool::~LoopPool() {
  if (loopThread::current != nullptr) {
    for (auto& l : loops) {
      if (l.get() == loopThread::current) base::fatal("LoopPool destroyed on one of its threads");
    }
  }
  for (auto& l : loops) {
    {
      std::lock_guard lock(l->mu);
      l->stopping = true;
    }
    l->cv.notify_all();
  }
  for (auto& l : loops) {
    l->thread.join();
    // The thread has stopped: finalise what is left, here.
    std::unique_lock lock(l->mu);
    l->readyHead = l->readyTail = nullptr;
    while (l->tasks) {
      LoopTask& t = *l->tasks;
      t.queued = false;
      t.nextReady = nullptr;
      // The pool's reference is dropped inside; keep the task alive until its signal is raised.
      std::shared_ptr<LoopTask> keep = t.self;
      l->finaliseLocked(lock, t);
      lock.unlock();
      keep.reset();
      lock.lock();
    }
  }
}

std::shared_ptr<LoopTask> LoopPool::Start(LoopIteration fn) {
  // The loop thread with the fewest tasks; ties go to the next in turn, so that tasks started
  // together spread.
  const size_t n = loops.size();
  const size_t first = nextLoop.fetch_add(1, std::memory_order_relaxed) % n;
  size_t best = first;
  size_t bestCount = loops[first]->count.load(std::memory_order_relaxed);
  for (size_t k = 1; k < n && bestCount > 0; k++) {
    const size_t i = (first + k) % n;
    const size_t c = loops[i]->count.load(std::memory_order_relaxed);
    if (c < bestCount) {
      best = i;
      bestCount = c;
    }
  }
  loopThread& l = *loops[best];
  auto t = std::make_shared<LoopTask>(LoopTask::ctorKey{}, loops[best], std::move(fn));
  std::unique_lock lock(l.mu);
  if (l.stopping) {
    t->ended = true;
    t->endedFlag.store(true, std::memory_order_release);
    t->finalised = true;
    LoopIteration dropped = std::move(t->fn);
    lock.unlock();
    dropped = nullptr;
    t->finished.Close();
    return t;
  }
  t->self = t;
  l.linkLocked(*t);
  l.makeReadyLocked(*t);
  return t;
}

size_t LoopPool::Tasks() const {
  size_t total = 0;
  for (const auto& l : loops)
    total += l->count.load(std::memory_order_relaxed);
  return total;
}

}  // namespace platform::task
