#pragma once
// zeroRTTQueues: the server's store of 0-RTT packets that arrived before the Initial of their
// connection (reordering puts them first often enough). At most Max0RTTQueues (32) queues, one
// per client destination connection ID, of at most Max0RTTQueueLen (31) packets each; a queue
// lives Max0RTTQueueingDuration (100 ms) from its first packet's receive time, then its
// packets are dropped. So an attacker can make the server hold at most 32 x 31 buffers, for
// 100 ms at a time.
//
// Time: every decision takes `now` from the caller (the packets' receive times, or the expiry
// a timer was set for), so tests drive it without sleeping.
//
// Threads: the server's packet thread only. The 32 slots and their packet vectors are
// allocated when the store is made; adding and taking packets allocates nothing.

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/params.h"
#include "platform/base/time.h"
#include "quic/packet_buffer.h"

namespace quic {

class zeroRTTQueues {
 public:
  enum class addResult {
    queued,        // p was taken
    queueFull,     // the ID's queue holds 31 packets: p stays the caller's
    tooManyQueues  // 32 other IDs have queues: p stays the caller's
  };

  zeroRTTQueues();

  // Queues p (received at p.rcvTime) under id, making the queue if needed; p is moved from
  // only with queued.
  addResult add(const protocol::ConnectionID& id, receivedPacket& p);

  // Hands every packet queued under id to f, in arrival order, and deletes the queue. Nothing
  // happens when there is none.
  void take(const protocol::ConnectionID& id, const std::function<void(receivedPacket)>& f);

  // Removes every queue whose expiry is not after now; each of their packets goes to onDrop
  // (which releases it), each removed queue's ID to onRemove.
  void cleanup(monotime now, const std::function<void(const receivedPacket&)>& onDrop,
               const std::function<void(const protocol::ConnectionID&)>& onRemove);

  // The earliest expiry of the queues; zero when there is none.
  monotime nextCleanup() const { return next_; }
  // Queues held.
  size_t size() const { return used_; }

 private:
  struct queue {
    bool used = false;
    protocol::ConnectionID id;
    monotime expiration;
    std::vector<receivedPacket> packets;  // capacity Max0RTTQueueLen, reserved once
  };
  queue* find(const protocol::ConnectionID& id);
  void release(queue& q);
  void recomputeNext();

  std::array<queue, protocol::Max0RTTQueues> slots_;
  size_t used_ = 0;
  monotime next_;
};

}  // namespace quic
