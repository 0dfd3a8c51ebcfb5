// Push and remove through a pooled list, the pattern of the frame sorter and the received-packet
// history: the allocs_per_op counter shows that the steady state allocates nothing.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/utils/linkedlist/linkedlist.h"
#include "platform/testing/allocations.h"

namespace quic::utils::linkedlist {
namespace {

struct interval {
  int64_t Start, End;
};

// Runs step(list) once per iteration on a list of 8 ranges (pooled when pool is set, with one
// free element in the pool) and reports the allocations per iteration.
template <class Step>
void run(benchmark::State& state, std::shared_ptr<Pool<interval>> pool, Step step) {
  auto l = pool ? List<interval>::NewWithPool(pool) : List<interval>();
  for (int i = 0; i < 8; i++)
    l.PushBack(interval{i, i});
  l.Remove(l.Front());
  l.PushBack(interval{8, 8});
  long before = platform::testing::Allocations();
  for (auto _ : state)
    step(l);
  state.counters["allocs_per_op"] = benchmark::Counter(
      double(platform::testing::Allocations() - before), benchmark::Counter::kAvgIterations);
}

// A new range in the middle, the oldest dropped: one insertion and one removal per packet.
void insertMiddleDropOldest(List<interval>& l) {
  l.InsertAfter(interval{1, 2}, l.Front());
  benchmark::DoNotOptimize(l.Remove(l.Back()));
}

template <bool pooled>
void BM_PushRemove(benchmark::State& state) {
  run(state, pooled ? NewPool<interval>() : nullptr, insertMiddleDropOldest);
}
BENCHMARK(BM_PushRemove<true>)->Name("PushRemove/pooled");
BENCHMARK(BM_PushRemove<false>)->Name("PushRemove/unpooled");

// Several connections on their own threads, each with its own list, sharing one pool.
template <bool pooled>
void BM_PushRemoveThreads(benchmark::State& state) {
  static auto shared = NewPool<interval>();
  run(state, pooled ? shared : nullptr, insertMiddleDropOldest);
}
BENCHMARK(BM_PushRemoveThreads<true>)->Name("PushRemoveThreads/pooled")->Threads(1)->Threads(4);
BENCHMARK(BM_PushRemoveThreads<false>)->Name("PushRemoveThreads/unpooled")->Threads(1)->Threads(4);

}  // namespace
}  // namespace quic::utils::linkedlist
