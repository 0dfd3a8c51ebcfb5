#pragma once
// cubicSender: the congestion controller of one connection, in its Reno (NewReno-style) mode:
// slow start, congestion avoidance growing one datagram per window of acknowledged packets, one
// window reduction (to 0.7 x) per loss epoch, hybrid slow start, and a pacer at 1.25 x the
// estimated bandwidth. CUBIC window growth is not implemented: the transport never selects it.
//
// State changes (slow start, congestion avoidance, recovery, application limited) are reported
// to the tracer when it is set, each only when it differs from the last one reported.
//
// Thread safety: none. Owned by the sent-packet handler and called only from the connection's
// event-loop task.

#include <memory>

#include "internal/congestion/bandwidth.h"
#include "internal/congestion/hybrid_slow_start.h"
#include "internal/congestion/interface.h"
#include "internal/congestion/pacer.h"
#include "internal/protocol/protocol.h"
#include "internal/utils/rtt_stats.h"
#include "logging/tracer.h"
#include "logging/types.h"

namespace quic::congestion {

// The initial window, in datagrams.
inline constexpr ByteCount initialCongestionWindow = 32;
// The window never shrinks below this many datagrams.
inline constexpr ByteCount minCongestionWindowPackets = 2;
// The window counts as fully used when at most this many datagrams of it are free.
inline constexpr ByteCount maxBurstPackets = 3;
// Factor of a window reduction.
inline constexpr double renoBeta = 0.7;

class cubicSender final : public SendAlgorithmWithDebugInfos {
 public:
  // rttStats must outlive the controller; tracer may be null. The window starts at
  // initialCongestionWindow bytes; it stays between 2 and 10000 datagrams of the current
  // maximum datagram size.
  cubicSender(const utils::RTTStats& rttStats, ByteCount initialMaxDatagramSize,
              ByteCount initialCongestionWindow, std::shared_ptr<logging::ConnectionTracer> tracer);
  cubicSender(const cubicSender&) = delete;
  cubicSender& operator=(const cubicSender&) = delete;

  bool CanSend(ByteCount bytesInFlight) const override { return bytesInFlight < congestionWindow; }
  ByteCount GetCongestionWindow() const override { return congestionWindow; }
  bool HasPacingBudget(monotime now) const override;
  bool InRecovery() const override;
  bool InSlowStart() const override { return congestionWindow < slowStartThreshold; }
  void MaybeExitSlowStart() override;
  void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight,
                     monotime eventTime) override;
  void OnPacketLost(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) override;
  void OnPacketSent(monotime sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                    bool isRetransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  // Growing the datagram size while the window is at its minimum raises the window to the new
  // minimum. A smaller size than before is a programming error (fatal).
  void SetMaxDatagramSize(ByteCount size) override;
  monotime TimeUntilSend(ByteCount) const override { return pacer.TimeUntilSend(); }

  // congestionWindow x 10^9 / smoothed RTT (ns) x 8, in bits per second; infBandwidth while
  // no RTT sample exists.
  Bandwidth BandwidthEstimate() const;

 private:
  bool isCwndLimited(ByteCount bytesInFlight) const;
  void maybeIncreaseCwnd(ByteCount priorInFlight);
  void maybeTraceStateChange(logging::CongestionState state);
  ByteCount minCongestionWindow() const;
  ByteCount maxCongestionWindow() const;

  HybridSlowStart hybridSlowStart;
  const utils::RTTStats& rttStats;
  PacketNumber largestSentPacketNumber = protocol::InvalidPacketNumber;
  PacketNumber largestAckedPacketNumber = protocol::InvalidPacketNumber;
  PacketNumber largestSentAtLastCutback = protocol::InvalidPacketNumber;
  ByteCount congestionWindow;
  ByteCount slowStartThreshold = protocol::MaxByteCount;
  uint64_t numAckedPackets = 0;
  ByteCount maxDatagramSize;
  logging::CongestionState lastState = logging::CongestionStateSlowStart;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  // Last: its estimate reads the window and the RTT statistics.
  congestion::pacer pacer;
};

// The controller of a new connection: Reno mode, an initial window of 32 and a maximum of
// 10000 datagrams of initialMaxDatagramSize. With a tracer, reports slow start at once.
std::unique_ptr<cubicSender> NewCubicSender(const utils::RTTStats& rttStats,
                                            ByteCount initialMaxDatagramSize,
                                            std::shared_ptr<logging::ConnectionTracer> tracer);

}  // namespace quic::congestion
