#pragma once
// packetNumberSpace: the sender's state of one packet-number space.
//
// Threads: owned by the sent-packet handler, used by the connection's event loop only.

#include <memory>

#include "internal/ackhandler/packet_number_generator.h"
#include "internal/ackhandler/sent_packet_history.h"
#include "internal/protocol/protocol.h"
#include "platform/base/time.h"

namespace quic::ackhandler {

struct packetNumberSpace {
  sentPacketHistory history;
  std::unique_ptr<packetNumberGenerator> pns;
  // When the earliest not-yet-lost packet below largestAcked counts as lost by the time
  // threshold; zero = none.
  monotime lossTime;
  // Send time of the last ack-eliciting packet, the base of the probe time-out; zero = none.
  monotime lastAckElicitingPacketTime;
  PacketNumber largestAcked = protocol::InvalidPacketNumber;
  PacketNumber largestSent = protocol::InvalidPacketNumber;
};

// An empty space whose numbers start at initialPN, skipping numbers at random if skipPNs.
packetNumberSpace newPacketNumberSpace(PacketNumber initialPN, bool skipPNs);

}  // namespace quic::ackhandler
