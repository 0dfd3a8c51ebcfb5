#pragma once
// traceWriter: the bounded queue of one trace's encoded events and the thread that writes them
// to the trace's sink.
//
// Producers hand over each event as its finished line. The queue holds at most eventChanSize
// (50) events and a producer waits while it is full: a sink slower than the connection slows
// the connection down instead of losing events or growing memory. The writer thread writes the
// header line first (one Write), then the queued lines in batches: it is woken when batchSize
// bytes or 50 events are queued, or by Close, and takes everything queued for one Write. The
// sink therefore sees about as many writes as behind a 4096-byte buffer, producers do not wake
// the writer per event, and nothing waits for a write unless the queue is full.
//
// The first failed write stops the trace: later events are dropped (Failed() lets producers
// skip encoding them), and Close returns that error. Close always closes the sink, also after
// an error, so a failed trace never keeps its file open.
//
// Threads: Enqueue is called by one producer at a time (the tracer serialises them), Failed
// from any thread, Close once, after the last Enqueue. `mu` guards the queue state and is never
// held across a write; the sink is used by the writer thread until it ends, then by Close.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/utils/buffered_write_closer.h"
#include "platform/base/error.h"

namespace quic::qlog {

class traceWriter {
 public:
  // The capacity of the event queue.
  static constexpr int eventChanSize = 50;
  // Queued bytes that wake the writer thread.
  static constexpr size_t batchSize = 4096;

  // Takes the sink and starts the writer thread, which writes header (the complete first line)
  // before anything else.
  traceWriter(std::unique_ptr<utils::WriteCloser> w, std::string header);
  // Closes the writer (see Close) unless that was done; its error is dropped.
  ~traceWriter();
  traceWriter(const traceWriter&) = delete;
  traceWriter& operator=(const traceWriter&) = delete;

  // Whether a write failed: events are no longer written.
  bool Failed() const { return failed.load(std::memory_order_relaxed); }

  // Queues one event's line (line feed included), waiting while eventChanSize events are
  // queued. Dropped once a write failed.
  void Enqueue(std::string_view line);

  // Ends the queue, waits until the writer thread has written what was queued and ended, then
  // closes the sink. Returns the first write error, else the error of closing the sink. A
  // second call does nothing and returns null.
  [[nodiscard]] Error Close();

 private:
  void run(std::string header);
  // Passes p to the sink; the first error stops the trace.
  void write(std::string_view p);

  std::unique_ptr<utils::WriteCloser> w;

  std::mutex mu;
  std::condition_variable dataReady;  // the writer waits here
  std::condition_variable spaceFree;  // a producer waits here
  std::string pending;                // queued lines (guarded by mu)
  int pendingEvents = 0;              // guarded by mu
  bool closing = false;               // guarded by mu
  bool writerWaiting = false;         // guarded by mu
  bool producerWaiting = false;       // guarded by mu

  std::atomic<bool> failed{false};
  Error encodeErr;  // the first write error; written by the writer thread, read after it ended
  bool closed = false;

  std::jthread thread;  // last: starts once everything above exists
};

}  // namespace quic::qlog
