#pragma once
// The send queue of one connection: the datagrams its event loop has packed, waiting for the
// socket's writer thread (quic/socket_writer.h), so that the loop never waits for a socket
// write.
//
// The queue holds at most 8 entries (sendQueueCapacity): one datagram, or one GSO batch of
// packets of the entry's size. The loop asks WouldBlock before packing and stops when it is
// true; the room callback then tells it, after the queue's next completed write, that it may
// pack again. The writer serves all queues of the socket in turn, one entry each.
//
// Callbacks, given at construction, run on the writer thread; they must not block, must not
// destroy the queue and should only mark the connection ready on its loop:
//   - onRoom: once the queue had reached 8 entries (WouldBlock had become true), after the
//     completed write that leaves it at most half full (4 entries). Not after every write:
//     while the loop has not been blocked there is nothing to tell it; and not at the first
//     free entry, so that each wake-up of the loop packs several datagrams while the writer
//     still has the other half to write. A call may arrive after the loop
//     has already seen the room for itself: the loop asks WouldBlock again, it never counts
//     calls.
//   - onWriteError: a write failed with an error other than EMSGSIZE (EMSGSIZE, a datagram
//     too large for the path, is skipped). The queue has stopped: the failing and every
//     queued buffer were released, later Sends drop theirs, Close returns at once. The
//     connection then destroys itself with the error. Called at most once.
//
// Buffers: the queue owns the one reference of every buffer handed to Send and releases it
// after the write, or when the entry is dropped (after Close, after a fatal write error, when
// the writer has been closed), on every path.
//
// Threads: Send, WouldBlock, Flush and Close are for the connection's loop (one thread at a
// time); WouldBlock is lock-free. Close drains the queue and waits; called from a callback on the
// writer thread it drops what is queued instead of waiting.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/protocol/protocol.h"
#include "platform/base/error.h"
#include "quic/packet_buffer.h"
#include "quic/send_conn.h"
#include "quic/socket_writer.h"

namespace quic {

inline constexpr int sendQueueCapacity = 8;

// What the connection's send path sees of its send queue (fakes implement it in tests).
// Threads: the connection's loop only.
class sender {
 public:
  virtual ~sender() = default;
  // Drains what is queued, waits until it has been written, and drops everything sent later.
  virtual void Close() = 0;
  // Queues one datagram (size: its length) or one GSO batch (size: the segment size); never
  // waits. Queuing while WouldBlock is true is a programming error ("sendQueue.Send would have
  // blocked"). After Close or a fatal write error the buffer is dropped.
  virtual void Send(packetBufferRef buf, protocol::ByteCount size) = 0;
  // True while 8 entries are queued.
  virtual bool WouldBlock() const = 0;
  // Hands what was queued since the last Flush to the writer (see DeferWakeups); the loop
  // calls it when it is done sending for the moment.
  virtual void Flush() {}
};

// Threads: Send, WouldBlock, Close and destruction on the connection's loop; the writer thread
// runs the writes and the callbacks.
class sendQueue final : public sender, private writerQueue {
 public:
  using roomFunc = std::function<void()>;
  using errorFunc = std::function<void(const Error&)>;

  sendQueue(std::shared_ptr<socketWriter> w, std::shared_ptr<sendConn> conn, roomFunc onRoom,
            errorFunc onWriteError);
  // Close.
  ~sendQueue() override;

  void Close() override;
  void Send(packetBufferRef buf, protocol::ByteCount size) override;
  bool WouldBlock() const override {
    return count_.load(std::memory_order_acquire) == sendQueueCapacity;
  }
  void Flush() override;
  // From now on Send wakes an idle writer only when the queue becomes full, and otherwise
  // leaves that to Flush: a burst of Sends then costs one wake-up of the writer, not one per
  // datagram. Called once, before the first Send.
  void DeferWakeups() { deferWakeups_ = true; }

 private:
  struct queueEntry {
    packetBufferRef buf;
    protocol::ByteCount size = 0;
  };

  size_t countLocked() const override { return count_.load(std::memory_order_relaxed); }
  void takeLocked() override;
  Error writeTaken() override;
  bool completeLocked(const Error& err) override;
  void finishWrite(const Error& err) override;
  void dropAllLocked() override;

  const std::shared_ptr<sendConn> conn_;
  const roomFunc onRoom_;
  const errorFunc onWriteError_;
  std::array<queueEntry, sendQueueCapacity> entries_;
  int head_ = 0;
  // Written under the writer's mutex; read without it by WouldBlock.
  std::atomic<int> count_{0};
  // The queue reached 8 entries since the last room callback.
  bool blocked_ = false;
  // An idle writer is to be woken at the next Flush (the connection's loop only).
  bool deferWakeups_ = false;
  bool deferredWake_ = false;
  queueEntry taken_;  // touched by the writer thread only while writing_
};

// The send queue of a connection writing through conn, served by w.
std::unique_ptr<sendQueue> newSendQueue(std::shared_ptr<socketWriter> w,
                                        std::shared_ptr<sendConn> conn, sendQueue::roomFunc onRoom,
                                        sendQueue::errorFunc onWriteError);

}  // namespace quic
