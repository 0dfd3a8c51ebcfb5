#pragma once
// pacer: a token bucket that spreads packets at 1.25 times the estimated bandwidth.
//
// Nothing runs on a timer: the budget is computed lazily from the time of the last packet, and
// the connection sleeps until TimeUntilSend. Sizes are bytes, times monotonic; all arithmetic
// that can leave the 64-bit range (huge rates, huge elapsed times) saturates.
//
// Thread safety: none; owned by one congestion controller.

#include <cstdint>
#include <functional>

#include "internal/congestion/bandwidth.h"
#include "internal/protocol/protocol.h"
#include "platform/base/time.h"

namespace quic::congestion {

using protocol::ByteCount;

// The burst is never below this many full-size datagrams.
inline constexpr ByteCount maxBurstSizePackets = 10;

class pacer {
 public:
  // bandwidthEstimate gives the controller's current estimate in bits per second (infBandwidth
  // while no RTT sample exists); it is read on every call that needs the rate. The bucket
  // starts full.
  explicit pacer(std::function<Bandwidth()> bandwidthEstimate);

  // A packet of size bytes left at sendTime: takes it from the budget (not below 0).
  void SentPacket(monotime sendTime, ByteCount size);
  // Bytes that may be sent at now: the full burst before the first packet, else the budget
  // left at the last packet plus what accrued since, at most the burst.
  ByteCount Budget(monotime now) const;
  // Zero (send now) while a full datagram of budget was left at the last packet; else the
  // last packet's time plus the time to accrue the missing bytes, at least 1 ms.
  monotime TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount s) { maxDatagramSize = s; }

  // The pacing rate in bytes per second: 25 % above the estimate.
  uint64_t adjustedBandwidth() const;
  // max(2 ms at the pacing rate, 10 full-size datagrams); 10 datagrams while no rate is known.
  ByteCount maxBurstSize() const;

 private:
  static uint64_t pacingRate(Bandwidth bw);
  ByteCount burstFor(Bandwidth bw) const;

  ByteCount budgetAtLastSent = 0;
  ByteCount maxDatagramSize;
  monotime lastSentTime;
  std::function<Bandwidth()> bandwidthEstimate;
};

}  // namespace quic::congestion
