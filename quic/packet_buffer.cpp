/*
 * Hands out byte buffers of three fixed capacities from process-wide pools and takes them back
 * when their last reference goes. A get function draws a buffer, sets its count to 1 and its
 * length to 0, and wraps it in a packetBufferRef. Split raises the count; reset and Release lower
 * it through drop, and the call that brings it to 0 runs putBack, which picks the pool by
 * capacity.
 */
#include "quic/packet_buffer.h"

#include "platform/base/error.h"

namespace quic {

// Never destroyed (platform/base/pool.h): buffers are given back by socket and timer threads
// that may outlive static destruction.
platform::base::BoundedPool<packetBuffer>& packetBuffer::smallPool() {
  // A static local is initialised once, even when several threads make the first call together.
  static auto* p = new platform::base::BoundedPool<packetBuffer>(MaxIdlePacketBuffers, newSmall);
  return *p;
}

platform::base::BoundedPool<packetBuffer>& packetBuffer::largePool() {
  static auto* p =
      new platform::base::BoundedPool<packetBuffer>(MaxIdleLargePacketBuffers, newLarge);
  return *p;
}

platform::base::BoundedPool<packetBuffer>& packetBuffer::batchPool() {
  static auto* p =
      new platform::base::BoundedPool<packetBuffer>(MaxIdleBatchPacketBuffers, newBatch);
  return *p;
}

packetBuffer* packetBuffer::newSmall() {
  return new packetBuffer(size_t(protocol::MaxPacketBufferSize));
}

packetBuffer* packetBuffer::newLarge() {
  return new packetBuffer(size_t(protocol::MaxLargePacketBufferSize));
}

packetBuffer* packetBuffer::newBatch() { return new packetBuffer(MaxBatchPacketBufferSize); }

void packetBuffer::SetLen(size_t n) {
  // Checked before len_ changes, so Data() cannot span past the allocation: with a capacity of
  // 1452, 1452 passes and 1453 is fatal.
  if (n > cap_) fatal("packetBuffer length {} above its capacity {}", n, cap_);
  len_ = n;
}

void packetBuffer::putBack() {
  // The capacity alone names the pool, so the three constants must differ, and each must match
  // what its new function allocates.
  if (cap_ == size_t(protocol::MaxPacketBufferSize)) {
    smallPool().put(this);
  } else if (cap_ == size_t(protocol::MaxLargePacketBufferSize)) {
    largePool().put(this);
  } else if (cap_ == MaxBatchPacketBufferSize) {
    batchPool().put(this);
  } else {
    fatal("putPacketBuffer called with packet of wrong size!");
  }
}

platform::base::PoolStats packetBuffer::SmallPoolStats() { return smallPool().stats(); }
platform::base::PoolStats packetBuffer::LargePoolStats() { return largePool().stats(); }
platform::base::PoolStats packetBuffer::BatchPoolStats() { return batchPool().stats(); }

packetBufferRef getPacketBuffer() {
  packetBuffer* b = packetBuffer::smallPool().get();
  // Relaxed is enough, as no other thread holds a reference yet. The old bytes are not wiped here;
  // length 0 keeps them out of Data().
  b->refCount_.store(1, std::memory_order_relaxed);
  b->len_ = 0;
  return packetBufferRef(b);
}

packetBufferRef getLargePacketBuffer() {
  packetBuffer* b = packetBuffer::largePool().get();
  b->refCount_.store(1, std::memory_order_relaxed);
  b->len_ = 0;
  return packetBufferRef(b);
}

packetBufferRef getBatchPacketBuffer() {
  packetBuffer* b = packetBuffer::batchPool().get();
  b->refCount_.store(1, std::memory_order_relaxed);
  b->len_ = 0;
  return packetBufferRef(b);
}

packetBufferRef packetBufferRef::Split() const {
  if (b_ == nullptr) fatal("Split of an empty packetBuffer reference");
  // The new reference is made from one the caller holds: nothing to order.
  b_->refCount_.fetch_add(1, std::memory_order_relaxed);
  return packetBufferRef(b_);
}

bool packetBufferRef::drop(packetBuffer* b) {
  // Release: this holder's use of the bytes happens before the buffer's reuse; acquire: the
  // last holder sees every other holder's use before it puts the buffer back.
  const int32_t left = b->refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 0) fatal("negative packetBuffer refCount");
  // With two holders the first drop leaves 1 and must not touch the buffer again, since the other
  // holder may already have returned it.
  if (left == 0) b->putBack();
  return left == 0;
}

void packetBufferRef::reset() {
  // Emptied before the drop, so a second reset, or the destructor, finds null and does nothing.
  packetBuffer* b = std::exchange(b_, nullptr);
  if (b == nullptr) return;
  (void)drop(b);
}

void packetBufferRef::Release() {
  packetBuffer* b = std::exchange(b_, nullptr);
  if (b == nullptr) fatal("Release of an empty packetBuffer reference");
  if (!drop(b)) fatal("packetBuffer refCount not zero");
}

// The copied span points at the same bytes, so a write through one record shows in the other. An
// empty buffer is fatal in Split.
receivedPacket receivedPacket::Clone() const {
  return receivedPacket{.buffer = buffer.Split(),
                        .remoteAddr = remoteAddr,
                        .rcvTime = rcvTime,
                        .data = data,
                        .ecn = ecn,
                        .info = info};
}

}  // namespace quic
