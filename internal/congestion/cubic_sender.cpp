/*
 * Controls how much data may be in flight and how fast it is sent. Acknowledgements grow the
 * window, by one datagram each in slow start and by about one datagram per window afterwards, and
 * a loss cuts it by a fixed factor, once per loss event. Packet numbers tie these steps together:
 * the largest number sent at the last cut decides which losses are ignored and when growth may
 * resume. The pacer takes its rate from BandwidthEstimate, which follows the window and the
 * smoothed RTT.
 */
#include "internal/congestion/cubic_sender.h"

#include <utility>

#include "internal/protocol/params.h"
#include "platform/base/error.h"

namespace quic::congestion {
namespace {

// n datagrams of size bytes, saturating (sizes come from path MTU discovery and stay small).
ByteCount datagrams(ByteCount n, ByteCount size) {
  ByteCount r = 0;
  if (__builtin_mul_overflow(n, size, &r)) return protocol::MaxByteCount;
  return r;
}

}  // namespace

cubicSender::cubicSender(const utils::RTTStats& rttStats, ByteCount initialMaxDatagramSize,
                         ByteCount initialCongestionWindow,
                         std::shared_ptr<logging::ConnectionTracer> tracer)
    : rttStats(rttStats),
      congestionWindow(initialCongestionWindow),
      maxDatagramSize(initialMaxDatagramSize),
      tracer(std::move(tracer)),
      pacer([this] { return BandwidthEstimate(); }) {
  // The parameter of the same name has been moved from, hence this->. The call is direct because
  // maybeTraceStateChange would drop a state equal to lastState.
  if (this->tracer) this->tracer->UpdatedCongestionState(lastState);
}

std::unique_ptr<cubicSender> NewCubicSender(const utils::RTTStats& rttStats,
                                            ByteCount initialMaxDatagramSize,
                                            std::shared_ptr<logging::ConnectionTracer> tracer) {
  return std::make_unique<cubicSender>(rttStats, initialMaxDatagramSize,
                                       datagrams(initialCongestionWindow, initialMaxDatagramSize),
                                       std::move(tracer));
}

ByteCount cubicSender::minCongestionWindow() const {
  return datagrams(minCongestionWindowPackets, maxDatagramSize);
}

ByteCount cubicSender::maxCongestionWindow() const {
  return datagrams(protocol::MaxCongestionWindowPackets, maxDatagramSize);
}

bool cubicSender::HasPacingBudget(monotime now) const {
  return pacer.Budget(now) >= maxDatagramSize;
}

// If 20 was the largest number sent at the last cut, the sender is in recovery while the largest
// acknowledged number is 20 or less, and an acknowledgement of 21 ends it.
bool cubicSender::InRecovery() const {
  return largestAckedPacketNumber != protocol::InvalidPacketNumber &&
         largestAckedPacketNumber <= largestSentAtLastCutback;
}

void cubicSender::OnPacketSent(monotime sentTime, ByteCount, PacketNumber pn, ByteCount bytes,
                               bool isRetransmittable) {
  // Every packet uses up pacing budget, but only retransmittable ones move the number that marks a
  // loss event.
  pacer.SentPacket(sentTime, bytes);
  if (!isRetransmittable) return;
  largestSentPacketNumber = pn;
  hybridSlowStart.OnPacketSent(pn);
}

void cubicSender::MaybeExitSlowStart() {
  if (InSlowStart() && hybridSlowStart.ShouldExitSlowStart(rttStats.LatestRTT(), rttStats.MinRTT(),
                                                           congestionWindow / maxDatagramSize)) {
    slowStartThreshold = congestionWindow;
    maybeTraceStateChange(logging::CongestionStateCongestionAvoidance);
  }
}

void cubicSender::OnPacketAcked(PacketNumber pn, ByteCount, ByteCount priorInFlight, monotime) {
  // Updated before the InRecovery check, so the acknowledgement that ends recovery can already
  // grow the window. A late, lower number does not move it back.
  if (pn > largestAckedPacketNumber) largestAckedPacketNumber = pn;
  if (InRecovery()) return;
  maybeIncreaseCwnd(priorInFlight);
  if (InSlowStart()) hybridSlowStart.OnPacketAcked(pn);
}

void cubicSender::OnPacketLost(PacketNumber pn, ByteCount, ByteCount) {
  // Losses of packets sent before the last reduction belong to the same loss event.
  if (pn <= largestSentAtLastCutback) return;
  maybeTraceStateChange(logging::CongestionStateRecovery);
  congestionWindow = ByteCount(double(congestionWindow) * renoBeta);
  if (congestionWindow < minCongestionWindow()) congestionWindow = minCongestionWindow();
  slowStartThreshold = congestionWindow;
  // Starts a new loss event: with 20 sent so far, a later loss of 15 changes nothing, while a loss
  // of 21 cuts the window again.
  largestSentAtLastCutback = largestSentPacketNumber;
  numAckedPackets = 0;
}

// The window only grows while the sender uses it: an application that leaves most of it
// unused would otherwise build up a window it has never tested.
bool cubicSender::isCwndLimited(ByteCount bytesInFlight) const {
  // Returning here also keeps the subtraction below from going negative.
  if (bytesInFlight >= congestionWindow) return true;
  ByteCount available = congestionWindow - bytesInFlight;
  bool slowStartLimited = InSlowStart() && bytesInFlight > congestionWindow / 2;
  return slowStartLimited || available <= datagrams(maxBurstPackets, maxDatagramSize);
}

void cubicSender::maybeIncreaseCwnd(ByteCount priorInFlight) {
  if (!isCwndLimited(priorInFlight)) {
    maybeTraceStateChange(logging::CongestionStateApplicationLimited);
    return;
  }
  // Tested before adding, so one step can pass the limit by less than a datagram.
  if (congestionWindow >= maxCongestionWindow()) return;
  if (InSlowStart()) {
    congestionWindow += maxDatagramSize;
    maybeTraceStateChange(logging::CongestionStateSlowStart);
    return;
  }
  maybeTraceStateChange(logging::CongestionStateCongestionAvoidance);
  numAckedPackets++;
  // With a window of 12000 bytes and datagrams of 1200, ten acknowledgements add one datagram. The
  // window is then 13200, and the next step takes eleven.
  if (numAckedPackets >= uint64_t(congestionWindow / maxDatagramSize)) {
    congestionWindow += maxDatagramSize;
    numAckedPackets = 0;
  }
}

void cubicSender::maybeTraceStateChange(logging::CongestionState state) {
  if (!tracer || state == lastState) return;
  tracer->UpdatedCongestionState(state);
  lastState = state;
}

void cubicSender::SetMaxDatagramSize(ByteCount s) {
  if (s < maxDatagramSize) {
    fatal("congestion BUG: decreased max datagram size from {} to {}", maxDatagramSize, s);
  }
  // Must be evaluated before maxDatagramSize changes, because the minimum is computed from it. A
  // window at the old minimum is raised to the new one; a larger window keeps its size in bytes.
  bool cwndIsMinCwnd = congestionWindow == minCongestionWindow();
  maxDatagramSize = s;
  if (cwndIsMinCwnd) congestionWindow = minCongestionWindow();
  pacer.SetMaxDatagramSize(s);
}

Bandwidth cubicSender::BandwidthEstimate() const {
  uint64_t srtt = uint64_t(rttStats.SmoothedRTT().count());
  // Without a sample the division below would be by zero.
  if (srtt == 0) return infBandwidth;
  // Unsigned throughout: the window is at most 10000 datagrams, so the product fits.
  return uint64_t(congestionWindow) * 1'000'000'000 / srtt * BytesPerSecond;
}

}  // namespace quic::congestion
