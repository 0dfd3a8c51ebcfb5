#include "quic/datagram_queue.h"

#include <utility>

#include "internal/protocol/params.h"

namespace quic {

void datagramQueue::HandleDatagramFrame(wire::DatagramFrame f) {
  const size_t len = f.Data.size();
  bool stored = false;
  {
    std::lock_guard lock(rcvMx);
    if (rcvQueue.size() < size_t(protocol::DatagramRcvQueueLen)) {
      rcvQueue.push_back(std::move(f.Data));
      stored = true;
    }
  }
  if (!stored) {
    logger.Debugf("Discarding DATAGRAM frame ({} bytes payload)", len);
    return;
  }
  (void)rcvd.TrySend(std::monostate{});
}

bool datagramQueue::trySend(wire::DatagramFrame f) {
  // Counted first, so that the count is never below what the channel holds.
  queued.fetch_add(1, std::memory_order_acq_rel);
  if (sendQueue.TrySend(std::move(f)) == platform::task::ChanStatus::kOK) return true;
  queued.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

wire::DatagramFrame* datagramQueue::Peek() {
  if (nextFrame) return &*nextFrame;
  if (queued.load(std::memory_order_acquire) == 0) return nullptr;
  auto r = sendQueue.TryReceive();
  if (!r.ok()) return nullptr;
  queued.fetch_sub(1, std::memory_order_acq_rel);
  nextFrame = std::move(*r);
  // A sender waiting for the hand-over learns of it; the event loop never waits for the sender.
  (void)dequeued.TrySend(std::monostate{});
  return &*nextFrame;
}

void datagramQueue::Pop() {
  if (!nextFrame) fatal("datagramQueue BUG: Pop called for nil frame");
  nextFrame.reset();
}

void datagramQueue::CloseWithError(Error err) {
  {
    std::lock_guard lock(rcvMx);
    closeErr = std::move(err);
  }
  closed.Close();
}

}  // namespace quic
