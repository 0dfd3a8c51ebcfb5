#pragma once
// The received-packet handler's view of the sent-packet handler.

#include "internal/protocol/protocol.h"

namespace quic::ackhandler {

class sentPacketTracker {
 public:
  virtual ~sentPacketTracker() = default;
  // One above the largest packet number that an acknowledged 1-RTT packet of ours
  // acknowledged: the peer need not see anything below it acknowledged again.
  virtual protocol::PacketNumber GetLowestPacketNotConfirmedAcked() const = 0;
  // A packet was received at level (a server's first Handshake packet validates the client's
  // address).
  virtual void ReceivedPacket(protocol::EncryptionLevel level) = 0;
};

}  // namespace quic::ackhandler
