// The loop-thread pool: what a cross-thread wake-up costs until the task's iteration runs, how
// many iterations a loop thread runs per second, and the cost of the calls a connection makes
// on every event (a wake of a task that is ready already, re-arming its deadline).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/task/loop_pool.h"

namespace platform::task {
namespace {

// One wake from this thread until the task's iteration has run (seen by this thread spinning):
// the loop thread is asleep on its condition variable each time, as it is between packets.
void BM_LoopWakeLatency(benchmark::State& state) {
  LoopPool pool(1);
  std::atomic<int64_t> seen{-1};
  int64_t seq = 0;
  auto task = pool.Start([&](LoopTask&, monotime) { seen.store(seq, std::memory_order_release); });
  while (seen.load() != 0) {  // the first iteration
  }
  for (auto _ : state) {
    seq++;
    // seq is read by the iteration after the wake (the wake orders it).
    task->Wake();
    while (seen.load(std::memory_order_acquire) != seq) {
    }
  }
  task->End();
}
BENCHMARK(BM_LoopWakeLatency)->UseRealTime();

// Per benchmark iteration: wake n tasks from this thread and wait until each has run once, on
// `threads` loop threads. Items are task iterations.
void BM_LoopIterations(benchmark::State& state) {
  const size_t threads = size_t(state.range(0));
  const int n = int(state.range(1));
  LoopPool pool(threads);
  std::atomic<int> done{0};
  std::vector<std::shared_ptr<LoopTask>> tasks;
  for (int i = 0; i < n; i++)
    tasks.push_back(pool.Start([&](LoopTask&, monotime) { done.fetch_add(1); }));
  while (done.load() != n) {
  }
  for (auto _ : state) {
    done.store(0);
    for (auto& t : tasks)
      t->Wake();
    while (done.load() != n) {
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  for (auto& t : tasks)
    t->End();
}
BENCHMARK(BM_LoopIterations)
    ->UseRealTime()
    ->Args({1, 1})
    ->Args({1, 100})
    ->Args({1, 10000})
    ->Args({4, 10000});

// Tasks that keep themselves busy (each iteration wakes its own task again): the loop threads'
// own rate, with no other thread involved. Each task counts in a cache line of its own, so that
// the threads share nothing but the pool. Items are task iterations.
void BM_LoopSelfWakingIterations(benchmark::State& state) {
  const size_t threads = size_t(state.range(0));
  const int n = int(state.range(1));
  struct alignas(64) counter {
    std::atomic<int64_t> v{0};
  };
  LoopPool pool(threads);
  std::atomic<bool> stop{false};
  int64_t total = 0;
  for (auto _ : state) {
    std::vector<counter> counts(n);
    std::vector<std::shared_ptr<LoopTask>> tasks;
    stop = false;
    for (int i = 0; i < n; i++) {
      tasks.push_back(pool.Start([&stop, c = &counts[i]](LoopTask& self, monotime) {
        c->v.store(c->v.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (!stop.load(std::memory_order_relaxed)) self.Wake();
      }));
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : tasks)
      t->End();
    for (auto& t : tasks)
      (void)t->Wait();
    int64_t sum = 0;
    for (auto& c : counts)
      sum += c.v.load();
    total += sum;
    state.SetIterationTime(elapsed);
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_LoopSelfWakingIterations)
    ->UseManualTime()
    ->Iterations(3)
    ->Args({1, 1})
    ->Args({1, 1000})
    ->Args({4, 1000});

// Waking a task that is ready already (a burst of packets for one connection): one atomic.
void BM_LoopWakeCoalesced(benchmark::State& state) {
  LoopPool pool(1);
  auto task = pool.Start([](LoopTask&, monotime) {});
  task->End();  // the flag stays set: every wake below coalesces
  for (auto _ : state)
    task->Wake();
}
BENCHMARK(BM_LoopWakeCoalesced);

// Re-arming the deadline once per event, alternating between two values, with 1000 other
// tasks in the heap.
void BM_LoopSetDeadline(benchmark::State& state) {
  LoopPool pool(1);
  std::vector<std::shared_ptr<LoopTask>> others;
  const monotime far = base::Now() + std::chrono::hours(1);
  for (int i = 0; i < 1000; i++) {
    others.push_back(pool.Start([](LoopTask&, monotime) {}));
    others.back()->SetDeadline(far + std::chrono::milliseconds(i));
  }
  auto task = pool.Start([](LoopTask&, monotime) {});
  int64_t i = 0;
  for (auto _ : state)
    task->SetDeadline(far + std::chrono::microseconds(500500 + (i++ & 1)));
  for (auto& t : others)
    t->End();
  task->End();
}
BENCHMARK(BM_LoopSetDeadline);

}  // namespace
}  // namespace platform::task
