/*
 * Sets only the generator of a new space; the other fields keep their defaults, such as
 * InvalidPacketNumber.
 */
#include "internal/ackhandler/packet_number_space.h"

namespace quic::ackhandler {

packetNumberSpace newPacketNumberSpace(PacketNumber initialPN, bool skipPNs) {
  packetNumberSpace s;
  s.pns = skipPNs ? newSkippingPacketNumberGenerator(initialPN)
                  : newSequentialPacketNumberGenerator(initialPN);
  return s;
}

}  // namespace quic::ackhandler
