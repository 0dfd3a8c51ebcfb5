#pragma once
// Pieces shared by the long- and short-header code (package-internal).

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

constexpr bool validPacketNumberLen(protocol::PacketNumberLen l) { return l >= 1 && l <= 4; }

// "not a QUIC packet": the fixed bit is clear.
extern const Error errNotQUIC;

// "invalid packet number length: %d"
Error errInvalidPacketNumberLen(protocol::PacketNumberLen l);

// Appends the low 8 * len bits of pn, most significant first; len must be valid.
inline void appendPacketNumberField(std::vector<uint8_t>& b, protocol::PacketNumber pn,
                                    protocol::PacketNumberLen len) {
  for (int i = len - 1; i >= 0; i--)
    b.push_back(uint8_t(uint64_t(pn) >> (8 * i)));
}

// Reads a len-byte big-endian packet number; ErrEOF when fewer bytes are left.
inline Result<protocol::PacketNumber> readPacketNumberField(platform::base::Reader& r,
                                                            protocol::PacketNumberLen len) {
  if (r.Len() < len) return ErrEOF;
  uint64_t v = 0;
  for (uint8_t byte : r.Next(len))
    v = v << 8 | byte;
  return protocol::PacketNumber(v);
}

}  // namespace quic::wire
