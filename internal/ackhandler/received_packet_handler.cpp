/*
 * Routes each received packet by encryption level to the tracker of its packet-number space, and
 * combines the trackers' answers about alarms, duplicates and ACK frames. The Initial and
 * Handshake trackers can be dropped, so they are tested before use, while the application-data
 * tracker lives as long as the handler. Recording a 1-RTT packet also trims that tracker, using
 * the limit the sent-packet tracker reports.
 */
#include "internal/ackhandler/received_packet_handler.h"

#include <utility>

#include "internal/utils/minmax.h"

namespace quic::ackhandler {

receivedPacketHandler::receivedPacketHandler(sentPacketTracker& sentPackets, utils::Logger logger)
    : sentPackets(sentPackets), appDataPackets(logger) {
  // Both spaces exist from the start and nothing fills them again after DropPackets, so an empty
  // optional means the space was dropped.
  initialPackets.emplace(logger);
  handshakePackets.emplace(logger);
}

std::unique_ptr<ReceivedPacketHandler> newReceivedPacketHandler(sentPacketTracker& sentPackets,
                                                                const utils::RTTStats&,
                                                                utils::Logger logger) {
  return std::make_unique<receivedPacketHandler>(sentPackets, std::move(logger));
}

Error receivedPacketHandler::ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn,
                                            protocol::EncryptionLevel level, monotime rcvTime,
                                            bool ackEliciting) {
  // Runs before the level is examined, so the sent-packet side also hears of packets that are then
  // ignored or refused.
  sentPackets.ReceivedPacket(level);
  switch (level) {
    case protocol::EncryptionInitial:
      // The space may be gone already: processing this very packet can drop it.
      if (initialPackets) return initialPackets->ReceivedPacket(pn, ecn, rcvTime, ackEliciting);
      return nullptr;
    case protocol::EncryptionHandshake:
      if (handshakePackets) {
        return handshakePackets->ReceivedPacket(pn, ecn, rcvTime, ackEliciting);
      }
      return nullptr;
    case protocol::Encryption0RTT:
      // 0-RTT packets are sent before any 1-RTT packet, so they carry lower numbers.
      if (lowest1RTTPacket != protocol::InvalidPacketNumber && pn > lowest1RTTPacket) {
        // Returning before the tracker is called leaves the refused number unrecorded. With a
        // lowest 1-RTT number of 5, a 0-RTT packet 7 fails here and 4 goes through.
        return Errorf(
            "received packet number {} on a 0-RTT packet after receiving {} on a 1-RTT "
            "packet",
            pn, lowest1RTTPacket);
      }
      return appDataPackets.ReceivedPacket(pn, ecn, rcvTime, ackEliciting);
    case protocol::Encryption1RTT: {
      // Reordering can bring a lower number later, so the minimum is kept, not the first number
      // seen: after 9 and then 6 the bound is 6.
      if (lowest1RTTPacket == protocol::InvalidPacketNumber || pn < lowest1RTTPacket) {
        lowest1RTTPacket = pn;
      }
      // The packet is recorded before the trim, so a limit above pn removes pn as well. An error
      // skips the trim.
      if (Error err = appDataPackets.ReceivedPacket(pn, ecn, rcvTime, ackEliciting)) return err;
      // Once the peer acknowledged a packet of ours whose ACK covered packets up to n, they
      // need not be acknowledged again.
      appDataPackets.IgnoreBelow(sentPackets.GetLowestPacketNotConfirmedAcked());
      return nullptr;
    }
  }
  fatal("received packet with unknown encryption level: {}", level);
}

void receivedPacketHandler::DropPackets(protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
      initialPackets.reset();
      return;
    case protocol::EncryptionHandshake:
      handshakePackets.reset();
      return;
    case protocol::Encryption0RTT:
      // The application-data space lives on for 1-RTT.
      return;
    // Joins unknown levels at the fatal call, because the application-data space cannot be
    // dropped.
    case protocol::Encryption1RTT:
      break;
  }
  fatal("Cannot drop keys for encryption level {}", level);
}

monotime receivedPacketHandler::GetAlarmTimeout() const {
  // Zero stands for no alarm, so a plain minimum would hide a pending alarm whenever another space
  // has none. With none for Initial, 28 ms for Handshake and 26 ms for application data, the
  // result is 26 ms.
  monotime t{};
  if (initialPackets) t = initialPackets->GetAlarmTimeout();
  if (handshakePackets) t = utils::MinNonZeroTime(t, handshakePackets->GetAlarmTimeout());
  return utils::MinNonZeroTime(t, appDataPackets.GetAlarmTimeout());
}

wire::AckFrame* receivedPacketHandler::GetAckFrame(protocol::EncryptionLevel level,
                                                   bool onlyIfQueued, monotime now) {
  // Pointing at the optional lets both handshake levels share the dropped check and the delay
  // reset below. The 1-RTT case returns early and keeps its measured delay; an unknown level
  // leaves the pointer null and yields no frame.
  std::optional<receivedPacketTracker>* handshakeSpace = nullptr;
  switch (level) {
    case protocol::EncryptionInitial:
      handshakeSpace = &initialPackets;
      break;
    case protocol::EncryptionHandshake:
      handshakeSpace = &handshakePackets;
      break;
    case protocol::Encryption1RTT:
      return appDataPackets.GetAckFrame(onlyIfQueued, now);
    case protocol::Encryption0RTT:
      return nullptr;
  }
  if (handshakeSpace == nullptr || !*handshakeSpace) return nullptr;
  wire::AckFrame* ack = (*handshakeSpace)->GetAckFrame(onlyIfQueued, now);
  // The peer ignores the ACK delay of Initial and Handshake ACKs in its RTT estimate (RFC 9002
  // section 5.3).
  if (ack != nullptr) ack->DelayTime = std::chrono::nanoseconds(0);
  return ack;
}

bool receivedPacketHandler::IsPotentiallyDuplicate(protocol::PacketNumber pn,
                                                   protocol::EncryptionLevel level) const {
  switch (level) {
    case protocol::EncryptionInitial:
      return !initialPackets || initialPackets->IsPotentiallyDuplicate(pn);
    case protocol::EncryptionHandshake:
      return !handshakePackets || handshakePackets->IsPotentiallyDuplicate(pn);
    case protocol::Encryption0RTT:
    case protocol::Encryption1RTT:
      return appDataPackets.IsPotentiallyDuplicate(pn);
  }
  fatal("received packet with unknown encryption level: {}", level);
}

}  // namespace quic::ackhandler
