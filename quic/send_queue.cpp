#include "quic/send_queue.h"

#include "quic/sys_conn.h"

namespace quic {

sendQueue::sendQueue(std::shared_ptr<socketWriter> w, std::shared_ptr<sendConn> conn,
                     roomFunc onRoom, errorFunc onWriteError)
    : writerQueue(std::move(w)),
      conn_(std::move(conn)),
      onRoom_(std::move(onRoom)),
      onWriteError_(std::move(onWriteError)) {
  std::lock_guard lock(mu_);
  registerLocked();
}

sendQueue::~sendQueue() { Close(); }

std::unique_ptr<sendQueue> newSendQueue(std::shared_ptr<socketWriter> w,
                                        std::shared_ptr<sendConn> conn, sendQueue::roomFunc onRoom,
                                        sendQueue::errorFunc onWriteError) {
  return std::make_unique<sendQueue>(std::move(w), std::move(conn), std::move(onRoom),
                                     std::move(onWriteError));
}

void sendQueue::Send(packetBufferRef buf, protocol::ByteCount size) {
  if (!buf) fatal("sendQueue.Send of an empty buffer");
  std::unique_lock lock(mu_);
  if (stopped_ || closing_) {
    lock.unlock();
    buf.Release();
    return;
  }
  int n = count_.load(std::memory_order_relaxed);
  if (n == sendQueueCapacity) fatal("sendQueue.Send would have blocked");
  entries_[(head_ + n) % sendQueueCapacity] = queueEntry{std::move(buf), size};
  count_.store(n + 1, std::memory_order_release);
  if (n + 1 == sendQueueCapacity) blocked_ = true;
  bool notify = readyLocked();
  lock.unlock();
  // The writer is idle: wake it once for the whole burst (Flush), or now when the queue is
  // full and the loop stops packing.
  if (notify && deferWakeups_ && n + 1 < sendQueueCapacity) {
    deferredWake_ = true;
    return;
  }
  if (notify || (deferredWake_ && n + 1 == sendQueueCapacity)) {
    deferredWake_ = false;
    wakeWriter();
  }
}

void sendQueue::Flush() {
  if (!deferredWake_) return;
  deferredWake_ = false;
  wakeWriter();
}

void sendQueue::Close() {
  Flush();
  std::unique_lock lock(mu_);
  closing_ = true;
  if (onWriterThread()) {
    // Waiting here would wait for this very thread.
    stopLocked();
  } else if (registered_) {
    drainLocked(lock);
  }
  unregister(lock);
}

void sendQueue::takeLocked() {
  taken_ = std::move(entries_[head_]);
  head_ = (head_ + 1) % sendQueueCapacity;
  count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

Error sendQueue::writeTaken() {
  Error err = conn_->Write(taken_.buf->Data(), taken_.size);
  taken_.buf.Release();
  return err;
}

bool sendQueue::completeLocked(const Error& err) {
  if (err && !isSendMsgSizeErr(err)) {
    stopLocked();
    return bool(onWriteError_);
  }
  // Half empty: the loop then packs several datagrams per wake-up while the writer still has
  // the other half to write, instead of one datagram per wake-up of each.
  if (blocked_ && countLocked() <= sendQueueCapacity / 2) {
    blocked_ = false;
    return bool(onRoom_);
  }
  return false;
}

void sendQueue::finishWrite(const Error& err) {
  if (err && !isSendMsgSizeErr(err)) {
    onWriteError_(err);
  } else {
    onRoom_();
  }
}

void sendQueue::dropAllLocked() {
  int n = count_.load(std::memory_order_relaxed);
  for (int i = 0; i < n; i++) {
    entries_[(head_ + i) % sendQueueCapacity].buf.Release();
  }
  head_ = 0;
  count_.store(0, std::memory_order_release);
}

}  // namespace quic
