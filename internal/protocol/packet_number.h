#pragma once
// Packet-number encoding lengths and the decoding of truncated packet numbers.

#include "internal/protocol/protocol.h"

namespace quic::protocol {

// The full packet number closest to largest + 1 whose low 8 * length bits are truncated
// (RFC 9000 appendix A); on a tie the later candidate wins.
PacketNumber DecodePacketNumber(PacketNumberLen length, PacketNumber largest,
                                PacketNumber truncated);

// The length to encode pn with, given the largest acknowledged packet: 2, 3 or 4 bytes (never 1).
PacketNumberLen GetPacketNumberLengthForHeader(PacketNumber pn, PacketNumber largestAcked);

}  // namespace quic::protocol
