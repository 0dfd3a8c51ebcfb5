/*
 * Decodes and encodes the packet header whose connection-ID length is not on the wire, so the
 * parser must be told it. The first byte supplies the form, the key phase and the packet-number
 * length, and that length then fixes where the header ends. Both functions validate before they
 * touch their output.
 */
#include "internal/wire/short_header.h"

#include "internal/wire/header.h"
#include "internal/wire/header_fields.h"

namespace quic::wire {

namespace {
const Error errNotShortHeader = NewError("not a short header packet");
}  // namespace

Error ParseShortHeader(std::span<const uint8_t> data, int connIDLen, ShortHeader& out) {
  if (connIDLen < 0 || connIDLen > protocol::MaxConnIDLen) {
    fatal("invalid short header connection ID length: {}", connIDLen);
  }
  if (data.empty()) return ErrEOF;
  uint8_t first = data[0];
  // Tested before the fixed bit, so a long-form packet with that bit clear is still reported as
  // not short.
  if (IsLongHeaderPacket(first)) return errNotShortHeader;
  if (!IsPotentialQUICPacket(first)) return errNotQUIC;
  // The low two bits hold the length minus one: 0x5f gives 3 + 1 = 4 bytes.
  auto pnLen = protocol::PacketNumberLen((first & 0x3) + 1);
  size_t idEnd = 1 + size_t(connIDLen);
  if (data.size() < idEnd + pnLen) return ErrEOF;
  platform::base::Reader r(data.subspan(idEnd));
  out.PacketNumber = *readPacketNumberField(r, pnLen);  // the length was checked above
  out.PacketNumberLen = pnLen;
  out.KeyPhase = (first & 0x04) != 0 ? protocol::KeyPhaseOne : protocol::KeyPhaseZero;
  out.Len = protocol::ByteCount(idEnd + pnLen);
  // Left until last so that out is already complete when this error is returned.
  if ((first & 0x18) != 0) return ErrInvalidReservedBits;
  return nullptr;
}

Error AppendShortHeader(std::vector<uint8_t>& b, const protocol::ConnectionID& dest,
                        protocol::PacketNumber pn, protocol::PacketNumberLen pnLen,
                        protocol::KeyPhaseBit kp) {
  if (!validPacketNumberLen(pnLen)) return errInvalidPacketNumberLen(pnLen);
  uint8_t first = uint8_t(0x40 | (pnLen - 1));
  if (kp == protocol::KeyPhaseOne) first |= 0x04;
  b.push_back(first);
  b.insert(b.end(), dest.Bytes().begin(), dest.Bytes().end());
  appendPacketNumberField(b, pn, pnLen);
  return nullptr;
}

}  // namespace quic::wire
