#include "quic/packet_buffer.h"

#include "platform/base/error.h"

namespace quic {

// Never destroyed (platform/base/pool.h): buffers are given back by socket and timer threads
// that may outlive static destruction.
platform::base::BoundedPool<packetBuffer>& packetBuffer::smallPool() {
  static auto* p = new platform::base::BoundedPool<packetBuffer>(MaxIdlePacketBuffers, newSmall);
  return *p;
}

platform::base::BoundedPool<packetBuffer>& packetBuffer::largePool() {
  static auto* p =
      new platform::base::BoundedPool<packetBuffer>(MaxIdleLargePacketBuffers, newLarge);
  return *p;
}

packetBuffer* packetBuffer::newSmall() {
  return new packetBuffer(size_t(protocol::MaxPacketBufferSize));
}

packetBuffer* packetBuffer::newLarge() {
  return new packetBuffer(size_t(protocol::MaxLargePacketBufferSize));
}

void packetBuffer::SetLen(size_t n) {
  if (n > cap_) fatal("packetBuffer length {} above its capacity {}", n, cap_);
  len_ = n;
}

void packetBuffer::putBack() {
  if (cap_ == size_t(protocol::MaxPacketBufferSize)) {
    smallPool().put(this);
  } else if (cap_ == size_t(protocol::MaxLargePacketBufferSize)) {
    largePool().put(this);
  } else {
    fatal("putPacketBuffer called with packet of wrong size!");
  }
}

platform::base::PoolStats packetBuffer::SmallPoolStats() { return smallPool().stats(); }
platform::base::PoolStats packetBuffer::LargePoolStats() { return largePool().stats(); }

packetBufferRef getPacketBuffer() {
  packetBuffer* b = packetBuffer::smallPool().get();
  b->refCount_ = 1;
  b->len_ = 0;
  return packetBufferRef(b);
}

packetBufferRef getLargePacketBuffer() {
  packetBuffer* b = packetBuffer::largePool().get();
  b->refCount_ = 1;
  b->len_ = 0;
  return packetBufferRef(b);
}

packetBufferRef packetBufferRef::Split() const {
  if (b_ == nullptr) fatal("Split of an empty packetBuffer reference");
  b_->refCount_++;
  return packetBufferRef(b_);
}

void packetBufferRef::reset() {
  packetBuffer* b = std::exchange(b_, nullptr);
  if (b == nullptr) return;
  if (--b->refCount_ < 0) fatal("negative packetBuffer refCount");
  if (b->refCount_ == 0) b->putBack();
}

void packetBufferRef::Release() {
  packetBuffer* b = std::exchange(b_, nullptr);
  if (b == nullptr) fatal("Release of an empty packetBuffer reference");
  if (--b->refCount_ < 0) fatal("negative packetBuffer refCount");
  if (b->refCount_ != 0) fatal("packetBuffer refCount not zero");
  b->putBack();
}

receivedPacket receivedPacket::Clone() const {
  return receivedPacket{.buffer = buffer.Split(),
                        .remoteAddr = remoteAddr,
                        .rcvTime = rcvTime,
                        .data = data,
                        .ecn = ecn,
                        .info = info};
}

}  // namespace quic
