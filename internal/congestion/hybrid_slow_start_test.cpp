#include "internal/congestion/hybrid_slow_start.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quic::congestion {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(HybridSlowStart, DelayIncreaseAtTheEighthSample) {
  struct Case {
    nanoseconds minRTT;
    nanoseconds sample;  // all 8 samples of the round
    bool found;
  };
  const Case cases[] = {
      // 20 ms / 8 = 2.5 ms, clamped up to 4 ms.
      {20ms, 25ms, true},
      {20ms, 24ms, false},
      {20ms, 24ms + 1us, true},
      // 200 ms / 8 = 25 ms, clamped down to 16 ms.
      {200ms, 216ms, false},
      {200ms, 216ms + 1us, true},
      // 80 ms / 8 = 10 ms, inside the clamp.
      {80ms, 90ms, false},
      {80ms, 90ms + 1us, true},
      // A minimum RTT near the largest duration cannot overflow the comparison.
      {nanoseconds::max() - 1ms, nanoseconds::max(), false},
  };
  for (const Case& c : cases) {
    HybridSlowStart h;
    for (int i = 1; i < 8; i++) {
      EXPECT_FALSE(h.ShouldExitSlowStart(c.sample, c.minRTT, 100)) << i;
    }
    EXPECT_EQ(h.ShouldExitSlowStart(c.sample, c.minRTT, 100), c.found)
        << c.minRTT.count() << " " << c.sample.count();
  }
}

TEST(HybridSlowStart, OnlyTheFirstEightSamplesCount) {
  HybridSlowStart h;
  // One low sample among the first 8 keeps the round's minimum low.
  EXPECT_FALSE(h.ShouldExitSlowStart(21ms, 20ms, 100));
  for (int i = 0; i < 7; i++)
    EXPECT_FALSE(h.ShouldExitSlowStart(40ms, 20ms, 100));
  // Later samples no longer matter, however large.
  for (int i = 0; i < 20; i++)
    EXPECT_FALSE(h.ShouldExitSlowStart(400ms, 20ms, 100));
}

TEST(HybridSlowStart, SmallWindowDefersTheExitButTheFindingStays) {
  HybridSlowStart h;
  for (int i = 0; i < 8; i++)
    EXPECT_FALSE(h.ShouldExitSlowStart(25ms, 20ms, 15)) << i;
  // Found at the 8th sample with 15 datagrams; the next call exits with any window.
  EXPECT_TRUE(h.ShouldExitSlowStart(20ms, 20ms, 1));
  h.StartReceiveRound(100);
  EXPECT_TRUE(h.ShouldExitSlowStart(20ms, 20ms, 1));
}

TEST(HybridSlowStart, RoundEndsWhenAPacketSentAfterItsStartIsAcked) {
  HybridSlowStart h;
  EXPECT_FALSE(h.Started());
  h.OnPacketSent(10);
  EXPECT_FALSE(h.ShouldExitSlowStart(25ms, 20ms, 100));
  EXPECT_TRUE(h.Started());
  h.OnPacketAcked(10);
  EXPECT_TRUE(h.Started());
  h.OnPacketAcked(11);
  EXPECT_FALSE(h.Started());
  // The next sample starts a new round with a fresh count: 7 more samples find nothing.
  for (int i = 0; i < 7; i++)
    EXPECT_FALSE(h.ShouldExitSlowStart(25ms, 20ms, 100));
  EXPECT_TRUE(h.ShouldExitSlowStart(25ms, 20ms, 100));
}

}  // namespace
}  // namespace quic::congestion
