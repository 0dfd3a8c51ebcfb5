#pragma once
// The receiver's side of loss recovery for one connection: per packet-number space, which
// packets arrived, duplicate detection, ECN counts, when an ACK is due and the ACK frames.
//
// Initial and Handshake have a space each until their level is dropped; 0-RTT and 1-RTT packets
// share the application-data space for the whole connection. ACK frames are only sent at the
// Initial, Handshake and 1-RTT levels (a 0-RTT packet never carries one).
//
// Thread safety: called by the connection's event-loop task only.

#include <memory>
#include <optional>

#include "internal/ackhandler/received_packet_tracker.h"
#include "internal/ackhandler/sent_packet_tracker.h"
#include "internal/protocol/protocol.h"
#include "internal/utils/log.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/ack_frame.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quic::ackhandler {

class ReceivedPacketHandler {
 public:
  virtual ~ReceivedPacketHandler() = default;

  // Forgets the Initial or Handshake space; 0-RTT does nothing (its space is the 1-RTT one).
  // Any other level is a fatal internal error.
  virtual void DropPackets(protocol::EncryptionLevel level) = 0;

  // The ACK frame to send in the next packet of level, or null (see
  // receivedPacketTracker::GetAckFrame for onlyIfQueued and now). Initial and Handshake frames
  // carry ACK delay 0; null for a dropped space and for 0-RTT.
  //
  // The frame is borrowed from the level's space: it stays valid until the next GetAckFrame
  // call for the same space, or until the space is dropped (or this handler destroyed).
  virtual wire::AckFrame* GetAckFrame(protocol::EncryptionLevel level, bool onlyIfQueued,
                                      monotime now) = 0;

  // The earliest pending ACK alarm of the spaces; zero when none.
  virtual monotime GetAlarmTimeout() const = 0;

  // Whether a packet of level numbered pn may have been received before; the connection drops
  // such packets without processing them. For a space that was already dropped it is true
  // (its packets are not processed any more).
  virtual bool IsPotentiallyDuplicate(protocol::PacketNumber pn,
                                      protocol::EncryptionLevel level) const = 0;

  // Records a packet after its frames were processed. Errors: a 0-RTT packet numbered above the
  // lowest 1-RTT packet received ("received packet number <pn> on a 0-RTT packet after receiving
  // <lowest> on a 1-RTT packet"; the connection closes), and the tracker's error for a packet
  // received before. Initial and Handshake packets after their space was dropped are ignored.
  // A level other than the four QUIC levels is a fatal internal error.
  [[nodiscard]] virtual Error ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn,
                                             protocol::EncryptionLevel level, monotime rcvTime,
                                             bool ackEliciting) = 0;
};

class receivedPacketHandler final : public ReceivedPacketHandler {
 public:
  // sentPackets must outlive this handler.
  receivedPacketHandler(sentPacketTracker& sentPackets, utils::Logger logger);

  void DropPackets(protocol::EncryptionLevel level) override;
  wire::AckFrame* GetAckFrame(protocol::EncryptionLevel level, bool onlyIfQueued,
                              monotime now) override;
  monotime GetAlarmTimeout() const override;
  bool IsPotentiallyDuplicate(protocol::PacketNumber pn,
                              protocol::EncryptionLevel level) const override;
  [[nodiscard]] Error ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn,
                                     protocol::EncryptionLevel level, monotime rcvTime,
                                     bool ackEliciting) override;

 private:
  sentPacketTracker& sentPackets;
  std::optional<receivedPacketTracker> initialPackets;
  std::optional<receivedPacketTracker> handshakePackets;
  receivedPacketTracker appDataPackets;
  protocol::PacketNumber lowest1RTTPacket = protocol::InvalidPacketNumber;
};

// The received-packet handler of a connection. sentPackets (the connection's sent-packet
// handler) must outlive it. The RTT statistics are accepted for the constructor's shape shared
// with the sent-packet handler; nothing here depends on them.
std::unique_ptr<ReceivedPacketHandler> newReceivedPacketHandler(sentPacketTracker& sentPackets,
                                                                const utils::RTTStats& rttStats,
                                                                utils::Logger logger);

}  // namespace quic::ackhandler
