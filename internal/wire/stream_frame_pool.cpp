// The process-wide pool of STREAM frames.
//
// A mutex-guarded stack of idle frames. The stack's storage is reserved up front for the bound,
// so neither taking nor giving back a frame allocates once the pool holds enough frames; the
// critical sections only move a pointer and bump a counter. The pool is never destroyed: frames
// may be given back by threads that outlive static destruction.

#include <mutex>

#include "internal/protocol/params.h"
#include "internal/wire/stream_frame.h"

namespace quic::wire {

namespace {

class streamFramePool {
 public:
  streamFramePool() { idle_.reserve(MaxIdleStreamFrames); }

  StreamFrame* get() {
    {
      std::lock_guard lock(mu_);
      gets_++;
      if (!idle_.empty()) {
        StreamFrame* f = idle_.back();
        idle_.pop_back();
        return f;
      }
    }
    auto* f = new StreamFrame();
    f->Data.reserve(size_t(protocol::MaxPacketBufferSize));
    f->fromPool = true;
    return f;
  }

  // f is pooled, with its fields already cleared.
  void put(StreamFrame* f) {
    {
      std::lock_guard lock(mu_);
      puts_++;
      if (idle_.size() < MaxIdleStreamFrames) {
        idle_.push_back(f);
        return;
      }
    }
    delete f;
  }

  StreamFramePoolStats stats() {
    std::lock_guard lock(mu_);
    return {.Gets = gets_, .Puts = puts_, .Idle = idle_.size()};
  }

 private:
  std::mutex mu_;  // guards all fields; a leaf lock
  std::vector<StreamFrame*> idle_;
  uint64_t gets_ = 0;
  uint64_t puts_ = 0;
};

streamFramePool& pool() {
  static auto* p = new streamFramePool();
  return *p;
}

}  // namespace

StreamFramePtr GetStreamFrame() { return StreamFramePtr(pool().get()); }

void PutBack(StreamFrame* f) noexcept {
  if (f == nullptr) return;
  if (!f->fromPool) {
    delete f;
    return;
  }
  if (f->Data.capacity() != size_t(protocol::MaxPacketBufferSize)) {
    fatal("wire.PutStreamFrame called with packet of wrong size!");
  }
  // Cleared here rather than on the way out, so that the next taker finds a fresh frame.
  f->StreamID = 0;
  f->Offset = 0;
  f->Data.clear();
  f->Fin = false;
  f->DataLenPresent = false;
  pool().put(f);
}

StreamFramePoolStats GetStreamFramePoolStats() { return pool().stats(); }

}  // namespace quic::wire
