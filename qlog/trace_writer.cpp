#include "qlog/trace_writer.h"

namespace quic::qlog {

namespace {

Error writeAll(utils::WriteCloser& w, std::span<const uint8_t> p) {
  IOResult r = w.Write(p);
  if (!r.err && r.n < p.size()) return utils::ErrShortWrite;
  return r.err;
}

}  // namespace

traceWriter::traceWriter(std::unique_ptr<utils::WriteCloser> w, std::string header)
    : w(std::move(w)), thread([this, h = std::move(header)]() mutable { run(std::move(h)); }) {}

traceWriter::~traceWriter() { (void)Close(); }

void traceWriter::Enqueue(std::string_view line) {
  std::unique_lock lk(mu);
  while (pendingEvents >= eventChanSize && !Failed()) {
    if (writing) {
      waitForWrite(lk);
    } else {
      takeQueue(lk, false);
    }
  }
  if (Failed()) return;
  pending.Append(line);
  pendingEvents++;
  if (writerIdle) {
    writerIdle = false;
    writerCv.notify_one();
  }
}

void traceWriter::waitForWrite(std::unique_lock<std::mutex>& lk) {
  writeWaiters++;
  writeCv.wait(lk, [this] { return !writing; });
  writeWaiters--;
}

void traceWriter::fail(Error err) {
  if (!encodeErr) encodeErr = std::move(err);
  failed.store(true, std::memory_order_relaxed);
  pending.clear();
  pendingEvents = 0;
}

Error traceWriter::writeDue(bool all) {
  size_t n = carry.size();
  if (!all) {
    if (n < writeSize) return nullptr;
    n = size_t((written + n) / pageSize * pageSize - written);
  }
  if (n == 0) return nullptr;
  Error err = writeAll(*w, carry.bytes().first(n));
  written += n;
  carry.EraseFront(n);
  return err;
}

void traceWriter::takeQueue(std::unique_lock<std::mutex>& lk, bool all) {
  // The copy happens under mu: a few kilobytes, against a write outside it.
  carry.Append(pending.view());
  pending.clear();  // keeps its storage: a trace in its steady state allocates nothing
  pendingEvents = 0;
  if (!all && carry.size() < writeSize) return;
  writing = true;
  lk.unlock();
  Error err = writeDue(all);
  lk.lock();
  writing = false;
  if (err) {
    fail(std::move(err));
    carry.clear();
  }
  if (writeWaiters > 0) writeCv.notify_all();
}

void traceWriter::run(std::string header) {
  Error err = writeAll(*w, {reinterpret_cast<const uint8_t*>(header.data()), header.size()});
  written = header.size();
  std::unique_lock lk(mu);
  writing = false;
  if (err) fail(std::move(err));
  if (writeWaiters > 0) writeCv.notify_all();
  auto ready = [this] { return closing || pendingEvents > 0; };
  for (;;) {
    if (!ready()) {
      writerIdle = true;
      bool woken = true;
      if (carry.empty() || Failed()) {
        writerCv.wait(lk, ready);
      } else {
        woken = writerCv.wait_for(lk, flushDelay, ready);
      }
      writerIdle = false;
      if (!woken) {
        // Quiet for flushDelay: everything buffered goes out now.
        if (!writing) takeQueue(lk, true);
        continue;
      }
      // Let more events gather; a full queue is taken over by its producer meanwhile.
      writerCv.wait_for(lk, flushDelay, [this] { return closing; });
    }
    if (writing) {
      waitForWrite(lk);
      continue;
    }
    if (closing) {
      takeQueue(lk, true);
      return;
    }
    if (pendingEvents > 0) takeQueue(lk, false);
  }
}

Error traceWriter::Close() {
  if (closed) return nullptr;
  closed = true;
  {
    std::lock_guard lk(mu);
    closing = true;
    writerCv.notify_one();
  }
  thread.join();
  Error err = encodeErr;
  Error closeErr = w->Close();
  return err ? err : closeErr;
}

}  // namespace quic::qlog
