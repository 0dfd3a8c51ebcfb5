#pragma once
// socketWriter: the one thread that writes everything sent on a socket.
//
// Connections do not get threads of their own, so neither do their send queues: each socket
// has one writer thread that serves every queue registered on it, one datagram (or one GSO
// batch) per queue in turn (round robin), so a busy connection cannot starve the others and
// the threads grow with sockets, never with connections. Two kinds of queue register:
//   - sendQueue (quic/send_queue.h): the datagrams of one connection, written through its
//     sendConn;
//   - endpointQueue (below): datagrams the endpoint sends outside any connection (stored
//     CONNECTION_CLOSE packets, stateless resets, Retry, Version Negotiation and refusals),
//     written to an address with packet information. Bounded: a full queue drops, so no
//     peer can make the endpoint hold more, and no reply ever needs a thread of its own.
//
// A queue's callbacks run on the writer thread, must not block and must not destroy the queue.
// A queue being closed is served before the others, so that its Close waits only for its own
// datagrams.
//
// Lifetime: the transport makes one writer per socket (newSocketWriter) after wrapping the
// socket, hands it to every queue it creates, and calls Close when the socket is done; each
// queue keeps the writer object alive. After the writer's Close, queued datagrams are dropped
// (their buffers released) and later sends drop theirs.
//
// Lock order: the writer's mutex is taken by queue operations from any thread and by the
// writer thread; it is a leaf lock apart from the pool mutex (buffers released under it). No
// callback and no system call runs under it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/addr.h"
#include "quic/packet_buffer.h"
#include "quic/sys_conn.h"

namespace quic {

class socketWriter;

// The part of a queue the writer sees. Every field and the hooks' Locked forms are guarded by
// the writer's mutex; the other hooks run on the writer thread only.
class writerQueue {
 public:
  writerQueue(const writerQueue&) = delete;
  writerQueue& operator=(const writerQueue&) = delete;

 protected:
  explicit writerQueue(std::shared_ptr<socketWriter> w);
  virtual ~writerQueue();

  // Queued entries.
  virtual size_t countLocked() const = 0;
  // Moves the oldest entry to the entry being written.
  virtual void takeLocked() = 0;
  // Writes the entry taken and releases what it held; runs unlocked on the writer thread.
  virtual Error writeTaken() = 0;
  // After writeTaken: the bookkeeping of this write. Returns whether finishWrite must run.
  virtual bool completeLocked(const Error& err) = 0;
  // Runs unlocked on the writer thread after a completeLocked that asked for it (callbacks).
  virtual void finishWrite(const Error& err) = 0;
  // Drops every queued entry: the writer stopped, or the queue hit a fatal error.
  virtual void dropAllLocked() = 0;

  // Registers with the writer (or marks the queue stopped if the writer is closed already).
  void registerLocked();
  // Unregisters; waits while the writer is still working on this queue, except on the writer
  // thread itself.
  void unregister(std::unique_lock<std::mutex>& lock);
  // Waits until everything queued has been written (or dropped by a stop) and no write of this
  // queue is in progress; serves the queue first meanwhile. Not on the writer thread.
  void drainLocked(std::unique_lock<std::mutex>& lock);
  // Stops the queue for good after a fatal error: drops what is queued; later sends drop.
  void stopLocked();
  // Puts the queue (which has entries) among the ready ones. Returns whether the caller must
  // wake the writer (wakeWriter) after unlocking.
  bool readyLocked();
  void wakeWriter();
  bool onWriterThread() const;

  const std::shared_ptr<socketWriter> writer_;
  std::mutex& mu_;        // the writer's
  bool stopped_ = false;  // nothing more is written: writer closed or fatal error
  bool closing_ = false;  // Close called: served first, nothing more accepted
  bool writing_ = false;  // an entry is taken and not yet completed
  bool registered_ = false;

 private:
  friend class socketWriter;
  writerQueue* readyPrev_ = nullptr;
  writerQueue* readyNext_ = nullptr;
  bool inReady_ = false;
  writerQueue* allPrev_ = nullptr;
  writerQueue* allNext_ = nullptr;
};

// Counts of a writer, for tests and benchmarks.
struct socketWriterStats {
  uint64_t Writes = 0;   // entries written (a GSO batch counts once)
  uint64_t Wakeups = 0;  // times a send woke the idle writer
};

// Threads: newSocketWriter and Close from the transport (Close not on the writer thread);
// stats from any thread. Everything else is reached through the queues.
class socketWriter {
 public:
  explicit socketWriter(std::shared_ptr<rawConn> conn);
  // Close.
  ~socketWriter();
  socketWriter(const socketWriter&) = delete;
  socketWriter& operator=(const socketWriter&) = delete;

  // Stops the thread after the write in progress, drops what is queued and joins. Idempotent;
  // must not be called on the writer thread (fatal).
  void Close();

  const std::shared_ptr<rawConn>& conn() const { return conn_; }
  socketWriterStats stats();

 private:
  friend class writerQueue;
  void run();
  void pushReadyLocked(writerQueue* q, bool front);
  void removeReadyLocked(writerQueue* q);

  const std::shared_ptr<rawConn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;         // the writer waits for work
  std::condition_variable drainedCv_;  // queue closers wait for the writer
  writerQueue* readyHead_ = nullptr;   // queues with entries, in serving order
  writerQueue* readyTail_ = nullptr;
  writerQueue* all_ = nullptr;  // every registered queue
  bool stopping_ = false;
  bool closed_ = false;
  bool idle_ = false;         // the writer waits on cv_
  bool wakePending_ = false;  // a notify is on its way: further sends need not notify
  socketWriterStats stats_;
  std::thread::id threadID_;
  std::jthread thread_;
};

// The writer of a wrapped socket, its thread started.
std::shared_ptr<socketWriter> newSocketWriter(std::shared_ptr<rawConn> conn);

// A datagram sent outside any connection.
struct outgoingPacket {
  // The datagram: the bytes in use of buf, or when buf is empty, *shared (bytes kept by
  // someone else as well, such as a closed connection's CONNECTION_CLOSE).
  packetBufferRef buf;
  std::shared_ptr<const std::vector<uint8_t>> shared;
  platform::net::Addr to;
  packetInfo info;  // the source (the packet information of the datagram answered)
  uint8_t tag = 0;  // the producer's own label, handed to its error callback
};

// A bounded queue of outgoingPackets on a socket's writer.
//
// Threads: TrySend from any thread; Close (and destruction) from any thread except inside the
// error callback.
class endpointQueue final : public writerQueue {
 public:
  // Called on the writer thread after a failed write, with the packet (its bytes already
  // released) and the error; must not block. May be empty.
  using errorFunc = std::function<void(const outgoingPacket&, const Error&)>;

  // capacity >= 1: the slots are allocated here, once.
  endpointQueue(std::shared_ptr<socketWriter> w, size_t capacity, errorFunc onWriteError);
  // Close.
  ~endpointQueue() override;

  // Queues p without waiting. False when the queue is full, closed or its writer stopped: p
  // is dropped (its buffer released).
  bool TrySend(outgoingPacket p);
  // Drops what is queued, waits for a write in progress; later TrySends drop. Idempotent.
  void Close();

 private:
  size_t countLocked() const override { return count_; }
  void takeLocked() override;
  Error writeTaken() override;
  bool completeLocked(const Error& err) override;
  void finishWrite(const Error& err) override;
  void dropAllLocked() override;

  const errorFunc onWriteError_;
  std::vector<outgoingPacket> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  outgoingPacket taken_;  // touched by the writer thread only while writing_
};

}  // namespace quic
