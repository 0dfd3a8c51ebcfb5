#pragma once
// receivedPacketInbox: the datagrams handed to a connection and not yet taken by its event loop.
//
// The socket's reader (and the server's packet thread) push; the connection's loop takes the
// whole queue at once. At most maxPackets datagrams wait; a push beyond that, or after Close,
// is refused and the caller drops the datagram (its buffer reference goes back with it).
//
// Memory: the queue is a vector that grows with the largest burst seen, up to maxPackets, and
// keeps its storage; TakeAll swaps it with the loop's own (emptied) vector, so in steady state
// neither pushing nor taking allocates, and an idle connection holds only what its bursts
// needed.
//
// Threads: Push and Size from any thread; TakeAll and Close from the connection's loop (one
// thread at a time). `mutex` is a leaf: nothing is called while it is held, and buffers are
// released after it was let go.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "quic/packet_buffer.h"

namespace quic {

class receivedPacketInbox {
 public:
  explicit receivedPacketInbox(size_t maxPackets) : maxPackets(maxPackets) {}
  receivedPacketInbox(const receivedPacketInbox&) = delete;
  receivedPacketInbox& operator=(const receivedPacketInbox&) = delete;

  // Queues p. False when the inbox is full or closed: p is left with the caller.
  [[nodiscard]] bool Push(receivedPacket& p);
  // Moves everything queued into out, which must be empty (its storage is reused), in the
  // order pushed.
  void TakeAll(std::vector<receivedPacket>& out);
  // Datagrams queued now (lock-free; may be stale by the time the caller acts on it).
  size_t Size() const { return size_.load(std::memory_order_acquire); }
  // Refuses every later Push; the datagrams still queued are moved into out.
  void Close(std::vector<receivedPacket>& out);

 private:
  const size_t maxPackets;
  std::mutex mutex;
  std::vector<receivedPacket> queue;
  bool closed = false;
  std::atomic<size_t> size_{0};  // queue.size(), written under `mutex`
};

}  // namespace quic
