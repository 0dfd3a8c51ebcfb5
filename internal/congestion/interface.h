#pragma once
// The interface through which the sent-packet handler drives its congestion controller.
//
// Sizes are bytes, times are points of the monotonic clock; a zero time means "none" (or, as
// a result of TimeUntilSend, "send now"). The controller's only caller is the connection's
// event-loop task, through its sent-packet handler: no method is thread-safe.

#include "internal/protocol/protocol.h"
#include "platform/base/time.h"

namespace quic::congestion {

using protocol::ByteCount;
using protocol::PacketNumber;

class SendAlgorithmWithDebugInfos {
 public:
  virtual ~SendAlgorithmWithDebugInfos() = default;

  // Whether another packet fits into the congestion window.
  virtual bool CanSend(ByteCount bytesInFlight) const = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
  // Whether the pacer lets a full-size datagram go out at now.
  virtual bool HasPacingBudget(monotime now) const = 0;
  virtual bool InRecovery() const = 0;
  virtual bool InSlowStart() const = 0;
  // Called after every RTT sample: may end slow start (hybrid slow start).
  virtual void MaybeExitSlowStart() = 0;
  // A packet that counted in bytes in flight was acknowledged; priorInFlight is the bytes in
  // flight before the ACK that acknowledged it was processed.
  virtual void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight,
                             monotime eventTime) = 0;
  // A packet was declared lost.
  virtual void OnPacketLost(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  // Every packet sent; isRetransmittable marks ack-eliciting ones. bytesInFlight is ignored.
  virtual void OnPacketSent(monotime sentTime, ByteCount bytesInFlight, PacketNumber pn,
                            ByteCount bytes, bool isRetransmittable) = 0;
  // Not used by the sent-packet handler; does nothing.
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  // The path's maximum datagram size grew to size (it never shrinks: fatal).
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // When the pacer lets the next full-size datagram go out; zero = now. bytesInFlight is
  // ignored.
  virtual monotime TimeUntilSend(ByteCount bytesInFlight) const = 0;
};

}  // namespace quic::congestion
