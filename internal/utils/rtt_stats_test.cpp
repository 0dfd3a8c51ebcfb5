#include "internal/utils/rtt_stats.h"

#include <gtest/gtest.h>

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

const monotime now = monotime{} + 1h;

TEST(RTTStats, StartsEmptyWithDefaultPTO) {
  RTTStats r;
  EXPECT_EQ(r.MinRTT(), 0ns);
  EXPECT_EQ(r.SmoothedRTT(), 0ns);
  r.SetMaxAckDelay(25ms);
  EXPECT_EQ(r.PTO(false), 200ms);
  EXPECT_EQ(r.PTO(true), 200ms);
}

TEST(RTTStats, SampleSequence) {
  struct Step {
    nanoseconds delta, ackDelay;
    nanoseconds minRTT, latest, smoothed, meanDev;
  };
  const Step steps[] = {
      // 90 ms would fall below minRTT: the ACK delay is not subtracted.
      {100ms, 10ms, 100ms, 100ms, 100ms, 50ms},
      {150ms, 20ms, 100ms, 130ms, 103750us, 45ms},
      // Ignored: not positive, or infinite.
      {0ns, 0ns, 100ms, 130ms, 103750us, 45ms},
      {-5ms, 0ns, 100ms, 130ms, 103750us, 45ms},
      {InfDuration, 0ns, 100ms, 130ms, 103750us, 45ms},
      // A smaller raw delta lowers minRTT even though the ACK delay would make the sample
      // smaller still; the sample then keeps the full delta.
      // meanDev = trunc(0.75 * 45000 + 0.25 * |103750 - 80000|) = 39687 us
      // smoothed = trunc(0.875 * 103750 + 0.125 * 80000) = 100781 us
      {80ms, 5ms, 80ms, 80ms, 100781us, 39687us},
  };
  RTTStats r;
  for (const auto& s : steps) {
    r.UpdateRTT(s.delta, s.ackDelay, now);
    EXPECT_EQ(r.MinRTT(), s.minRTT) << s.delta.count();
    EXPECT_EQ(r.LatestRTT(), s.latest) << s.delta.count();
    EXPECT_EQ(r.SmoothedRTT(), s.smoothed) << s.delta.count();
    EXPECT_EQ(r.MeanDeviation(), s.meanDev) << s.delta.count();
  }
}

TEST(RTTStats, SmoothingIsSinglePrecisionOnWholeMicroseconds) {
  // Every duration is cut to whole microseconds before the arithmetic: smoothed 1002.1 us ->
  // 1002, deviation 501.05 us -> 501, sample 5.2 us -> 5, so |1002 - 5| = 997 (the nanosecond
  // difference would give 996).
  //   meanDev = trunc(0.75f * 501 + 0.25f * 997) = trunc(375.75 + 249.25) = 625 us
  //   smoothed = trunc(0.875f * 1002 + 0.125f * 5) = trunc(877.375) = 877 us
  RTTStats r;
  r.UpdateRTT(1002100ns, 0ns, now);
  r.UpdateRTT(5200ns, 0ns, now);
  EXPECT_EQ(r.MeanDeviation(), 625us);
  EXPECT_EQ(r.SmoothedRTT(), 877us);

  // Single, not double, precision: 16777217 and 16777219 become 16777216 and 16777220 as
  // floats; 0.875f * 16777216 + 0.125f * 16777220 = 16777216.5 rounds to 16777216. In double
  // precision the result would be 16777217.
  RTTStats big;
  big.UpdateRTT(16777217us, 0ns, now);
  big.UpdateRTT(16777219us, 0ns, now);
  EXPECT_EQ(big.SmoothedRTT(), 16777216us);
}

TEST(RTTStats, PTO) {
  RTTStats r;
  r.UpdateRTT(100ms, 0ns, now);  // smoothed 100 ms, deviation 50 ms
  r.SetMaxAckDelay(25ms);
  EXPECT_EQ(r.PTO(false), 300ms);
  EXPECT_EQ(r.PTO(true), 325ms);

  // The deviation term never falls below the timer granularity.
  RTTStats tiny;
  tiny.UpdateRTT(100us, 0ns, now);
  EXPECT_EQ(tiny.PTO(false), 100us + 1ms);

  // Absurd samples saturate instead of wrapping negative.
  RTTStats huge;
  huge.UpdateRTT(InfDuration - 1ns, 0ns, now);
  huge.SetMaxAckDelay(16383ms);
  EXPECT_EQ(huge.PTO(true), InfDuration);
  huge.UpdateRTT(InfDuration - 1ns, 0ns, now);
  EXPECT_GT(huge.SmoothedRTT(), 0ns);
  EXPECT_EQ(huge.PTO(true), InfDuration);
}

TEST(RTTStats, InitialRTTOnlyBeforeAMeasurement) {
  RTTStats r;
  r.SetInitialRTT(42ms);
  EXPECT_EQ(r.SmoothedRTT(), 42ms);
  EXPECT_EQ(r.LatestRTT(), 42ms);
  EXPECT_EQ(r.PTO(false), 43ms);  // no deviation yet: the 1 ms floor
  r.UpdateRTT(10ms, 0ns, now);    // the first measurement replaces the seed
  EXPECT_EQ(r.SmoothedRTT(), 10ms);
  r.SetInitialRTT(42ms);
  EXPECT_EQ(r.SmoothedRTT(), 10ms);
  EXPECT_EQ(r.LatestRTT(), 10ms);
}

}  // namespace
}  // namespace quic::utils
