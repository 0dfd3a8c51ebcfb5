#pragma once
// Round-trip-time statistics of one connection (RFC 9002 section 5).
//
// Made by the connection and shared by reference with its sent-packet handler, congestion
// controller, crypto setup and tracer. All durations are nanoseconds; the default-constructed
// record (all zero, no measurement) is the starting state.
//
// Thread safety: used by the owning connection's event loop only.

#include <chrono>

#include "platform/base/time.h"

namespace quic::utils {

using std::chrono::nanoseconds;

// The RTT assumed before the first sample; the PTO is twice this until then.
inline constexpr nanoseconds defaultInitialRTT = std::chrono::milliseconds(100);

class RTTStats {
 public:
  // Takes one RTT sample: sendDelta is the time from sending the newly acknowledged packet to
  // receiving its ACK, ackDelay the peer's ACK delay (already limited by the caller to the
  // peer's max_ack_delay). A non-positive or infinite sendDelta is ignored. Subsequent samples
  // are smoothed in single precision on whole microseconds.
  void UpdateRTT(nanoseconds sendDelta, nanoseconds ackDelay, monotime now);

  // Seeds smoothedRTT and latestRTT (from a session ticket) while there is no measurement; a
  // measurement taken before wins.
  void SetInitialRTT(nanoseconds d);
  // The peer's max_ack_delay transport parameter.
  void SetMaxAckDelay(nanoseconds d) { maxAckDelay = d; }

  nanoseconds MinRTT() const { return minRTT; }
  nanoseconds LatestRTT() const { return latestRTT; }
  nanoseconds SmoothedRTT() const { return smoothedRTT; }
  nanoseconds MeanDeviation() const { return meanDeviation; }
  nanoseconds MaxAckDelay() const { return maxAckDelay; }

  // The probe time-out: 2 x defaultInitialRTT (200 ms) while smoothedRTT is 0, otherwise
  // smoothedRTT + max(4 x meanDeviation, 1 ms), plus maxAckDelay when asked. Saturates at
  // InfDuration instead of overflowing.
  nanoseconds PTO(bool includeMaxAckDelay) const;

 private:
  bool hasMeasurement = false;
  nanoseconds minRTT{0};
  nanoseconds latestRTT{0};
  nanoseconds smoothedRTT{0};
  nanoseconds meanDeviation{0};
  nanoseconds maxAckDelay{0};
};

}  // namespace quic::utils
