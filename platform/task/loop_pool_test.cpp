// The loop-thread pool: wake-ups coalescing into one iteration, deadlines in order, many tasks
// sharing few threads and woken from many, and the ways a task ends racing its iterations.
// Every wait is bounded, so a lost wake-up fails a test instead of hanging it.

#include "platform/task/loop_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace platform::task {
namespace {

using namespace std::chrono_literals;

// Polls cond until it holds or 10 s passed.
template <class F>
bool eventually(F cond) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Counts its iterations and checks that they never overlap and always run on one thread.
struct countingTask {
  std::atomic<int> iterations{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> movedThread{false};
  std::thread::id thread;  // written and read by the iterations only

  LoopIteration fn() {
    return [this](LoopTask&, monotime) {
      if (inside.exchange(true)) overlapped = true;
      if (iterations.load() == 0) {
        thread = std::this_thread::get_id();
      } else if (thread != std::this_thread::get_id()) {
        movedThread = true;
      }
      iterations++;
      inside = false;
    };
  }
};

// Runs one iteration of a fresh task on a one-thread pool and waits for it: every task queued
// before it on that thread has run by then (the ready tasks run in order).
void drain(LoopPool& pool) {
  std::atomic<bool> ran{false};
  auto t = pool.Start([&](LoopTask& self, monotime) {
    ran = true;
    self.End();
  });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  ASSERT_TRUE(t->Wait());
}

TEST(LoopPool, WakeUpsCoalesceIntoOneIteration) {
  LoopPool pool(1);
  countingTask counted;
  auto task = pool.Start(counted.fn());
  ASSERT_TRUE(eventually([&] { return counted.iterations == 1; }));

  // Hold the one loop thread in another task's iteration while four threads wake the task
  // many times: it is queued once and runs once.
  std::latch release(1);
  std::atomic<bool> holding{false};
  auto blocker = pool.Start([&](LoopTask& self, monotime) {
    holding = true;
    release.wait();
    self.End();
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  {
    std::vector<std::jthread> wakers;
    for (int i = 0; i < 4; i++) {
      wakers.emplace_back([&] {
        for (int k = 0; k < 1000; k++)
          task->Wake();
      });
    }
  }
  release.count_down();
  drain(pool);
  EXPECT_EQ(counted.iterations, 2);

  // A wake during an iteration is not lost: another iteration follows.
  std::atomic<int> runs{0};
  auto self = pool.Start([&](LoopTask& t, monotime) {
    if (++runs == 1) t.Wake();
  });
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  drain(pool);
  EXPECT_EQ(runs, 2);
  task->End();
  self->End();
}

TEST(LoopPool, DeadlinesFireInOrderWithTheirNow) {
  constexpr int kTasks = 20;
  LoopPool pool(1);
  // Distinct deadlines 1 ms apart, far enough ahead that all are set before the first fires,
  // given to the tasks in a shuffled order.
  const monotime base = base::Now() + 100ms;
  std::vector<int> slot(kTasks);
  std::iota(slot.begin(), slot.end(), 0);
  std::shuffle(slot.begin(), slot.end(), std::mt19937(7));

  std::mutex mu;
  std::vector<int> fired;  // slots in firing order
  std::atomic<bool> early{false};
  std::vector<std::shared_ptr<LoopTask>> tasks;
  for (int i = 0; i < kTasks; i++) {
    const monotime deadline = base + slot[i] * 1ms;
    tasks.push_back(
        pool.Start([&, deadline, s = slot[i], first = true](LoopTask& self, monotime now) mutable {
          if (first) {
            first = false;
            self.SetDeadline(deadline);
            return;
          }
          if (now < deadline) early = true;
          EXPECT_TRUE(base::IsZero(self.Deadline())) << "a fired deadline is cleared";
          std::lock_guard l(mu);
          fired.push_back(s);
        }));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return fired.size() == size_t(kTasks);
  }));
  EXPECT_FALSE(early);
  std::lock_guard l(mu);
  EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end()));
  for (auto& t : tasks)
    t->End();
}

TEST(LoopPool, DeadlinesAreReArmedAndRemoved) {
  LoopPool pool(1);
  std::atomic<int> fired{0};
  std::atomic<bool> started{false};
  auto task = pool.Start([&](LoopTask&, monotime) {
    if (started.exchange(true)) fired++;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  // Moved later, then removed: never fires.
  task->SetDeadline(base::Now() + 20ms);
  task->SetDeadline(base::Now() + 1h);
  EXPECT_GT(task->Deadline(), base::Now() + 30min);
  task->SetDeadline(monotime{});
  EXPECT_TRUE(base::IsZero(task->Deadline()));
  std::this_thread::sleep_for(50ms);
  drain(pool);
  EXPECT_EQ(fired, 0);

  // Moved earlier while the thread sleeps towards a later one: fires once, at the earlier.
  task->SetDeadline(base::Now() + 1h);
  const monotime soon = base::Now() + 10ms;
  task->SetDeadline(soon);
  ASSERT_TRUE(eventually([&] { return fired == 1; }));
  EXPECT_GE(base::Now(), soon);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired, 1) << "a deadline fires once";
  task->End();
}

TEST(LoopPool, ManyTasksOnFewThreadsWokenFromManyThreads) {
  constexpr int kTasks = 1000;
  constexpr int kThreads = 4;
  LoopPool pool(kThreads);
  EXPECT_EQ(pool.Threads(), size_t(kThreads));
  std::vector<countingTask> counted(kTasks);
  std::vector<std::shared_ptr<LoopTask>> tasks;
  for (auto& c : counted)
    tasks.push_back(pool.Start(c.fn()));
  EXPECT_EQ(pool.Tasks(), size_t(kTasks));

  {
    std::vector<std::jthread> wakers;
    for (int w = 0; w < 8; w++) {
      wakers.emplace_back([&, w] {
        std::mt19937 rng(w);
        for (int k = 0; k < 20000; k++)
          tasks[rng() % kTasks]->Wake();
      });
    }
  }
  // Every task woken once more after the storm runs once more: no wake was lost.
  ASSERT_TRUE(eventually([&] {
    return std::all_of(counted.begin(), counted.end(), [](auto& c) { return c.iterations > 0; });
  }));
  std::vector<int> before(kTasks);
  for (int i = 0; i < kTasks; i++) {
    before[i] = counted[i].iterations;
    tasks[i]->Wake();
  }
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kTasks; i++) {
      if (counted[i].iterations <= before[i]) return false;
    }
    return true;
  }));

  // Each task stayed on its thread, one iteration at a time.
  for (auto& c : counted) {
    EXPECT_FALSE(c.overlapped);
    EXPECT_FALSE(c.movedThread);
  }
  for (auto& t : tasks)
    t->End();
  EXPECT_EQ(pool.Tasks(), 0u);
}

TEST(LoopPool, TasksSpreadOverTheThreads) {
  LoopPool pool(3);
  std::mutex mu;
  std::vector<std::thread::id> seen;
  std::vector<std::shared_ptr<LoopTask>> tasks;
  // All stay started until the end, so that each placement sees the ones before it.
  for (int i = 0; i < 9; i++) {
    tasks.push_back(pool.Start([&](LoopTask&, monotime) {
      std::lock_guard l(mu);
      seen.push_back(std::this_thread::get_id());
    }));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return seen.size() == 9;
  }));
  for (auto& t : tasks) {
    t->End();
    ASSERT_TRUE(t->Wait());
  }
  std::sort(seen.begin(), seen.end());
  std::vector<size_t> perThread;
  for (size_t i = 0; i < seen.size();) {
    size_t j = i;
    while (j < seen.size() && seen[j] == seen[i])
      j++;
    perThread.push_back(j - i);
    i = j;
  }
  EXPECT_EQ(perThread, (std::vector<size_t>{3, 3, 3}));
}

TEST(LoopPool, EndFromTheTaskItself) {
  LoopPool pool(1);
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> captured = alive;
  std::atomic<int> runs{0};
  std::atomic<bool> waitDetected{false};
  auto task = pool.Start([&, alive = std::move(alive)](LoopTask& self, monotime) {
    runs++;
    EXPECT_TRUE(self.OnLoopThread());
    // Waiting for itself would never end.
    waitDetected = !self.Wait();
    self.End();
    self.Wake();  // ignored: ended
    self.SetDeadline(base::Now());
  });
  ASSERT_TRUE(task->Wait());
  EXPECT_TRUE(waitDetected);
  EXPECT_TRUE(task->Ended());
  EXPECT_FALSE(task->OnLoopThread());
  EXPECT_TRUE(captured.expired()) << "the iteration function is destroyed before Wait returns";
  task->Wake();
  drain(pool);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(pool.Tasks(), 0u);
}

// The task wakes itself in every iteration while other threads end it and wait for it: at most
// the iteration running when End returned finishes, nothing runs after Wait, and every waiter
// returns.
TEST(LoopPool, EndFromOutsideRacesRunningIterations) {
  LoopPool pool(2);
  for (int round = 0; round < 200; round++) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> captured = alive;
    std::atomic<int> started{0};
    auto task = pool.Start([&started, alive = std::move(alive)](LoopTask& self, monotime) {
      started++;
      self.Wake();
    });
    while (started < 1 + round % 3)
      std::this_thread::yield();
    int atEnd = 0;
    {
      std::vector<std::jthread> threads;
      threads.emplace_back([&] {
        task->End();
        atEnd = started.load();
      });
      for (int w = 0; w < 3; w++) {
        threads.emplace_back([&] {
          task->Wake();
          EXPECT_TRUE(task->Wait());
          EXPECT_TRUE(captured.expired());
        });
      }
    }
    EXPECT_LE(started - atEnd, 1);
    const int final = started;
    task->Wake();
    task->SetDeadline(base::Now());
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(started, final);
  }
  EXPECT_EQ(pool.Tasks(), 0u);
}

TEST(LoopPool, WaitFromTheSameLoopThreadIsRefused) {
  LoopPool pool(1);
  std::latch release(1);
  auto other = pool.Start([&](LoopTask&, monotime) { release.wait(); });
  std::atomic<int> result{-1};
  std::atomic<bool> onOther{false};
  auto task = pool.Start([&](LoopTask& self, monotime) {
    onOther = other->OnLoopThread();
    result = other->Wait() ? 1 : 0;  // other is pinned to this same thread
    self.End();
  });
  release.count_down();
  ASSERT_TRUE(task->Wait());
  EXPECT_TRUE(onOther);
  EXPECT_EQ(result, 0);
  // From outside the pool waiting works.
  other->End();
  EXPECT_TRUE(other->Wait());
}

// A task that is queued when another task of its thread ends it is never run.
TEST(LoopPool, EndWhileQueued) {
  LoopPool pool(1);
  std::atomic<int> victimRuns{0};
  std::shared_ptr<LoopTask> victim;
  std::latch ready(1);
  auto first = pool.Start([&](LoopTask& self, monotime) {
    ready.wait();
    victim->Wake();  // queued behind this iteration
    victim->End();
    self.End();
  });
  victim = pool.Start([&](LoopTask&, monotime) { victimRuns++; });  // queued too
  ready.count_down();
  ASSERT_TRUE(first->Wait());
  ASSERT_TRUE(victim->Wait());
  EXPECT_EQ(victimRuns, 0);
}

TEST(LoopPool, DestroyingThePoolEndsItsTasks) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> captured = alive;
  std::shared_ptr<LoopTask> ticking, idle;
  std::atomic<int> ticks{0};
  {
    LoopPool pool(2);
    ticking = pool.Start([&ticks](LoopTask& self, monotime) {
      ticks++;
      self.Wake();
    });
    idle = pool.Start([alive = std::move(alive)](LoopTask&, monotime) {});
    ASSERT_TRUE(eventually([&] { return ticks > 10; }));
  }
  EXPECT_TRUE(ticking->Ended());
  EXPECT_TRUE(idle->Ended());
  EXPECT_TRUE(ticking->Wait());
  EXPECT_TRUE(idle->Wait());
  EXPECT_TRUE(captured.expired());
  const int final = ticks;
  ticking->Wake();
  ticking->SetDeadline(base::Now());
  ticking->End();
  EXPECT_EQ(ticks, final);
}

}  // namespace
}  // namespace platform::task
