// The process-wide pool of STREAM frames.
//
// A bounded pool of frames whose buffers have the capacity of a packet; never destroyed (see
// platform/base/pool.h).

#include "internal/protocol/params.h"
#include "internal/wire/stream_frame.h"
#include "platform/base/pool.h"

namespace quic::wire {

namespace {

StreamFrame* newPooledFrame() {
  auto* f = new StreamFrame();
  f->Data.reserve(size_t(protocol::MaxPacketBufferSize));
  f->fromPool = true;
  return f;
}

platform::base::BoundedPool<StreamFrame>& pool() {
  static auto* p =
      new platform::base::BoundedPool<StreamFrame>(MaxIdleStreamFrames, newPooledFrame);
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

StreamFramePoolStats GetStreamFramePoolStats() {
  platform::base::PoolStats s = pool().stats();
  return {.Gets = s.Gets, .Puts = s.Puts, .Idle = s.Idle};
}

}  // namespace quic::wire
