#pragma once
// Packet-number encoding lengths and the decoding of truncated packet numbers.

#include "internal/protocol/protocol.h"

namespace quic::protocol {

// The full packet number closest to largest + 1 whose low 8 * length bits are truncated
// (RFC 9000 appendix A.3); on a tie the later candidate wins. Results stay inside the
// packet-number space: a candidate one window up is taken only while it stays below
// 2^62 - window, and InvalidPacketNumber is returned when even the nearest candidate is 2^62 or
// above (possible only once largest is 2^62 - 1): such a packet cannot be decoded and is dropped.
// A peer chooses its packet numbers, so nothing it sends may yield a number that a varint cannot
// carry (our ACK frames write them). length is 1 to 4 (else fatal); largest lies in the space.
PacketNumber DecodePacketNumber(PacketNumberLen length, PacketNumber largest,
                                PacketNumber truncated);

// The length to encode pn with, given the largest acknowledged packet: 2, 3 or 4 bytes (never 1).
PacketNumberLen GetPacketNumberLengthForHeader(PacketNumber pn, PacketNumber largestAcked);

}  // namespace quic::protocol
