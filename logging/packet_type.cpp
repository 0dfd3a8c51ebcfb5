/*
 * Translates a parsed long header's wire type into the tracer's own PacketType.
 */
#include "internal/wire/header.h"
#include "logging/types.h"

namespace quic::logging {

PacketType PacketTypeFromHeader(const wire::Header& hdr) {
  // Must precede the switch, where the type could otherwise match a case.
  if (hdr.Version == 0) return PacketTypeVersionNegotiation;
  switch (hdr.Type) {
    case protocol::PacketTypeInitial:
      return PacketTypeInitial;
    case protocol::PacketTypeHandshake:
      return PacketTypeHandshake;
    case protocol::PacketTypeRetry:
      return PacketTypeRetry;
    case protocol::PacketType0RTT:
      return PacketType0RTT;
  }
  return PacketTypeNotDetermined;
}

}  // namespace quic::logging
