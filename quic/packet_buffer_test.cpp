/*
 * Checks the buffer pools and their reference handles: the state of a fresh buffer, sharing
 * through Clone, moves, the cap on idle buffers and the fatal misuse checks. Most balance checks
 * compare pool counters with a snapshot, because the pools are shared by the whole process and
 * their absolute counts depend on what ran before.
 */
#include "quic/packet_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic {
namespace {

using platform::base::PoolStats;

// Gets minus puts of a pool over a test: 0 when every buffer taken went back.
struct poolBalance {
  // Read when the object is constructed, so a test must declare its poolBalance before it takes
  // its first buffer.
  PoolStats small0 = packetBuffer::SmallPoolStats();
  PoolStats large0 = packetBuffer::LargePoolStats();
  int64_t small() const {
    PoolStats s = packetBuffer::SmallPoolStats();
    // Buffers still out: if Gets went from 10 to 12 and Puts from 8 to 9, the result is 2 - 1 = 1.
    return int64_t(s.Gets - small0.Gets) - int64_t(s.Puts - small0.Puts);
  }
  int64_t large() const {
    PoolStats s = packetBuffer::LargePoolStats();
    return int64_t(s.Gets - large0.Gets) - int64_t(s.Puts - large0.Puts);
  }
};

TEST(PacketBuffer, HandedOutWithOneReferenceAndNoLength) {
  poolBalance balance;
  {
    packetBufferRef b = getPacketBuffer();
    EXPECT_EQ(b->Cap(), 1452u);
    EXPECT_EQ(b->Len(), 0u);
    EXPECT_EQ(b.RefCount(), 1);
    b->SetLen(1000);
    b->Data()[0] = 0xff;
    b.Release();
    EXPECT_FALSE(b);
    // The same buffer may come back at once: it is clean again.
    packetBufferRef again = getPacketBuffer();
    EXPECT_EQ(again->Len(), 0u);
    EXPECT_EQ(again.RefCount(), 1);
    packetBufferRef large = getLargePacketBuffer();
    EXPECT_EQ(large->Cap(), 20480u);
    EXPECT_EQ(large->Len(), 0u);
  }
  EXPECT_EQ(balance.small(), 0);
  EXPECT_EQ(balance.large(), 0);
}

TEST(PacketBuffer, CoalescedPacketsReturnTheBufferAfterTheLast) {
  poolBalance balance;
  receivedPacket first{.buffer = getPacketBuffer()};
  first.buffer->SetLen(300);
  // Must follow SetLen: Data() spans the length at the time of the call, so taken earlier this
  // would be empty.
  first.data = first.buffer->Data();
  std::vector<receivedPacket> rest;
  rest.push_back(first.Clone());
  rest.push_back(first.Clone());
  EXPECT_EQ(first.buffer.RefCount(), 3);
  EXPECT_EQ(rest[0].buffer.get(), first.buffer.get());
  EXPECT_EQ(rest[1].data.data(), first.data.data());
  first.buffer.reset();
  rest[0].buffer.reset();
  EXPECT_EQ(balance.small(), 1);  // the third packet still holds it
  rest[1] = receivedPacket{};     // dropping the record releases it
  EXPECT_EQ(balance.small(), 0);
}

TEST(PacketBuffer, MovesCarryTheReference) {
  poolBalance balance;
  packetBufferRef a = getPacketBuffer();
  packetBufferRef b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.RefCount(), 1);
  packetBufferRef c = getPacketBuffer();
  c = std::move(b);  // c's first buffer is released
  EXPECT_EQ(balance.small(), 1);
  c.reset();
  c.reset();  // an empty handle does nothing
  EXPECT_EQ(balance.small(), 0);
}

TEST(PacketBuffer, PoolKeepsABoundedNumberOfIdleBuffers) {
  std::vector<packetBufferRef> held;
  // Holding 266 buffers at once and then returning them all offers the pool 10 more than its 256
  // idle places, whatever it held before.
  for (size_t i = 0; i < MaxIdleLargePacketBuffers + 10; i++)
    held.push_back(getLargePacketBuffer());
  held.clear();
  EXPECT_EQ(packetBuffer::LargePoolStats().Idle, MaxIdleLargePacketBuffers);
}

// Each statement runs in a child process, so the parent's pools are unaffected. In the first,
// other keeps the count at 1 after Release; in the second, 1453 is one above the capacity.
TEST(PacketBufferDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        packetBufferRef b = getPacketBuffer();
        packetBufferRef other = b.Split();
        b.Release();
      },
      "packetBuffer refCount not zero");
  EXPECT_DEATH(
      {
        packetBufferRef b = getPacketBuffer();
        b->SetLen(1453);
      },
      "above its capacity");
}

}  // namespace
}  // namespace quic
