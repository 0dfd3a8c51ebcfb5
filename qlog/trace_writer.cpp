#include "qlog/trace_writer.h"

namespace quic::qlog {

traceWriter::traceWriter(std::unique_ptr<utils::WriteCloser> w, std::string header)
    : w(std::move(w)), thread([this, h = std::move(header)]() mutable { run(std::move(h)); }) {}

traceWriter::~traceWriter() { (void)Close(); }

void traceWriter::Enqueue(std::string_view line) {
  std::unique_lock lk(mu);
  while (pendingEvents >= eventChanSize && !Failed()) {
    producerWaiting = true;
    spaceFree.wait(lk);
    producerWaiting = false;
  }
  if (Failed()) return;
  pending.append(line);
  pendingEvents++;
  if (writerWaiting && (pending.size() >= batchSize || pendingEvents >= eventChanSize)) {
    dataReady.notify_one();
  }
}

void traceWriter::write(std::string_view p) {
  if (encodeErr) return;
  IOResult r = w->Write({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  Error err = r.err;
  if (!err && r.n < p.size()) err = utils::ErrShortWrite;
  if (!err) return;
  encodeErr = err;
  std::lock_guard lk(mu);
  failed.store(true, std::memory_order_relaxed);
  pending.clear();
  pendingEvents = 0;
  spaceFree.notify_one();
}

void traceWriter::run(std::string header) {
  write(header);
  // Swapped with `pending`, so both buffers keep their capacity: a trace in its steady state
  // allocates nothing.
  std::string batch;
  for (;;) {
    {
      std::unique_lock lk(mu);
      writerWaiting = true;
      dataReady.wait(lk, [this] {
        return closing || pending.size() >= batchSize || pendingEvents >= eventChanSize;
      });
      writerWaiting = false;
      batch.swap(pending);
      pendingEvents = 0;
      if (producerWaiting) spaceFree.notify_one();
      if (batch.empty() && closing) return;
    }
    if (!batch.empty()) write(batch);
    batch.clear();
  }
}

Error traceWriter::Close() {
  if (closed) return nullptr;
  closed = true;
  {
    std::lock_guard lk(mu);
    closing = true;
    dataReady.notify_one();
  }
  thread.join();
  Error err = encodeErr;
  Error closeErr = w->Close();
  return err ? err : closeErr;
}

}  // namespace quic::qlog
