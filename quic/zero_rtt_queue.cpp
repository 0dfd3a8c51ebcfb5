/*
 * Keeps the packets in a fixed array of slots, found by a linear scan on the ID. used_ and next_
 * sum up the slots: add can only bring next_ forward, while take and cleanup free slots through
 * release and must then rescan with recomputeNext.
 */
#include "quic/zero_rtt_queue.h"

#include <utility>

namespace quic {

zeroRTTQueues::zeroRTTQueues() {
  // add refuses a packet at this length, so push_back never has to grow the vector.
  for (queue& q : slots_)
    q.packets.reserve(protocol::Max0RTTQueueLen);
}

zeroRTTQueues::queue* zeroRTTQueues::find(const protocol::ConnectionID& id) {
  // 32 slots: a scan costs less than hashing, and allocates nothing.
  for (queue& q : slots_) {
    if (q.used && q.id == id) return &q;
  }
  return nullptr;
}

zeroRTTQueues::addResult zeroRTTQueues::add(const protocol::ConnectionID& id, receivedPacket& p) {
  if (queue* q = find(id)) {
    if (q->packets.size() >= size_t(protocol::Max0RTTQueueLen)) return addResult::queueFull;
    q->packets.push_back(std::move(p));
    return addResult::queued;
  }
  if (used_ >= slots_.size()) return addResult::tooManyQueues;
  for (queue& q : slots_) {
    if (q.used) continue;
    q.used = true;
    q.id = id;
    q.expiration = p.rcvTime + protocol::Max0RTTQueueingDuration;
    q.packets.push_back(std::move(p));
    used_++;
    if (IsZero(next_) || q.expiration < next_) next_ = q.expiration;
    return addResult::queued;
  }
  return addResult::tooManyQueues;  // not reached: used_ counts the used slots
}

void zeroRTTQueues::release(queue& q) {
  q.packets.clear();  // keeps the capacity; the buffers go back to their pool
  q.used = false;
  q.id = {};
  q.expiration = {};
  used_--;
}

void zeroRTTQueues::recomputeNext() {
  next_ = {};
  for (const queue& q : slots_) {
    if (q.used && (IsZero(next_) || q.expiration < next_)) next_ = q.expiration;
  }
}

void zeroRTTQueues::take(const protocol::ConnectionID& id,
                         const std::function<void(receivedPacket)>& f) {
  queue* q = find(id);
  if (!q) return;
  // The slot stays in use until release, so f must not add to or take this queue while the loop
  // walks its packets.
  for (receivedPacket& p : q->packets)
    f(std::move(p));
  release(*q);
  recomputeNext();
}

void zeroRTTQueues::cleanup(monotime now, const std::function<void(const receivedPacket&)>& onDrop,
                            const std::function<void(const protocol::ConnectionID&)>& onRemove) {
  for (queue& q : slots_) {
    // An expiry equal to now counts as passed, so a timer set for nextCleanup() that fires on time
    // removes its queue.
    if (!q.used || q.expiration > now) continue;
    for (const receivedPacket& p : q.packets)
      onDrop(p);
    // A copy, because release resets q.id before onRemove needs it.
    const protocol::ConnectionID id = q.id;
    release(q);
    onRemove(id);
  }
  recomputeNext();
}

}  // namespace quic
