#pragma once
// BoundedPool<T>: a thread-safe free list of heap objects with a bound on the objects it keeps
// idle, and the one rule for process-wide pools.
//
// get() hands out an idle object, or a new one (`make()`) when none is idle; put() takes an
// object back and keeps it while fewer than `maxIdle` are idle, deleting it otherwise. The pool
// neither clears nor checks objects: its owner resets an object before put() (so that get()
// hands out clean objects) and decides what may be pooled at all.
//
// Lifetime, the rule for every process-wide pool: make it on first use and never destroy it,
//   BoundedPool<T>& pool() { static auto* p = new BoundedPool<T>(bound); return *p; }
// Objects may be given back by threads that outlive static destruction (a timer thread, a
// socket writer), so a pool that freed its objects at exit would be used after it died. The
// idle objects stay reachable from the pool until the process ends, so leak checkers do not
// report them. A pool owned by an object (a test's) frees its idle objects when destroyed.
//
// Cost: the idle stack's storage is reserved up front for the bound, so neither get() nor
// put() allocates once the pool holds enough objects; the critical sections move one pointer
// and bump a counter. The mutex is a leaf lock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform::base {

struct PoolStats {
  uint64_t Gets = 0;    // objects handed out
  uint64_t Puts = 0;    // objects given back (kept or, above the bound, deleted)
  uint64_t Allocs = 0;  // objects made because none was idle
  size_t Idle = 0;      // objects waiting in the pool
};

template <class T>
class BoundedPool {
 public:
  // make: how a new object is made (`new T` by default); the pool deletes objects with delete.
  explicit BoundedPool(
      size_t maxIdle, T* (*make)() = [] { return new T; })
      : maxIdle_(maxIdle), make_(make) {
    idle_.reserve(maxIdle);
  }
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;
  ~BoundedPool() {
    for (T* p : idle_)
      delete p;
  }

  T* get() {
    {
      std::lock_guard lock(mu_);
      gets_++;
      if (!idle_.empty()) {
        T* p = idle_.back();
        idle_.pop_back();
        return p;
      }
      allocs_++;
    }
    return make_();
  }

  // p must come from get() of this pool and be reset by the caller; null is ignored.
  void put(T* p) {
    if (p == nullptr) return;
    {
      std::lock_guard lock(mu_);
      puts_++;
      if (idle_.size() < maxIdle_) {
        idle_.push_back(p);
        return;
      }
    }
    delete p;
  }

  PoolStats stats() const {
    std::lock_guard lock(mu_);
    return {.Gets = gets_, .Puts = puts_, .Allocs = allocs_, .Idle = idle_.size()};
  }

  size_t maxIdle() const { return maxIdle_; }

 private:
  const size_t maxIdle_;
  T* (*const make_)();
  mutable std::mutex mu_;  // guards the fields below
  std::vector<T*> idle_;
  uint64_t gets_ = 0;
  uint64_t puts_ = 0;
  uint64_t allocs_ = 0;
};

}  // namespace platform::base
