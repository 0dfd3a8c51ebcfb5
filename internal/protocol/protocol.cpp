/*
 * Gives the protocol enumerations their texts. The switches have no default, so a value outside
 * the enumeration, which a cast can produce, reaches the return after the switch.
 */
#include "internal/protocol/protocol.h"

namespace quic::protocol {

std::string String(EncryptionLevel l) {
  switch (l) {
    case EncryptionInitial:
      return "Initial";
    case EncryptionHandshake:
      return "Handshake";
    case Encryption0RTT:
      return "0-RTT";
    case Encryption1RTT:
      return "1-RTT";
  }
  // Zero, meaning a level that was not set, ends here.
  return "unknown";
}

std::string String(Perspective p) {
  switch (p) {
    case PerspectiveServer:
      return "Server";
    case PerspectiveClient:
      return "Client";
  }
  return "invalid perspective";
}

std::string String(PacketType t) {
  switch (t) {
    case PacketTypeInitial:
      return "Initial";
    case PacketTypeRetry:
      return "Retry";
    case PacketTypeHandshake:
      return "Handshake";
    case PacketType0RTT:
      return "0-RTT Protected";
  }
  // The cast prints the number itself, so 9 gives "unknown packet type: 9".
  return fmt::format("unknown packet type: {}", int(t));
}

std::string String(ECN e) {
  switch (e) {
    case ECNNon:
      return "Not-ECT";
    case ECT1:
      return "ECT(1)";
    case ECT0:
      return "ECT(0)";
    case ECNCE:
      return "CE";
  }
  return fmt::format("invalid ECN value: {}", int(e));
}

std::string String(KeyPhaseBit k) {
  switch (k) {
    case KeyPhaseZero:
      return "0";
    case KeyPhaseOne:
      return "1";
    // Leaves the switch so that the undefined phase shares its text with out-of-range values.
    case KeyPhaseUndefined:
      break;
  }
  return "undefined";
}

}  // namespace quic::protocol
