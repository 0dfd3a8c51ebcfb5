#pragma once
// The Retry Integrity Tag (RFC 9001 section 5.8; RFC 9369 section 3.3.3 for QUIC version 2).

#include <array>
#include <cstdint>
#include <span>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/version.h"

namespace quic::handshake {

// The 16-byte tag of a Retry packet: retry is the packet without its tag, origDestConnID the
// destination connection ID of the client's first Initial. The server appends the tag; the
// client compares it with the last 16 bytes of a received Retry. Safe to call from any thread
// (calls are serialised on one shared buffer and the two Retry AEADs).
std::array<uint8_t, 16> GetRetryIntegrityTag(std::span<const uint8_t> retry,
                                             const protocol::ConnectionID& origDestConnID,
                                             protocol::VersionNumber v);

}  // namespace quic::handshake
