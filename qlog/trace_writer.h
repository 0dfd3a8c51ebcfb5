#pragma once
// traceWriter: the bounded queue of one trace's encoded events, the buffer in front of the
// trace's sink, and the thread that writes them.
//
// Producers hand over each event as its finished line. The queue holds at most eventChanSize
// (50) events. A producer that finds it full takes the queued lines over into the write
// buffer itself (and writes the buffer when it is due), or waits while another thread writes:
// so a sink slower than the connection slows the connection down instead of losing events or
// growing memory.
//
// The write buffer collects lines until writeSize bytes are due and then writes them with one
// Write that ends on a multiple of pageSize bytes from the start of the trace, keeping the
// rest: a file takes large runs of whole pages at a fraction of the kernel's cost for small or
// partial ones. The writer thread writes the header line first (one Write). Afterwards it
// sleeps until an event is queued, lets events gather for flushDelay, takes them over into the
// write buffer, and goes on so while events keep coming; once no event has come for
// flushDelay it writes everything buffered. So lines reach the sink at the latest a few
// milliseconds after the connection goes quiet, and at Close; while events keep coming, up to
// writeSize bytes and the queue wait in memory (a process killed then loses them).
//
// Why a full queue is taken over by its producer rather than handed to the writer thread:
// waking a sleeping thread costs tens of microseconds on a loaded machine, while a busy
// connection reports an event every microsecond or two and fills the queue faster than that;
// a producer that waited for the writer thread would cap a trace at one queue per wake-up.
// Taking the queue over is a copy of a few kilobytes and, once in about 200 events, one write.
//
// The first failed write stops the trace: later events are dropped (Failed() lets producers
// skip encoding them), and Close returns that error. Close always closes the sink, also after
// an error, so a failed trace never keeps its file open.
//
// Threads: Enqueue is called by one producer at a time (the tracer serialises them), Failed
// from any thread, Close once, after the last Enqueue. `mu` guards the queue state and is never
// held across a write. `carry` grows under mu while no write is in progress (`writing`); the
// one thread that writes alone trims it and uses `written` and the sink, so lines reach the
// sink in the order they were queued. Producers wake the writer thread only when it sleeps for
// want of events, and the end of a write is announced only to a thread that waits for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/utils/buffered_write_closer.h"
#include "platform/base/error.h"
#include "platform/json/buffer.h"

namespace quic::qlog {

class traceWriter {
 public:
  // The capacity of the event queue.
  static constexpr int eventChanSize = 50;
  // How long the writer thread lets events gather before it takes them, and how long it waits
  // for more before it writes out the buffer.
  static constexpr std::chrono::milliseconds flushDelay{1};
  // Bytes buffered before a write is due, and the unit that writes end on.
  static constexpr size_t writeSize = 65536;
  static constexpr size_t pageSize = 4096;
  // The initial room of the queue: a full queue of packet events (about 350 bytes each), so
  // that it does not grow while a trace runs.
  static constexpr size_t queueCapacity = 24576;

  // Takes the sink and starts the writer thread, which writes header (the complete first line)
  // before anything else.
  traceWriter(std::unique_ptr<utils::WriteCloser> w, std::string header);
  // Closes the writer (see Close) unless that was done; its error is dropped.
  ~traceWriter();
  traceWriter(const traceWriter&) = delete;
  traceWriter& operator=(const traceWriter&) = delete;

  // Whether a write failed: events are no longer written.
  bool Failed() const { return failed.load(std::memory_order_relaxed); }

  // Queues one event's line (line feed included). With eventChanSize events queued, first
  // takes them over (or waits while another thread writes). Dropped once a write failed.
  void Enqueue(std::string_view line);

  // Ends the queue, waits until the writer thread has written everything and ended, then
  // closes the sink. Returns the first write error, else the error of closing the sink. A
  // second call does nothing and returns null.
  [[nodiscard]] Error Close();

 private:
  void run(std::string header);
  // Takes the queue over into the write buffer and writes what is due, everything when all;
  // mu is held on entry and exit but not during the write, and no thread is writing.
  void takeQueue(std::unique_lock<std::mutex>& lk, bool all);
  // Writes what is due of carry (everything when all); called with `writing` set, mu not held.
  Error writeDue(bool all);
  // Stores the first error and drops what is queued; mu is held.
  void fail(Error err);
  // Waits until no thread is writing; mu is held.
  void waitForWrite(std::unique_lock<std::mutex>& lk);

  std::unique_ptr<utils::WriteCloser> w;

  std::mutex mu;
  std::condition_variable writerCv;  // the writer thread sleeps here
  std::condition_variable writeCv;   // threads wait here for the write in progress to end
  platform::json::Buffer pending{queueCapacity};  // queued lines
  int pendingEvents = 0;
  // A thread takes the queue over or writes. Set from the start: the header goes first.
  bool writing = true;
  int writeWaiters = 0;     // threads waiting on writeCv
  bool writerIdle = false;  // the writer thread sleeps until an event is queued
  bool closing = false;
  Error encodeErr;  // the first write error
  std::atomic<bool> failed{false};

  // The write buffer: grows under mu while no write is in progress, trimmed by the thread that
  // writes.
  platform::json::Buffer carry{writeSize + queueCapacity};
  uint64_t written = 0;  // bytes handed to the sink; the thread that writes only

  bool closed = false;  // Close ran; the owner's thread only

  std::jthread thread;  // last: starts once everything above exists
};

}  // namespace quic::qlog
