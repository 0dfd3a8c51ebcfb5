/*
 * Checks the 0-RTT packet store against its limits, its arrival order and its expiry. Times are
 * offsets from one fixed t0 passed in as values, so nothing sleeps. A tag in the first data byte
 * tells packets apart, and the fixture empties the store after each test to check that no buffer
 * is still out.
 */
#include "quic/zero_rtt_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/endpoint_test_helpers.h"
#include "quic/packet_handler_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testing::connIDOfLen;

receivedPacket packetAt(monotime t, uint8_t tag) {
  receivedPacket p = testing::datagram(100);
  p.rcvTime = t;
  p.data[0] = tag;
  return p;
}

class ZeroRTTQueuesTest : public ::testing::Test {
 protected:
  // monotime::max() is not before any expiry, so all queues go; release inside cleanup frees the
  // packets, so the callbacks can be empty. Packets held by the test body are already destroyed by
  // then.
  void TearDown() override {
    q.cleanup(
        monotime::max(), [](const receivedPacket&) {}, [](const ConnectionID&) {});
    EXPECT_EQ(pool.outstanding(), 0);
  }
  testing::smallPoolBalance pool;
  zeroRTTQueues q;
  const monotime t0 = platform::base::Now();
};

TEST_F(ZeroRTTQueuesTest, ThirtyOnePacketsPerQueueAndThirtyTwoQueues) {
  const ConnectionID id = connIDOfLen(8, 1);
  for (int i = 0; i < protocol::Max0RTTQueueLen; i++) {
    receivedPacket p = packetAt(t0, uint8_t(i));
    ASSERT_EQ(q.add(id, p), zeroRTTQueues::addResult::queued) << i;
    EXPECT_FALSE(p.buffer);
  }
  receivedPacket extra = packetAt(t0, 0xff);
  EXPECT_EQ(q.add(id, extra), zeroRTTQueues::addResult::queueFull);
  EXPECT_TRUE(extra.buffer);  // still the caller's

  // Starts at 1 because id already holds one of the 32 queues; 31 more fill the store.
  for (int i = 1; i < protocol::Max0RTTQueues; i++) {
    receivedPacket p = packetAt(t0, 0);
    ASSERT_EQ(q.add(connIDOfLen(8, uint8_t(10 + i)), p), zeroRTTQueues::addResult::queued);
  }
  EXPECT_EQ(q.size(), 32u);
  receivedPacket p33 = packetAt(t0, 0);
  // The refused p33 keeps its buffer, so the same packet can be offered again below.
  EXPECT_EQ(q.add(connIDOfLen(8, 0x99), p33), zeroRTTQueues::addResult::tooManyQueues);
  // Taking a queue frees its slot for another ID.
  q.take(id, [](receivedPacket) {});
  EXPECT_EQ(q.add(connIDOfLen(8, 0x99), p33), zeroRTTQueues::addResult::queued);
}

TEST_F(ZeroRTTQueuesTest, TakeHandsOutInArrivalOrderAndDeletes) {
  const ConnectionID id = connIDOfLen(8, 2);
  // The tags are out of numeric order, so a store that sorted its packets would fail here.
  for (uint8_t tag : {3, 1, 2}) {
    receivedPacket p = packetAt(t0, tag);
    ASSERT_EQ(q.add(id, p), zeroRTTQueues::addResult::queued);
  }
  std::vector<uint8_t> order;
  q.take(id, [&](receivedPacket p) { order.push_back(p.data[0]); });
  EXPECT_EQ(order, (std::vector<uint8_t>{3, 1, 2}));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(IsZero(q.nextCleanup()));
  q.take(id, [&](receivedPacket) { ADD_FAILURE() << "the queue is gone"; });
}

// A queue lives 100 ms from its first packet: at exactly 100 ms it is removed, a later queue
// stays, and the next expiry is the remaining queue's.
TEST_F(ZeroRTTQueuesTest, QueuesExpireOneHundredMillisecondsAfterTheirFirstPacket) {
  const ConnectionID early = connIDOfLen(8, 3), late = connIDOfLen(8, 4);
  // early expires at t0 + 100 ms and late at t0 + 150 ms; c, received at 60 ms, joins early and is
  // dropped with it.
  receivedPacket a = packetAt(t0, 1), b = packetAt(t0 + 50ms, 2), c = packetAt(t0 + 60ms, 3);
  ASSERT_EQ(q.add(early, a), zeroRTTQueues::addResult::queued);
  ASSERT_EQ(q.add(late, b), zeroRTTQueues::addResult::queued);
  ASSERT_EQ(q.add(early, c), zeroRTTQueues::addResult::queued);  // does not extend the life
  EXPECT_EQ(q.nextCleanup(), t0 + 100ms);

  std::vector<uint8_t> dropped;
  std::vector<ConnectionID> removed;
  auto clean = [&](monotime now) {
    q.cleanup(
        now, [&](const receivedPacket& p) { dropped.push_back(p.data[0]); },
        [&](const ConnectionID& id) { removed.push_back(id); });
  };
  // One millisecond short of the first expiry, so both queues stay.
  clean(t0 + 99ms);
  EXPECT_TRUE(dropped.empty());
  clean(t0 + 100ms);
  EXPECT_EQ(dropped, (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(removed, std::vector<ConnectionID>{early});
  EXPECT_EQ(q.nextCleanup(), t0 + 150ms);
  clean(t0 + 150ms);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(IsZero(q.nextCleanup()));
}

}  // namespace
}  // namespace quic
