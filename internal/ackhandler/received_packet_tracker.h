#pragma once
// The receiver's state of one packet-number space: which packets arrived, their ECN marks, when
// an ACK is due, and the space's one ACK frame.
//
// An ACK is queued at once for the first ack-eliciting packet of the space, for every second
// ack-eliciting packet since the last ACK, for a packet that the last ACK reported missing and
// for a packet that opens a new gap; a single ack-eliciting packet otherwise arms the ACK alarm
// at its receive time + MaxAckDelay (25 ms).
//
// Thread safety: used by the owning connection's event-loop task only.

#include <chrono>
#include <cstdint>

#include "internal/ackhandler/received_packet_history.h"
#include "internal/protocol/protocol.h"
#include "internal/utils/log.h"
#include "internal/wire/ack_frame.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quic::ackhandler {

class receivedPacketTracker {
 public:
  explicit receivedPacketTracker(utils::Logger logger);
  receivedPacketTracker(const receivedPacketTracker&) = delete;
  receivedPacketTracker& operator=(const receivedPacketTracker&) = delete;

  // Records a packet after its frames were processed. Errors: "recevedPacketTracker BUG:
  // ReceivedPacket called for old / duplicate packet <pn>" when pn was received before or lies
  // below the forgotten numbers (callers drop such packets first, see IsPotentiallyDuplicate).
  [[nodiscard]] Error ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn, monotime rcvTime,
                                     bool ackEliciting);
  // Packets below pn are no longer acknowledged nor reported missing, and count as duplicates.
  void IgnoreBelow(protocol::PacketNumber pn);
  // Whether pn may have been received already (see receivedPacketHistory).
  bool IsPotentiallyDuplicate(protocol::PacketNumber pn) const {
    return packetHistory.IsPotentiallyDuplicate(pn);
  }

  // The ACK frame to send now, or null: null when no ack-eliciting packet arrived since the last
  // frame; with onlyIfQueued also unless an ACK is queued or the alarm is due (at or before now).
  // The delay is now minus the arrival of the largest packet, never negative.
  //
  // The frame is the tracker's own, reused by every call: the pointer stays valid, and the frame
  // unchanged, until the next call of GetAckFrame on this tracker (or its destruction). The
  // caller may change its DelayTime before sending it.
  wire::AckFrame* GetAckFrame(bool onlyIfQueued, monotime now);
  // When a delayed ACK becomes due; zero when none is pending.
  monotime GetAlarmTimeout() const { return ackAlarm; }

 private:
  bool isMissing(protocol::PacketNumber pn) const;
  bool hasNewMissingPackets() const;
  void maybeQueueAck(protocol::PacketNumber pn, monotime rcvTime, bool wasMissing);
  // Nothing left to acknowledge: no alarm, nothing queued or counted.
  void clearAckState();

  protocol::PacketNumber largestObserved = 0;
  monotime largestObservedReceivedTime{};
  protocol::PacketNumber ignoreBelow = 0;
  uint64_t ect0 = 0;
  uint64_t ect1 = 0;
  uint64_t ecnce = 0;
  receivedPacketHistory packetHistory;
  std::chrono::nanoseconds maxAckDelay;
  bool hasNewAck = false;
  bool ackQueued = false;
  int ackElicitingPacketsReceivedSinceLastAck = 0;
  monotime ackAlarm{};
  // The frame handed out by GetAckFrame, and the record of what was last acknowledged once
  // haveLastAck is set; its range storage is kept across frames.
  bool haveLastAck = false;
  wire::AckFrame lastAck;
  utils::Logger logger;
};

}  // namespace quic::ackhandler
