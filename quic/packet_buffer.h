#pragma once
// Packet buffers: every UDP datagram read or written lives in a packetBuffer from one of three
// process-wide pools (1452 and 20480 bytes, and 65536 for batches: reads that the kernel
// coalesced and batches of segments sent at once), and received datagrams travel as
// receivedPacket records from the socket to the connection.
//
// Ownership is carried by the move-only handle packetBufferRef: each handle stands for one
// reference. Dropping a handle gives its reference up, and the buffer goes back to its pool
// when the last reference is gone; a second reference exists only through an explicit Split().
// So every path that drops a datagram releases it, and a buffer cannot be released twice.
// Release() is the send path's form of dropping: it also checks that it let go of the last
// reference.
//
// Misuse is fatal, never peer-driven: "negative packetBuffer refCount", "packetBuffer refCount
// not zero", "putPacketBuffer called with packet of wrong size!".
//
// Threads: the pools may be used from any thread. A buffer's reference count is atomic: the
// datagrams of one coalesced read (receive offload, see quic/sys_conn_oob.h) share one buffer
// and may go to connections on different loop threads. Handing a handle to another thread is
// a move through a synchronised queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "internal/protocol/params.h"
#include "internal/protocol/protocol.h"
#include "platform/base/pool.h"
#include "platform/base/time.h"
#include "platform/net/addr.h"

namespace quic {

class packetBufferRef;

// The bytes of one datagram (or of one batch of segments sent at once).
class packetBuffer {
 public:
  packetBuffer(const packetBuffer&) = delete;
  packetBuffer& operator=(const packetBuffer&) = delete;
  ~packetBuffer() { delete[] bytes_; }

  // The bytes in use.
  std::span<uint8_t> Data() { return {bytes_, len_}; }
  std::span<const uint8_t> Data() const { return {bytes_, len_}; }
  // The whole capacity, for writers that fill the buffer and then set the length.
  std::span<uint8_t> Space() { return {bytes_, cap_}; }
  size_t Len() const { return len_; }
  size_t Cap() const { return cap_; }
  // Sets the length in use; above the capacity is fatal.
  void SetLen(size_t n);

  // Counts of the two pools, for tests and diagnostics.
  static platform::base::PoolStats SmallPoolStats();
  static platform::base::PoolStats LargePoolStats();
  static platform::base::PoolStats BatchPoolStats();

 private:
  friend class packetBufferRef;
  friend packetBufferRef getPacketBuffer();
  friend packetBufferRef getLargePacketBuffer();
  friend packetBufferRef getBatchPacketBuffer();
  explicit packetBuffer(size_t cap) : bytes_(new uint8_t[cap]), cap_(cap) {}
  static packetBuffer* newSmall();
  static packetBuffer* newLarge();
  static packetBuffer* newBatch();
  static platform::base::BoundedPool<packetBuffer>& smallPool();
  static platform::base::BoundedPool<packetBuffer>& largePool();
  static platform::base::BoundedPool<packetBuffer>& batchPool();
  // Back to the pool of its capacity; any other capacity is fatal.
  void putBack();

  uint8_t* const bytes_;
  const size_t cap_;
  size_t len_ = 0;
  std::atomic<int32_t> refCount_{0};
};

// One reference to a packetBuffer; empty after a move, Release or reset.
class packetBufferRef {
 public:
  packetBufferRef() = default;
  packetBufferRef(packetBufferRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  packetBufferRef& operator=(packetBufferRef&& o) noexcept {
    if (this != &o) {
      reset();
      b_ = std::exchange(o.b_, nullptr);
    }
    return *this;
  }
  packetBufferRef(const packetBufferRef&) = delete;
  packetBufferRef& operator=(const packetBufferRef&) = delete;
  ~packetBufferRef() { reset(); }

  explicit operator bool() const { return b_ != nullptr; }
  packetBuffer* get() const { return b_; }
  packetBuffer* operator->() const { return b_; }
  packetBuffer& operator*() const { return *b_; }

  // A further reference to the same buffer (one for each further coalesced packet of a
  // datagram). This handle must not be empty.
  packetBufferRef Split() const;
  // Gives this reference up; the buffer goes back to its pool if it was the last one.
  void reset();
  // Gives this reference up, which must be the last one (else fatal), and returns the buffer
  // to its pool.
  void Release();
  // References to the buffer (0 when empty), for tests.
  int32_t RefCount() const { return b_ ? b_->refCount_.load(std::memory_order_acquire) : 0; }

 private:
  friend packetBufferRef getPacketBuffer();
  friend packetBufferRef getLargePacketBuffer();
  friend packetBufferRef getBatchPacketBuffer();
  explicit packetBufferRef(packetBuffer* b) : b_(b) {}
  // Gives up one reference; the last one puts the buffer back. Whether it was the last.
  static bool drop(packetBuffer* b);

  packetBuffer* b_ = nullptr;
};

// A buffer of capacity 1452 (MaxPacketBufferSize) with one reference and length 0.
packetBufferRef getPacketBuffer();
// A buffer of capacity 20480 (MaxLargePacketBufferSize) with one reference and length 0.
packetBufferRef getLargePacketBuffer();
// A buffer of capacity 65536 (MaxBatchPacketBufferSize) with one reference and length 0; for
// socket reads that may return several datagrams the kernel coalesced (receive offload), and
// for batches of segments sent at once (segmentation offload).
packetBufferRef getBatchPacketBuffer();

// The most the kernel reads or sends at once: a coalesced run of datagrams, or a batch of
// segments, is at most as long as one UDP datagram can be.
inline constexpr size_t MaxBatchPacketBufferSize = 65536;

// Idle buffers each pool keeps at most (about 6 MiB, 5 MiB and 4 MiB).
inline constexpr size_t MaxIdlePacketBuffers = 4096;
inline constexpr size_t MaxIdleLargePacketBuffers = 256;
inline constexpr size_t MaxIdleBatchPacketBuffers = 64;

// The local destination of a received datagram: its address and the interface it arrived on,
// when the socket reports them (an invalid address otherwise). Replies are sent from it.
struct packetInfo {
  platform::net::Addr addr;  // the port is not used
  uint32_t ifIndex = 0;
};

// One received datagram, or after splitting one coalesced packet of it. Moves from the socket
// to the connection; whoever holds it owns its buffer reference.
struct receivedPacket {
  packetBufferRef buffer;
  platform::net::Addr remoteAddr;
  monotime rcvTime;
  // This packet's bytes, inside buffer's Data (decrypted in place by the connection).
  std::span<uint8_t> data;
  protocol::ECN ecn = protocol::ECNNon;
  packetInfo info;

  protocol::ByteCount Size() const { return protocol::ByteCount(data.size()); }
  // A record for another coalesced packet of the same datagram, with a further reference to
  // the buffer; data is the caller's to narrow.
  receivedPacket Clone() const;
};

}  // namespace quic
