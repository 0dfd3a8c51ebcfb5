#pragma once
// A growable ring buffer (FIFO queue). The storage only grows, by doubling, so that a queue
// that has reached its working size pushes and pops without allocating.
//
// Thread safety: none; the owner serialises calls (the framer holds its mutex).

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace quic::utils::ringbuffer {

template <class T>
class RingBuffer {
 public:
  RingBuffer() = default;

  size_t Len() const {
    if (full) return ring.size();
    if (tailPos >= headPos) return tailPos - headPos;
    return tailPos + ring.size() - headPos;
  }
  bool Empty() const { return !full && headPos == tailPos; }
  // Slots of storage (for tests and diagnostics).
  size_t Cap() const { return ring.size(); }

  void PushBack(T t) {
    if (full || ring.empty()) grow();
    ring[tailPos] = std::move(t);
    tailPos++;
    if (tailPos == ring.size()) tailPos = 0;
    full = tailPos == headPos;
  }

  // The oldest value. Popping an empty ring is a programming error (fatal).
  T PopFront() {
    if (Empty()) fatal("ringbuffer: pop from an empty queue");
    full = false;
    T t = std::exchange(ring[headPos], T{});
    headPos++;
    if (headPos == ring.size()) headPos = 0;
    return t;
  }

  // Empties the ring; the storage stays.
  void Clear() {
    for (T& t : ring)
      t = T{};
    headPos = tailPos = 0;
    full = false;
  }

 private:
  void grow() {
    std::vector<T> next(ring.empty() ? 1 : 2 * ring.size());
    // Oldest first: headPos to the end of the old storage, then 0 to headPos.
    size_t j = 0;
    for (size_t i = headPos; i < ring.size(); i++)
      next[j++] = std::move(ring[i]);
    for (size_t i = 0; i < headPos; i++)
      next[j++] = std::move(ring[i]);
    headPos = 0;
    tailPos = ring.size();
    full = false;
    ring = std::move(next);
  }

  std::vector<T> ring;
  size_t headPos = 0;
  size_t tailPos = 0;
  bool full = false;
};

}  // namespace quic::utils::ringbuffer
