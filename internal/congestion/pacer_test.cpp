#include "internal/congestion/pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "internal/protocol/params.h"

namespace quic::congestion {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr ByteCount size = 1252;
const monotime t0 = monotime{} + 1000s;

struct PacerTest : testing::Test {
  Bandwidth bw = infBandwidth;
  pacer p{[this] { return bw; }};
};

TEST_F(PacerTest, RateAndBurstFollowTheEstimate) {
  struct Case {
    Bandwidth estimate;
    uint64_t rate;  // bytes per second
    ByteCount burst;
  };
  const Case cases[] = {
      // No RTT sample: no rate known, the first flight is 10 datagrams.
      {infBandwidth, 2882303761517117438, 10 * size},
      // Window 40064 over 50 ms: 2 ms at the rate are only 2003 bytes, the floor wins.
      {6410240, 1001600, 10 * size},
      // 8 Gbit/s: 1.25e9 bytes/s, 2 ms of it.
      {8'000'000'000, 1'250'000'000, 2'500'000},
      // One below all-ones is a (huge) rate: 2 ms of it, computed without overflow.
      {infBandwidth - 1, 2882303761517117438, 5764607523034234},
      // Below one byte per second the rate is 0.
      {7, 0, 10 * size},
  };
  for (const Case& c : cases) {
    bw = c.estimate;
    EXPECT_EQ(p.adjustedBandwidth(), c.rate) << c.estimate;
    EXPECT_EQ(p.maxBurstSize(), c.burst) << c.estimate;
    EXPECT_EQ(p.Budget(t0), c.burst) << "before the first packet, estimate " << c.estimate;
  }
}

TEST_F(PacerTest, WithoutRTTSampleTenDatagramsExhaustTheBudget) {
  EXPECT_EQ(p.TimeUntilSend(), monotime{});
  for (int i = 0; i < 10; i++) {
    EXPECT_GE(p.Budget(t0), size) << i;
    p.SentPacket(t0, size);
  }
  EXPECT_EQ(p.Budget(t0), 0);
  EXPECT_EQ(p.TimeUntilSend(), t0 + 1ms);
  // Any later instant refills the whole burst at an unlimited rate.
  EXPECT_EQ(p.Budget(t0 + 1ns), 10 * size);
  EXPECT_EQ(p.Budget(monotime::max()), 10 * size);
}

TEST_F(PacerTest, BudgetRefillsAtTheRateUpToTheBurst) {
  bw = 6410240;  // 1001600 bytes/s
  for (int i = 0; i < 10; i++)
    p.SentPacket(t0, size);
  ASSERT_EQ(p.Budget(t0), 0);
  struct Case {
    nanoseconds elapsed;
    ByteCount budget;
  };
  const Case cases[] = {
      {0ns, 0},
      {1ms, 1001},  // 1001.6 truncated
      {1250us, size},
      {10ms, 10016},
      {20ms, 10 * size},  // capped at the burst
      {nanoseconds::max() - (t0.time_since_epoch()), 10 * size},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.Budget(t0 + c.elapsed), c.budget) << c.elapsed.count();
  }
  // A clock that went backwards accrues nothing.
  EXPECT_EQ(p.Budget(t0 - 1s), 0);
}

TEST_F(PacerTest, HugeRatesAndElapsedTimesSaturate) {
  // The refill of a huge rate over a huge time exceeds 64 bits; it is capped at the burst.
  const Bandwidth estimates[] = {infBandwidth, infBandwidth - 1, uint64_t(1) << 62};
  for (Bandwidth e : estimates) {
    bw = e;
    pacer q{[this] { return bw; }};
    q.SentPacket(monotime{} + 1ns, q.maxBurstSize());
    EXPECT_EQ(q.Budget(monotime{} + 1ns), 0) << e;
    EXPECT_EQ(q.Budget(monotime::max()), q.maxBurstSize()) << e;
    EXPECT_EQ(q.Budget(monotime{} + 1s), q.maxBurstSize()) << e;
  }
}

TEST_F(PacerTest, TimeUntilSend) {
  bw = 6410240;  // 1001600 bytes/s
  for (int i = 0; i < 9; i++)
    p.SentPacket(t0, size);
  // A full datagram of budget is left: send now.
  EXPECT_EQ(p.TimeUntilSend(), monotime{});
  p.SentPacket(t0, size);
  // 1252 missing bytes take 1.25 ms.
  EXPECT_EQ(p.TimeUntilSend(), t0 + 1250us);
  // A small deficit still waits the shortest pacing delay.
  p.SentPacket(t0 + 1250us, 1);
  EXPECT_EQ(p.Budget(t0 + 1250us), size - 1);
  EXPECT_EQ(p.TimeUntilSend(), t0 + 1250us + 1ms);
  // With a rate of 0 the delay saturates instead of overflowing.
  bw = 7;
  p.SentPacket(t0 + 2ms, 10 * size);
  EXPECT_EQ(p.TimeUntilSend(), monotime::max());
}

TEST_F(PacerTest, DatagramSizeMovesTheFloorAndTheThreshold) {
  p.SetMaxDatagramSize(1452);
  EXPECT_EQ(p.maxBurstSize(), 14520);
  p.SentPacket(t0, 14520 - 1451);
  // 1451 bytes left are less than one datagram of 1452.
  EXPECT_EQ(p.TimeUntilSend(), t0 + 1ms);
}

}  // namespace
}  // namespace quic::congestion
