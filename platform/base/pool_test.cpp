/*
 * Exercises the pool's reuse, its idle bound, a custom make function and its counters under
 * contention. The checks read the counters through stats(), which takes them all under one lock.
 */
#include "platform/base/pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform::base {
namespace {

struct item {
  int value = 0;
};

TEST(BoundedPool, ReusesIdleObjectsAndKeepsAtMostTheBound) {
  BoundedPool<item> pool(2);
  item* a = pool.get();
  item* b = pool.get();
  item* c = pool.get();
  EXPECT_EQ(pool.stats().Allocs, 3u);
  pool.put(a);
  pool.put(b);
  pool.put(c);  // above the bound: deleted
  PoolStats s = pool.stats();
  EXPECT_EQ(s.Idle, 2u);
  EXPECT_EQ(s.Gets, 3u);
  EXPECT_EQ(s.Puts, 3u);
  item* d = pool.get();
  EXPECT_TRUE(d == a || d == b);
  // Still 3 after the fourth get(), so d was reused rather than made.
  EXPECT_EQ(pool.stats().Allocs, 3u);
  pool.put(d);
  pool.put(nullptr);
  // Three earlier puts plus d make 4; the null one is not counted.
  EXPECT_EQ(pool.stats().Puts, 4u);
}

TEST(BoundedPool, UsesItsMakeFunction) {
  BoundedPool<item> pool(1, [] { return new item{.value = 7}; });
  item* p = pool.get();
  EXPECT_EQ(p->value, 7);
  pool.put(p);
}

TEST(BoundedPool, ConcurrentGetsAndPutsBalance) {
  BoundedPool<item> pool(64);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++)
        pool.put(pool.get());
    });
  }
  // Destroying the jthreads joins them, so the counts below are final: 4 threads times 10000
  // rounds.
  threads.clear();
  PoolStats s = pool.stats();
  EXPECT_EQ(s.Gets, 40000u);
  EXPECT_EQ(s.Puts, 40000u);
  EXPECT_LE(s.Idle, 64u);
}

}  // namespace
}  // namespace platform::base
