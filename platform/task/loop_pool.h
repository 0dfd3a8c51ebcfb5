#pragma once
// LoopPool: a fixed set of loop threads on which many logical tasks run, each pinned to one
// thread for its life. A task is an iteration function that its loop thread calls when the
// task was woken or its deadline passed; between iterations the task costs no thread. This is
// how connections run: thousands of event loops on as many threads as there are cores, each
// loop still single-threaded (all iterations of one task run on one thread, one at a time, in
// order).
//
// A task:
//   - is started by LoopPool::Start, which pins it to the loop thread with the fewest tasks and
//     runs its first iteration as soon as that thread gets to it;
//   - runs one iteration when it is ready (Wake) or its deadline passed (SetDeadline), given
//     `now`, read once by the loop thread for that iteration. Wakes coalesce: however many
//     arrive before the next iteration starts, that iteration runs once (a flag, no allocation
//     and no second queue entry). A wake that arrives during an iteration makes another one
//     follow, so no wake is lost. The deadline is one-shot: once it fired it is cleared, and the
//     task sets the next one (usually from its iteration);
//   - is ended by End, from its own iteration or from any other thread. No iteration starts
//     after End returns; one already running (the final iteration) finishes. Then the task is
//     finalised: its iteration function is destroyed (with everything it captured) and Wait
//     returns.
//
// Ready tasks run in the order they became ready; tasks whose deadlines passed become ready in
// deadline order. Each loop thread owns a FIFO of ready tasks and a min-heap of deadlines, and
// sleeps on one condition variable until the earliest deadline or a wake.
//
// Threads: every method of LoopTask may be called from any thread, also from iterations
// (of the task itself or of others). Iterations must not block: they delay every other task of
// their loop thread. Waiting for a task from its own loop thread would deadlock (the thread
// would wait for itself): Wait detects that and returns false without waiting. Lock order:
// a loop thread's mutex is a leaf; it is never held while an iteration runs or an iteration
// function is destroyed.
//
// Lifetime: tasks are shared (std::shared_ptr); the pool keeps a started task alive until it is
// finalised. A task and its methods stay usable after the pool was destroyed: they then do
// nothing (Wait returns at once), since the pool's destructor ends every task.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/time.h"
#include "platform/task/signal.h"

namespace platform::task {

using base::monotime;

class LoopTask;

namespace internal {
class loopThread;
}

// The work of one iteration. now: the steady-clock time read by the loop thread just before
// this iteration; the same value should serve every decision the iteration makes.
using LoopIteration = std::function<void(LoopTask& task, monotime now)>;

class LoopTask {
 public:
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;
  ~LoopTask();

  // Makes the task ready: its loop thread runs an iteration soon. Any thread; cheap when the
  // task is ready already (one atomic exchange). Does nothing once the task was ended.
  void Wake();

  // Sets the task's one deadline (steady clock); the zero time removes it. A passed deadline
  // makes the task ready as if woken and is then cleared. Setting the deadline it already has
  // costs one lock and nothing else. Does nothing once the task was ended.
  void SetDeadline(monotime deadline);

  // The deadline set and not yet fired; zero when none.
  monotime Deadline() const;

  // Ends the task: no iteration starts after this returns. An iteration running now (on the
  // loop thread, or this very call from within it) finishes, then the task is finalised. When
  // no iteration runs, the task is finalised before End returns. Idempotent.
  void End();

  // Whether End was called (or the pool was destroyed).
  bool Ended() const;

  // Blocks until the task was ended and its final iteration has returned and its iteration
  // function was destroyed. Returns false at once, without waiting, when called on this task's
  // loop thread (from an iteration of this task or of another task of the same thread): that
  // wait could never end. The caller then goes on without waiting.
  [[nodiscard]] bool Wait() const;

  // Whether the calling thread is this task's loop thread, that is: the caller is an iteration
  // of a task pinned to the same thread as this one.
  bool OnLoopThread() const;

 private:
  friend class LoopPool;
  friend class internal::loopThread;
  struct ctorKey {};

 public:
  // Use LoopPool::Start.
  LoopTask(ctorKey, std::shared_ptr<internal::loopThread> loop, LoopIteration fn);

 private:
  const std::shared_ptr<internal::loopThread> loop;

  // Set by Wake and by an expired deadline, cleared by the loop thread just before it runs an
  // iteration. true means: queued, or about to be queued by the caller that set it.
  std::atomic<bool> ready{false};

  // Guarded by the loop thread's mutex.
  LoopIteration fn;
  std::shared_ptr<LoopTask> self;  // the pool's reference, dropped when finalised
  monotime deadline;
  size_t heapIndex;               // position in the deadline heap; npos when not in it
  LoopTask* nextReady = nullptr;  // ready FIFO
  LoopTask* prevTask = nullptr;   // the loop thread's list of live tasks
  LoopTask* nextTask = nullptr;
  bool queued = false;   // in the ready FIFO
  bool running = false;  // an iteration runs now
  bool ended = false;
  bool finalised = false;
  std::atomic<bool> endedFlag{false};  // `ended`, readable without the lock

  Signal finished;  // raised when finalised
};

class LoopPool {
 public:
  // threads loop threads; 0 means DefaultThreads().
  explicit LoopPool(size_t threads = 0);
  // Ends every task still started (none of them runs again; the ones running finish their
  // iteration), finalises them and joins the threads. Must not be called from a loop thread of
  // this pool.
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // Starts a task running fn on the loop thread with the fewest tasks (ties: in turn). Its
  // first iteration runs as soon as that thread is free. Any thread. After the pool's
  // destruction has begun, the task is returned ended and never runs.
  std::shared_ptr<LoopTask> Start(LoopIteration fn);

  // The number of loop threads.
  size_t Threads() const { return loops.size(); }
  // The number of tasks started and not yet finalised.
  size_t Tasks() const;

  // The number of cores the process may run on (at least 1).
  static size_t DefaultThreads();

 private:
  std::vector<std::shared_ptr<internal::loopThread>> loops;
  std::atomic<size_t> nextLoop{0};  // where ties start
};

}  // namespace platform::task
