#pragma once
// HybridSlowStart: leaves slow start early when the RTT of a round grows by more than a
// threshold over the connection's minimum RTT (the delay-increase part of HyStart).
//
// A round starts at the first RTT sample after the previous round ended and ends when a packet
// sent after its start is acknowledged. Of each round only the first 8 samples count.
//
// Thread safety: none; embedded in one congestion controller.

#include <chrono>
#include <cstdint>

#include "internal/protocol/protocol.h"

namespace quic::congestion {

using protocol::ByteCount;
using protocol::PacketNumber;

// Samples of a round that feed its minimum RTT.
inline constexpr uint32_t hybridStartMinSamples = 8;
// The delay threshold is the minimum RTT divided by 2^3, clamped to 4 .. 16 ms.
inline constexpr int hybridStartDelayFactorExp = 3;
inline constexpr int64_t hybridStartDelayMinThresholdUs = 4000;
inline constexpr int64_t hybridStartDelayMaxThresholdUs = 16000;
// Below this window (in datagrams) slow start does not end early.
inline constexpr ByteCount hybridStartLowWindow = 16;

class HybridSlowStart {
 public:
  // An ack-eliciting packet was sent.
  void OnPacketSent(PacketNumber pn) { lastSentPacketNumber = pn; }
  // A packet was acknowledged during slow start: a packet sent after the round started ends it.
  void OnPacketAcked(PacketNumber ackedPacketNumber) {
    if (IsEndOfRound(ackedPacketNumber)) started = false;
  }
  bool IsEndOfRound(PacketNumber ack) const { return endPacketNumber < ack; }
  bool Started() const { return started; }
  // Starts a round that ends once a packet above lastSent is acknowledged.
  void StartReceiveRound(PacketNumber lastSent);
  // Takes one RTT sample (starting a round if none runs); true when slow start should end:
  // the delay increase was found (now or before) and the window holds at least 16 datagrams.
  bool ShouldExitSlowStart(std::chrono::nanoseconds latestRTT, std::chrono::nanoseconds minRTT,
                           ByteCount congestionWindowInDatagrams);

 private:
  PacketNumber endPacketNumber = 0;
  PacketNumber lastSentPacketNumber = 0;
  bool started = false;
  std::chrono::nanoseconds currentMinRTT{0};
  uint32_t rttSampleCount = 0;
  // Once found, never cleared: slow start then ends at the next sample whatever the window.
  bool hystartFound = false;
};

}  // namespace quic::congestion
