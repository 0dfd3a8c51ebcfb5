/*
 * Completes a long header with its packet number when receiving, and writes whole long headers
 * when sending. Parsing builds on a Header read earlier: its parsedLen tells how far to jump from
 * the packet's first byte, which must already be unprotected. Writing checks its input before the
 * first byte is appended, and then emits the same fields that GetLength adds up.
 */
#include "internal/wire/extended_header.h"

#include "internal/wire/header_fields.h"
#include "platform/base/bigendian.h"
#include "quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::PacketType;

namespace {

// The inverse of the parser's mapping; RFC 9369 rotates the bits for version 2.
uint8_t packetTypeBits(PacketType t, protocol::VersionNumber v) {
  // A Handshake packet gets 2 in version 1 and 3 in version 2, so its first byte starts from 0xe0
  // or 0xf0.
  bool v2 = v == protocol::Version2;
  switch (t) {
    case protocol::PacketTypeInitial:
      return v2 ? 1 : 0;
    case protocol::PacketType0RTT:
      return v2 ? 2 : 1;
    case protocol::PacketTypeHandshake:
      return v2 ? 3 : 2;
    case protocol::PacketTypeRetry:
      return v2 ? 0 : 3;
  }
  return 0;
}

bool validPacketType(PacketType t) {
  // A type declared outside this range would be refused by Append.
  return t >= protocol::PacketTypeInitial && t <= protocol::PacketType0RTT;
}

void appendConnectionIDWithLen(std::vector<uint8_t>& b, const protocol::ConnectionID& c) {
  b.push_back(uint8_t(c.Len()));
  b.insert(b.end(), c.Bytes().begin(), c.Bytes().end());
}

}  // namespace

Error Header::ParseExtended(platform::base::Reader& r, protocol::VersionNumber /*v*/,
                            ExtendedHeader& out) const {
  out.Header = *this;
  size_t start = r.Pos();
  auto first = r.ReadByte();
  if (!first.ok()) return first.error();
  out.typeByte = *first;
  out.KeyPhase = protocol::KeyPhaseUndefined;
  // The rest of the long header was read before; skip it to reach the packet number.
  size_t skip = parsedLen > 0 ? size_t(parsedLen - 1) : 0;
  // The first byte is already consumed, so a header of 11 parsed bytes skips 10 more.
  if (r.Len() < skip) return ErrEOF;
  r.Skip(skip);
  out.PacketNumberLen = protocol::PacketNumberLen((out.typeByte & 0x3) + 1);
  auto pn = readPacketNumberField(r, out.PacketNumberLen);
  if (!pn.ok()) return pn.error();
  out.PacketNumber = *pn;
  out.parsedLen = ByteCount(r.Pos() - start);
  // Checked last, so that a caller receiving this error still has a complete header and a reader
  // standing behind the packet number.
  if ((out.typeByte & 0x0c) != 0) return ErrInvalidReservedBits;
  return nullptr;
}

Error ExtendedHeader::Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const {
  const wire::Header& h = Header;
  if (!validPacketType(h.Type)) return Errorf("invalid packet type: {}", unsigned(h.Type));
  bool retry = h.Type == protocol::PacketTypeRetry;
  if (!retry && !validPacketNumberLen(PacketNumberLen)) {
    return errInvalidPacketNumberLen(PacketNumberLen);
  }
  // Reserved bits are written as zero.
  uint8_t first = uint8_t(0xc0 | packetTypeBits(h.Type, v) << 4);
  if (!retry) first |= uint8_t(PacketNumberLen - 1);
  b.push_back(first);
  platform::base::AppendBE32(b, h.Version);
  appendConnectionIDWithLen(b, h.DestConnectionID);
  appendConnectionIDWithLen(b, h.SrcConnectionID);
  if (h.Type == protocol::PacketTypeInitial) {
    quicvarint::Append(b, h.Token.size());
    b.insert(b.end(), h.Token.begin(), h.Token.end());
  } else if (retry) {
    b.insert(b.end(), h.Token.begin(), h.Token.end());
    // A Retry has neither a Length field nor a packet number.
    return nullptr;
  }
  // Two bytes, so that the packer can patch the length once the payload is known.
  quicvarint::AppendWithLen(b, uint64_t(h.Length), 2);
  appendPacketNumberField(b, PacketNumber, PacketNumberLen);
  return nullptr;
}

ByteCount ExtendedHeader::GetLength(protocol::VersionNumber /*v*/) const {
  const wire::Header& h = Header;
  // The 2 is the fixed-width Length field, so the result does not depend on the value of
  // Header.Length.
  ByteCount l =
      1 + 4 + 1 + h.DestConnectionID.Len() + 1 + h.SrcConnectionID.Len() + 2 + PacketNumberLen;
  if (h.Type == protocol::PacketTypeInitial) {
    l += quicvarint::Len(h.Token.size()) + ByteCount(h.Token.size());
  }
  return l;
}

}  // namespace quic::wire
