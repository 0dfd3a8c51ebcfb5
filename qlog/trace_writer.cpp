#include "qlog/trace_writer.h"

#include <thread>

namespace quic::qlog {

namespace {

Error writeAll(utils::WriteCloser& w, std::span<const uint8_t> p) {
  IOResult r = w.Write(p);
  if (!r.err && r.n < p.size()) return utils::ErrShortWrite;
  return r.err;
}

// The first room of a trace's buffers (a quiet trace stays this small), and the full room:
// bufferLimit bytes, the 50 events that may come during a write and the tail of a page.
constexpr size_t initialBuffer = 4 * traceWriter::pageSize;
constexpr size_t fullBuffer = traceWriter::bufferLimit + 8 * traceWriter::eventRoom;

}  // namespace

// The process-wide writer thread: made with the first trace and never destroyed (like the
// process-wide pools), so that a trace closed during the process's exit still finds it. It
// sleeps while no trace wants a write and no trace is to be checked for quiet.
//
// Two lists of traces, both first in, first out: those that want a write now (a full buffer
// or the header), and those to check for quiet, each at its quietCheck time, which only grows
// along the list (every entry is now + flushDelay when made). The thread takes one trace at a
// time, a hand-off before a due check, and serves it without holding `mu`, so that producers
// can queue further traces meanwhile. The lists link the traces themselves: nothing is
// allocated.
class writerThread {
 public:
  static writerThread& Get() {
    static writerThread* const t = new writerThread();
    return *t;
  }

  // t wants a write now.
  void HandOff(traceWriter* t) {
    std::unique_lock lk(mu);
    if (!t->handOffLink.linked) handOffs.push(t);
    wake(lk);
  }

  // t is checked for quiet flushDelay from now.
  void Watch(traceWriter* t) {
    std::unique_lock lk(mu);
    if (t->quietLink.linked) return;
    t->quietCheck = std::chrono::steady_clock::now() + traceWriter::flushDelay;
    const bool first = quiet.empty();
    quiet.push(t);
    // A sleeping thread that has another check to make wakes before this one is due.
    if (first) wake(lk);
  }

  // t leaves both lists; returns once the thread is not serving it.
  void Remove(traceWriter* t) {
    std::unique_lock lk(mu);
    if (t->handOffLink.linked) handOffs.erase(t);
    if (t->quietLink.linked) quiet.erase(t);
    removeWaiters++;
    servedCv.wait(lk, [&] { return serving != t; });
    removeWaiters--;
  }

 private:
  // A list through the traces' links of one kind.
  struct list {
    traceLink traceWriter::*link;
    traceWriter* head = nullptr;
    traceWriter* tail = nullptr;

    bool empty() const { return head == nullptr; }
    void push(traceWriter* t) {
      traceLink& l = t->*link;
      l = {.prev = tail, .next = nullptr, .linked = true};
      (tail ? (tail->*link).next : head) = t;
      tail = t;
    }
    void erase(traceWriter* t) {
      traceLink& l = t->*link;
      (l.prev ? (l.prev->*link).next : head) = l.next;
      (l.next ? (l.next->*link).prev : tail) = l.prev;
      l = {};
    }
    traceWriter* pop() {
      traceWriter* t = head;
      erase(t);
      return t;
    }
  };

  writerThread() : thread([this] { run(); }) {
    pthread_setname_np(thread.native_handle(), "qlog writer");
  }

  // Wakes the thread if it sleeps; mu is held.
  void wake(std::unique_lock<std::mutex>& lk) {
    if (!sleeping) return;
    sleeping = false;
    lk.unlock();
    cv.notify_one();
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      traceWriter* t = nullptr;
      bool handOff = false;
      if (!handOffs.empty()) {
        t = handOffs.pop();
        handOff = true;
      } else if (!quiet.empty() && quiet.head->quietCheck <= std::chrono::steady_clock::now()) {
        t = quiet.pop();
      }
      if (!t) {
        sleeping = true;
        if (quiet.empty()) {
          cv.wait(lk);
        } else {
          // A copy: the trace may close and go away while the thread sleeps.
          const auto until = quiet.head->quietCheck;
          cv.wait_until(lk, until);
        }
        sleeping = false;
        continue;
      }
      serving = t;
      lk.unlock();
      if (handOff) {
        t->serveHandOff();
      } else {
        t->serveQuiet();
      }
      lk.lock();
      serving = nullptr;
      if (removeWaiters > 0) servedCv.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable cv;        // the thread sleeps here
  std::condition_variable servedCv;  // Remove waits here for the thread to leave its trace
  list handOffs{&traceWriter::handOffLink};
  list quiet{&traceWriter::quietLink};
  bool sleeping = false;
  traceWriter* serving = nullptr;  // the trace the thread works on
  int removeWaiters = 0;
  std::jthread thread;  // last: starts once everything above exists
};

traceWriter::traceWriter(std::unique_ptr<utils::WriteCloser> w, std::string header)
    : w(std::move(w)), header(std::move(header)), buf(initialBuffer), out(initialBuffer) {
  handOff = true;  // the header
  writerThread::Get().HandOff(this);
}

traceWriter::~traceWriter() { (void)Close(); }

bool traceWriter::waitForRoom(std::unique_lock<std::mutex>& lk, int n) {
  for (;;) {
    if (closed || failed) return false;
    if (!writing) {
      if (buf.size() < bufferLimit) break;
      writeBuffered(lk, false);  // the writer thread is late
      continue;
    }
    if (queued + n <= eventChanSize) break;
    writeWaiters++;
    writeCv.wait(lk);
    writeWaiters--;
  }
  if (buf.capacity() - buf.size() < eventRoom) {
    buf.Reserve(fullBuffer);
    // The other buffer too, unless it holds the piece being written (the header's write uses
    // neither): the two swap at every write.
    if (out.capacity() < fullBuffer && (!writing || !headerDone)) out.Reserve(fullBuffer);
  }
  return true;
}

void traceWriter::wantWriter() {
  if (!watched) {
    watched = true;
    writerThread::Get().Watch(this);
  }
  if (!handOff && !writing && buf.size() >= writeSize) {
    handOff = true;
    writerThread::Get().HandOff(this);
  }
}

void traceWriter::fail(Error err) {
  if (!encodeErr) encodeErr = std::move(err);
  failed = true;
  buf.clear();
}

void traceWriter::writePiece(std::unique_lock<std::mutex>& lk, std::span<const uint8_t> p) {
  writing = true;
  queued = 0;
  lk.unlock();
  Error err = writeAll(*w, p);
  lk.lock();
  written += p.size();
  writing = false;
  if (err) fail(std::move(err));
  if (writeWaiters > 0) writeCv.notify_all();
}

void traceWriter::writeBuffered(std::unique_lock<std::mutex>& lk, bool all) {
  if (!headerDone) {
    writePiece(lk, {reinterpret_cast<const uint8_t*>(header.data()), header.size()});
    headerDone = true;
    if (failed) return;
  }
  if (all || buf.size() >= writeSize) {
    size_t n = buf.size();
    // A full buffer holds more than a page, so the run ends past what was written.
    if (!all) n = size_t((written + n) / pageSize * pageSize - written);
    // The piece goes to `out`, whose storage buf takes over; the rest of the page stays.
    out.swap(buf);
    buf.Append(out.view().substr(n));
    out.Truncate(n);
    if (n > 0) writePiece(lk, out.bytes());
    out.clear();
  }
  // Lines that came meanwhile may make the next write due.
  if (!closed && !failed && !handOff && buf.size() >= writeSize) {
    handOff = true;
    writerThread::Get().HandOff(this);
  }
}

void traceWriter::serveHandOff() {
  auto lk = Lock();
  handOff = false;
  // A trace that some other thread writes now is left to it; its next line asks again.
  if (closed || failed || writing) return;
  if (!headerDone || buf.size() >= writeSize) writeBuffered(lk, false);
}

void traceWriter::serveQuiet() {
  auto lk = Lock();
  if (!closed && !failed && !writing && !active) writeBuffered(lk, true);
  if (closed || failed || (!active && !writing && buf.empty())) {
    watched = false;
    return;
  }
  // Lines came since the last check, or another thread writes now: check again later.
  active = false;
  writerThread::Get().Watch(this);
}

Error traceWriter::Close() {
  auto lk = Lock();
  if (closed) return nullptr;
  closed = true;
  while (writing) {
    writeWaiters++;
    writeCv.wait(lk);
    writeWaiters--;
  }
  if (!failed) writeBuffered(lk, true);
  Error err = encodeErr;
  lk.unlock();
  // The writer thread lets go of the trace before the sink closes and the trace goes away.
  writerThread::Get().Remove(this);
  Error closeErr = w->Close();
  return err ? err : closeErr;
}

}  // namespace quic::qlog
