/*
 * Fills, drains and shuts the datagram vector under one mutex, and stores its new length before
 * unlocking so that Size needs no lock.
 */
#include "quic/conn_inbox.h"

#include <utility>

namespace quic {

bool receivedPacketInbox::Push(receivedPacket& p) {
  std::lock_guard lock(mutex);
  if (closed || queue.size() >= maxPackets) return false;
  if (queue.capacity() == 0) queue.reserve(8);  // the handshake's bursts fit without regrowth
  queue.push_back(std::move(p));
  size_.store(queue.size(), std::memory_order_release);
  return true;
}

void receivedPacketInbox::TakeAll(std::vector<receivedPacket>& out) {
  std::lock_guard lock(mutex);
  queue.swap(out);
  // Zero is right only because out came in empty: the swap makes its contents the queue.
  size_.store(0, std::memory_order_release);
}

void receivedPacketInbox::Close(std::vector<receivedPacket>& out) {
  std::lock_guard lock(mutex);
  closed = true;
  queue.swap(out);
  size_.store(0, std::memory_order_release);
}

}  // namespace quic
