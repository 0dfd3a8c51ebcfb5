#pragma once
// Version Negotiation packets (RFC 9000 section 17.2.1): first byte with 0x80 set (0xc0 as
// written, the rest random), version 0, destination and source connection IDs of up to 255
// bytes each (a peer's unknown version may use long IDs), then the versions, 4 bytes each.
//
// The results own their bytes; nothing refers into the datagram. Stateless; any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/result.h"

namespace quic::wire {

struct ArbitraryLenConnectionIDs {
  protocol::ByteCount BytesParsed = 0;  // first byte, version and both IDs
  protocol::ArbitraryLenConnectionID DestConnectionID;
  protocol::ArbitraryLenConnectionID SrcConnectionID;
};

// The connection IDs of a long header of any version: skips the first byte and the version,
// then reads two IDs each preceded by a one-byte length. ErrEOF when the datagram runs out.
Result<ArbitraryLenConnectionIDs> ParseArbitraryLenConnectionIDs(std::span<const uint8_t> data);

struct VersionNegotiationPacket {
  protocol::ArbitraryLenConnectionID DestConnectionID;
  protocol::ArbitraryLenConnectionID SrcConnectionID;
  std::vector<protocol::VersionNumber> Versions;  // in the order sent
};

// Parses a Version Negotiation packet (the caller has checked IsVersionNegotiationPacket).
// Errors: ErrEOF while reading the IDs; "Version Negotiation packet has empty version list";
// "Version Negotiation packet has a version list with an invalid length" (not a multiple of 4).
Result<VersionNegotiationPacket> ParseVersionNegotiationPacket(std::span<const uint8_t> data);

// A Version Negotiation packet offering versions plus one reserved version (0x?a?a?a?a) at a
// random position, with a random first byte. The server answers a packet of an unknown version
// with the packet's source ID as dest and its destination ID as src. IDs longer than 255 bytes
// are a programming error (fatal).
std::vector<uint8_t> ComposeVersionNegotiation(const protocol::ArbitraryLenConnectionID& dest,
                                               const protocol::ArbitraryLenConnectionID& src,
                                               std::span<const protocol::VersionNumber> versions);

}  // namespace quic::wire
