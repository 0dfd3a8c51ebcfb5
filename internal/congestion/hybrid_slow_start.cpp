/*
 * Compares the lowest of a round's first eight RTT samples with the minimum RTT; an ack only
 * clears the started flag, and the next sample opens the new round.
 */
#include "internal/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace quic::congestion {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

void HybridSlowStart::StartReceiveRound(PacketNumber lastSent) {
  endPacketNumber = lastSent;
  currentMinRTT = nanoseconds(0);
  rttSampleCount = 0;
  started = true;
}

bool HybridSlowStart::ShouldExitSlowStart(nanoseconds latestRTT, nanoseconds minRTT,
                                          ByteCount congestionWindowInDatagrams) {
  // The newest packet sent so far marks the round's end, so only an ack above it closes the round.
  if (!started) StartReceiveRound(lastSentPacketNumber);
  if (hystartFound) return true;
  rttSampleCount++;
  if (rttSampleCount <= hybridStartMinSamples) {
    // Zero means no sample yet in this round.
    if (currentMinRTT == nanoseconds(0) || currentMinRTT > latestRTT) currentMinRTT = latestRTT;
  }
  // Equality runs the check once per round; a shorter round decides nothing.
  if (rttSampleCount == hybridStartMinSamples) {
    int64_t thresholdUs =
        std::chrono::duration_cast<microseconds>(minRTT).count() >> hybridStartDelayFactorExp;
    // For a 100 ms minimum, 100000 >> 3 gives 12500 us, so the round's minimum must exceed 112.5
    // ms.
    thresholdUs =
        std::clamp(thresholdUs, hybridStartDelayMinThresholdUs, hybridStartDelayMaxThresholdUs);
    // currentMinRTT > minRTT + threshold, written so that a huge minRTT cannot overflow.
    nanoseconds threshold = microseconds(thresholdUs);
    if (currentMinRTT > minRTT && currentMinRTT - minRTT > threshold) hystartFound = true;
  }
  return congestionWindowInDatagrams >= hybridStartLowWindow && hystartFound;
}

}  // namespace quic::congestion
