#include "internal/ackhandler/received_packet_tracker.h"

#include <utility>

#include "internal/protocol/params.h"

namespace quic::ackhandler {

namespace {
// Ack-eliciting packets after which an ACK is sent without waiting for the alarm.
constexpr int packetsBeforeAck = 2;
}  // namespace

receivedPacketTracker::receivedPacketTracker(utils::Logger logger)
    : maxAckDelay(protocol::MaxAckDelay), logger(std::move(logger)) {}

Error receivedPacketTracker::ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn,
                                            monotime rcvTime, bool ackEliciting) {
  if (!packetHistory.ReceivedPacket(pn)) {
    return Errorf("recevedPacketTracker BUG: ReceivedPacket called for old / duplicate packet {}",
                  pn);
  }
  bool wasMissing = isMissing(pn);
  if (pn >= largestObserved) {
    largestObserved = pn;
    largestObservedReceivedTime = rcvTime;
  }
  if (ackEliciting) {
    hasNewAck = true;
    maybeQueueAck(pn, rcvTime, wasMissing);
  }
  switch (ecn) {
    case protocol::ECT0:
      ect0++;
      break;
    case protocol::ECT1:
      ect1++;
      break;
    case protocol::ECNCE:
      ecnce++;
      break;
    case protocol::ECNNon:
      break;
  }
  return nullptr;
}

void receivedPacketTracker::IgnoreBelow(protocol::PacketNumber pn) {
  if (pn <= ignoreBelow) return;
  ignoreBelow = pn;
  packetHistory.DeleteBelow(pn);
  logger.Debugf("\tIgnoring all packets below {}.", pn);
}

// Whether the last ACK sent reported pn as missing.
bool receivedPacketTracker::isMissing(protocol::PacketNumber pn) const {
  if (!haveLastAck || pn < ignoreBelow) return false;
  return pn < lastAck.LargestAcked() && !lastAck.AcksPacket(pn);
}

// Whether the newest packet opened a gap above everything the last ACK covered.
bool receivedPacketTracker::hasNewMissingPackets() const {
  if (!haveLastAck) return false;
  wire::AckRange highest = packetHistory.GetHighestAckRange();
  return highest.Smallest == highest.Largest && highest.Smallest > lastAck.LargestAcked() + 1;
}

void receivedPacketTracker::maybeQueueAck(protocol::PacketNumber pn, monotime rcvTime,
                                          bool wasMissing) {
  if (!haveLastAck) {
    if (!ackQueued)
      logger.Debugf("\tQueueing ACK because the first packet should be acknowledged.");
    ackQueued = true;
    return;
  }
  if (ackQueued) return;

  ackElicitingPacketsReceivedSinceLastAck++;
  if (wasMissing) {
    logger.Debugf("\tQueueing ACK because packet {} was missing before.", pn);
    ackQueued = true;
  }
  if (ackElicitingPacketsReceivedSinceLastAck >= packetsBeforeAck) {
    logger.Debugf(
        "\tQueueing ACK because packet {} packets were received after the last ACK (using initial "
        "threshold: {}).",
        ackElicitingPacketsReceivedSinceLastAck, packetsBeforeAck);
    ackQueued = true;
  } else if (IsZero(ackAlarm)) {
    if (logger.Debug()) {
      logger.Debugf("\tSetting ACK timer to max ack delay: {}", FormatDuration(maxAckDelay));
    }
    ackAlarm = rcvTime + maxAckDelay;
  }
  if (hasNewMissingPackets()) {
    logger.Debugf("\tQueuing ACK because there's a new missing packet to report.");
    ackQueued = true;
  }
  if (ackQueued) ackAlarm = monotime{};
}

wire::AckFrame* receivedPacketTracker::GetAckFrame(bool onlyIfQueued, monotime now) {
  if (!hasNewAck) return nullptr;
  if (onlyIfQueued && !ackQueued) {
    if (IsZero(ackAlarm) || ackAlarm > now) return nullptr;
    logger.Debugf("Sending ACK because the ACK timer expired.");
  }
  // IgnoreBelow may have removed every number since the packet arrived (a peer can acknowledge
  // an ACK of ours in a packet numbered below what that ACK covered). A frame without ranges
  // cannot be sent: there is nothing to acknowledge, and the last frame stays the record of
  // what was acknowledged.
  if (packetHistory.Empty()) {
    clearAckState();
    return nullptr;
  }

  if (!haveLastAck) {
    // Once per space: the storage then holds every later frame's ranges.
    lastAck.AckRanges.reserve(protocol::MaxNumAckRanges);
    haveLastAck = true;
  }
  lastAck.Reset();
  auto delay = now - largestObservedReceivedTime;
  lastAck.DelayTime = delay > std::chrono::nanoseconds(0) ? delay : std::chrono::nanoseconds(0);
  lastAck.ECT0 = ect0;
  lastAck.ECT1 = ect1;
  lastAck.ECNCE = ecnce;
  packetHistory.AppendAckRanges(lastAck.AckRanges);
  clearAckState();
  return &lastAck;
}

void receivedPacketTracker::clearAckState() {
  ackAlarm = monotime{};
  ackQueued = false;
  hasNewAck = false;
  ackElicitingPacketsReceivedSinceLastAck = 0;
}

}  // namespace quic::ackhandler
