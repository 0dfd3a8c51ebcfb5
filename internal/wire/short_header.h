#pragma once
// The short (1-RTT) header: first byte 0x40 | key phase 0x04 | packet-number length - 1, the
// destination connection ID (its length is known only from this endpoint's configuration), and
// the truncated packet number. Reserved bits 0x18 are written as zero.
//
// Stateless; any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "platform/base/error.h"

namespace quic::wire {

// What ParseShortHeader reads.
struct ShortHeader {
  protocol::ByteCount Len = 0;  // 1 + connection-ID length + packet-number length
  protocol::PacketNumber PacketNumber = 0;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseUndefined;
};

// Parses a short header after header protection has been removed. connIDLen is this endpoint's
// connection-ID length (0 to 20; anything else is a programming error).
// Errors: ErrEOF (empty, or shorter than the header); "not a short header packet" (long form
// bit set); "not a QUIC packet" (fixed bit clear); ErrInvalidReservedBits with out fully
// filled when the reserved bits are set. out is unspecified after the other errors.
[[nodiscard]] Error ParseShortHeader(std::span<const uint8_t> data, int connIDLen,
                                     ShortHeader& out);

// Appends a short header. Error, with b unchanged: "invalid packet number length: %d" (outside
// 1 to 4).
[[nodiscard]] Error AppendShortHeader(std::vector<uint8_t>& b, const protocol::ConnectionID& dest,
                                      protocol::PacketNumber pn, protocol::PacketNumberLen pnLen,
                                      protocol::KeyPhaseBit kp);

// 1 + dest's length + pnLen.
inline protocol::ByteCount ShortHeaderLen(const protocol::ConnectionID& dest,
                                          protocol::PacketNumberLen pnLen) {
  return 1 + protocol::ByteCount(dest.Len()) + pnLen;
}

}  // namespace quic::wire
