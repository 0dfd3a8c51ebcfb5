#pragma once
// traceWriter: one trace's buffered lines in front of its sink, and the process-wide writer
// thread that writes the lines of every open trace.
//
// Producers encode each event straight into the trace's buffer, under the trace's one mutex,
// and hand nothing else over. The lines reach the sink by three roads:
// - A full buffer (writeSize bytes) is handed to the writer thread, which writes it with one
//   Write that ends on a multiple of pageSize bytes from the start of the trace, keeping the
//   rest: a file takes large runs of whole pages at a fraction of the kernel's cost for small
//   or partial ones, and the producer (a connection's event loop) does not pay for the write.
// - Once no event has come for flushDelay (checked every flushDelay, so lines wait between one
//   and two of them), the writer thread writes everything buffered. So lines reach the sink a
//   few milliseconds after the connection goes quiet, and at Close; while events keep coming,
//   up to bufferLimit bytes wait in memory (a process killed then loses them).
// - A producer that finds bufferLimit bytes buffered and no write in progress writes them
//   itself: the writer thread is late (busy with other traces or held by a slow sink), and the
//   connection must not depend on it.
// The header line goes first, with a Write of its own, made by the writer thread as soon as the
// trace exists (or by whichever write comes first).
//
// Back-pressure: while a write of the trace is in progress, producers may add eventChanSize
// (50) events; the next one waits until the write ends. So a sink slower than the connection
// slows the connection down instead of losing events or growing memory: a trace holds at most
// bufferLimit bytes plus 50 events besides the piece being written.
//
// Sharing one thread among all traces: it writes one piece at a time (at most bufferLimit bytes
// and 50 events), taking the traces that want a write in turn, so a slow sink delays the others
// by at most one of its pieces per turn; it never waits for a trace (a trace whose write is in
// progress elsewhere is skipped and checked again later) and holds a trace's mutex only to take
// or give back its buffer. A sink whose Write never returns, once the writer thread is inside
// it, holds up the writer thread, and with it the other traces' flushes after quiet and their
// hand-offs, until it returns; their producers and Close still go on (they write themselves).
//
// The first failed write stops the trace: later events are dropped, and Close returns that
// error. Close always closes the sink, also after an error, so a failed trace never keeps its
// file open.
//
// Threads: the event side (Lock, WaitForRoom, Buffer, Added) from any thread, one at a time
// under the lock; Close from any thread, after which events are dropped. Lock order: the
// trace's mutex `mu`, then the writer thread's mutex; the writer thread never takes `mu` while
// it holds its own. `mu` is never held across a write: the one thread that writes (`writing`)
// owns `out` and the sink meanwhile; `buf` grows under `mu`. The writer thread touches a trace
// only between its registration (construction) and Close, which waits until the writer thread
// is done with it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/utils/buffered_write_closer.h"
#include "platform/base/error.h"
#include "platform/json/buffer.h"

namespace quic::qlog {

class traceWriter;
class writerThread;

// The links of a trace in one of the writer thread's lists; guarded by the writer thread's
// mutex.
struct traceLink {
  traceWriter* prev = nullptr;
  traceWriter* next = nullptr;
  bool linked = false;
};

class traceWriter {
 public:
  // Events a producer may add while a write is in progress.
  static constexpr int eventChanSize = 50;
  // How long a trace must be quiet before the writer thread writes out its buffer.
  static constexpr std::chrono::milliseconds flushDelay{1};
  // Buffered bytes that make a write due, and the unit that such writes end on. A hand-off
  // costs the producer a wake-up of the writer thread (a few microseconds of system time on
  // both sides), so it should carry many events: 256 KiB are about 750 packet events.
  static constexpr size_t writeSize = 262144;
  static constexpr size_t pageSize = 4096;
  // Buffered bytes at which a producer writes itself.
  static constexpr size_t bufferLimit = 2 * writeSize;
  // The room an event gets before it is encoded (more only for rare large ones). A trace's
  // buffers start small; the first time that room is missing they take their full size at once
  // (bufferLimit and some), so a busy trace allocates twice and then no more.
  static constexpr size_t eventRoom = 4096;

  // Takes the sink; the header (the complete first line) is written before anything else.
  traceWriter(std::unique_ptr<utils::WriteCloser> w, std::string header);
  // Closes the writer (see Close) unless that was done; its error is dropped.
  ~traceWriter();
  traceWriter(const traceWriter&) = delete;
  traceWriter& operator=(const traceWriter&) = delete;

  // The trace's mutex, which also guards the producer's own state.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu); }
  // With the lock held: waits until n more events may be added (see Back-pressure; it may
  // write the buffer itself meanwhile). False when the trace takes no more events (closed or
  // failed): nothing may be added then.
  bool WaitForRoom(std::unique_lock<std::mutex>& lk, int n) {
    if (!closed && !failed && !writing && buf.size() < bufferLimit &&
        buf.capacity() - buf.size() >= eventRoom) {
      return true;
    }
    return waitForRoom(lk, n);
  }
  // With the lock held, after WaitForRoom: where complete lines (line feed included) are
  // appended; call Added after each.
  platform::json::Buffer& Buffer() { return buf; }
  void Added() {
    queued++;
    active = true;
    if (!watched || (buf.size() >= writeSize && !handOff && !writing)) wantWriter();
  }

  // Takes no more events, waits for a write in progress, writes everything buffered and
  // closes the sink. Returns the first write error, else the error of closing the sink. A
  // second call does nothing and returns null.
  [[nodiscard]] Error Close();

 private:
  friend class writerThread;

  // The slow paths of WaitForRoom and Added.
  bool waitForRoom(std::unique_lock<std::mutex>& lk, int n);
  void wantWriter();

  // The writer thread's work: a write handed over (or the header), and the check for quiet.
  void serveHandOff();
  void serveQuiet();

  // Writes the header if it is not written, then what is due of buf (everything when all).
  // mu is held on entry and exit but not during the writes, no write is in progress and the
  // trace has not failed.
  void writeBuffered(std::unique_lock<std::mutex>& lk, bool all);
  // One write of p with `writing` set; mu is held on entry and exit, not during the write.
  void writePiece(std::unique_lock<std::mutex>& lk, std::span<const uint8_t> p);
  // Stores the first error and drops what is buffered; mu is held.
  void fail(Error err);

  std::unique_ptr<utils::WriteCloser> w;
  const std::string header;

  std::mutex mu;
  std::condition_variable writeCv;  // threads wait here for the write in progress to end
  int writeWaiters = 0;             // threads waiting on writeCv
  // Both grow with use (to about bufferLimit for a busy trace) and keep their storage.
  platform::json::Buffer buf;  // lines not yet handed to a write
  platform::json::Buffer out;  // the piece being written; the writing thread only
  uint64_t written = 0;        // bytes handed to the sink
  int queued = 0;              // events added since the write in progress began
  bool headerDone = false;
  bool writing = false;  // a thread writes (`out` or the header)
  bool handOff = false;  // a write is handed to the writer thread and not yet served
  bool watched = false;  // the writer thread checks the trace for quiet
  bool active = false;   // an event came since the last check for quiet
  bool closed = false;
  bool failed = false;
  Error encodeErr;  // the first write error

  // Guarded by the writer thread's mutex.
  traceLink handOffLink, quietLink;
  std::chrono::steady_clock::time_point quietCheck;  // when the trace is next checked
};

}  // namespace quic::qlog
