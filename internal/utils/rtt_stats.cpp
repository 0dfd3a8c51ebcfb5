#include "internal/utils/rtt_stats.h"

#include <algorithm>
#include <cstdint>

#include "internal/protocol/params.h"

// This file is compiled with -ffp-contract=off: the smoothing below must round each product to
// single precision before the sum, which a fused multiply-add would not.

namespace quic::utils {
namespace {

constexpr float rttAlpha = 0.125f;
constexpr float oneMinusAlpha = 1 - rttAlpha;
constexpr float rttBeta = 0.25f;
constexpr float oneMinusBeta = 1 - rttBeta;

int64_t micros(nanoseconds d) { return d.count() / 1000; }

// trunc(v) whole microseconds as nanoseconds. v is never negative here; a value beyond the
// range of durations (only from absurd samples near InfDuration) saturates.
nanoseconds fromMicros(float v) {
  constexpr float limit = float(INT64_MAX / 1000);
  if (!(v < limit)) return InfDuration;
  return nanoseconds(int64_t(v) * 1000);
}

nanoseconds saturatingAdd(nanoseconds a, nanoseconds b) {
  if (b > nanoseconds(0) && a > InfDuration - b) return InfDuration;
  return a + b;
}

}  // namespace

void RTTStats::UpdateRTT(nanoseconds sendDelta, nanoseconds ackDelay, monotime /*now*/) {
  if (sendDelta <= nanoseconds(0) || sendDelta == InfDuration) return;

  // The raw delta, not the adjusted sample, feeds the minimum.
  if (minRTT == nanoseconds(0) || minRTT > sendDelta) minRTT = sendDelta;

  // The ACK delay is subtracted only while the result stays at or above minRTT. Written as
  // sendDelta - minRTT >= ackDelay (sendDelta >= minRTT holds) so that no subtraction can
  // overflow.
  nanoseconds sample = sendDelta;
  if (sendDelta - minRTT >= ackDelay) sample = sendDelta - ackDelay;
  latestRTT = sample;

  if (!hasMeasurement) {
    hasMeasurement = true;
    smoothedRTT = sample;
    meanDeviation = sample / 2;
    return;
  }
  const int64_t smoothedUs = micros(smoothedRTT);
  const int64_t sampleUs = micros(sample);
  const int64_t diffUs = smoothedUs > sampleUs ? smoothedUs - sampleUs : sampleUs - smoothedUs;
  const float devTerm = oneMinusBeta * float(micros(meanDeviation));
  const float diffTerm = rttBeta * float(diffUs);
  meanDeviation = fromMicros(devTerm + diffTerm);
  const float smoothedTerm = oneMinusAlpha * float(smoothedUs);
  const float sampleTerm = rttAlpha * float(sampleUs);
  smoothedRTT = fromMicros(smoothedTerm + sampleTerm);
}

void RTTStats::SetInitialRTT(nanoseconds d) {
  if (hasMeasurement) return;
  smoothedRTT = d;
  latestRTT = d;
}

nanoseconds RTTStats::PTO(bool includeMaxAckDelay) const {
  if (smoothedRTT == nanoseconds(0)) return 2 * defaultInitialRTT;
  // 4 x meanDeviation saturates as well: meanDeviation can be as large as half a sample.
  nanoseconds fourDev = meanDeviation > InfDuration / 4 ? InfDuration : 4 * meanDeviation;
  nanoseconds pto = saturatingAdd(smoothedRTT, std::max(fourDev, protocol::TimerGranularity));
  if (includeMaxAckDelay) pto = saturatingAdd(pto, maxAckDelay);
  return pto;
}

}  // namespace quic::utils
