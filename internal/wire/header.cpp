/*
 * Reads the parts of a QUIC packet that are visible before header protection is removed.
 * ParsePacket resets the caller's header, parses the long header field by field through one
 * Reader, then uses the Length field to cut the datagram into its first packet and a remainder
 * that the caller can pass in again. The version is read before the type bits are interpreted,
 * because it decides what they mean and whether parsing goes on. The other public parsers look at
 * fixed byte offsets without building a Header, so a datagram can be classified or routed first.
 */
#include "internal/wire/header.h"

#include "internal/wire/header_fields.h"
#include "platform/base/bigendian.h"
#include "quicvarint/varint.h"

namespace quic::wire {

using platform::base::LoadBE32;
using platform::base::Reader;
using protocol::ByteCount;
using protocol::VersionNumber;

const Error ErrUnsupportedVersion = NewError("unsupported version");
const Error ErrInvalidReservedBits = NewError("invalid reserved bits");
const Error errNotQUIC = NewError("not a QUIC packet");

namespace {

// Fixed texts are made once: a peer sending garbage must not cost an allocation per datagram.
const Error errNotLongHeader = NewError("not a long header packet");

constexpr size_t kRetryIntegrityTagLen = 16;

// Type bits of the first byte, by version. RFC 9369 rotates them for version 2.
protocol::PacketType packetTypeFromBits(uint8_t bits, VersionNumber v) {
  // The same bits name different types: a first byte of 0xe0 carries bits 2, which is Handshake in
  // version 1 but 0-RTT in version 2. The caller masks to two bits, so default stands for 3.
  if (v == protocol::Version2) {
    switch (bits) {
      case 0:
        return protocol::PacketTypeRetry;
      case 1:
        return protocol::PacketTypeInitial;
      case 2:
        return protocol::PacketType0RTT;
      default:
        return protocol::PacketTypeHandshake;
    }
  }
  switch (bits) {
    case 0:
      return protocol::PacketTypeInitial;
    case 1:
      return protocol::PacketType0RTT;
    case 2:
      return protocol::PacketTypeHandshake;
    default:
      return protocol::PacketTypeRetry;
  }
}

// A one-byte length, then a connection ID of at most 20 bytes.
Error readLengthPrefixedConnectionID(Reader& r, protocol::ConnectionID& out) {
  auto l = r.ReadByte();
  if (!l.ok()) return l.error();
  auto id = protocol::ReadConnectionID(r, *l);
  if (!id.ok()) return id.error();
  out = *id;
  return nullptr;
}

Error parseLongHeaderFields(Reader& r, Header& h) {
  auto first = r.ReadByte();
  if (!first.ok()) return first.error();
  h.typeByte = *first;
  if (r.Len() < 4) return ErrEOF;
  h.Version = LoadBE32(r.Next(4).data());
  // Version Negotiation packets need not set the fixed bit.
  if (h.Version != 0 && !IsPotentialQUICPacket(h.typeByte)) return errNotQUIC;
  if (Error err = readLengthPrefixedConnectionID(r, h.DestConnectionID)) return err;
  if (Error err = readLengthPrefixedConnectionID(r, h.SrcConnectionID)) return err;
  // Version 0 ends after the connection IDs. Length stays 0, so ParsePacket leaves the list of
  // versions in rest.
  if (h.Version == 0) return nullptr;
  // This test stays below the ID reads so that both IDs are filled when it fails, and above the
  // type bits, whose meaning depends on the version.
  if (!protocol::IsSupportedVersion(protocol::SupportedVersions, h.Version)) {
    return ErrUnsupportedVersion;
  }
  h.Type = packetTypeFromBits((h.typeByte >> 4) & 0x3, h.Version);
  if (h.Type == protocol::PacketTypeRetry) {
    // The token is everything up to the integrity tag, which the Retry opener checks.
    if (r.Len() <= kRetryIntegrityTagLen) return ErrEOF;
    auto token = r.Next(r.Len() - kRetryIntegrityTagLen);
    h.Token.assign(token.begin(), token.end());
    // Skipping the tag moves the reader to the end, so parsedLen covers the whole datagram and,
    // with Length 0, rest comes out empty.
    r.Skip(kRetryIntegrityTagLen);
    return nullptr;
  }
  if (h.Type == protocol::PacketTypeInitial) {
    auto tokenLen = quicvarint::Read(r);
    if (!tokenLen.ok()) return tokenLen.error();
    // Compared before the cast, so a huge length is rejected at full width rather than cut to
    // size_t. A length of 5 with 2 bytes left gives ErrEOF.
    if (*tokenLen > r.Len()) return ErrEOF;
    auto token = r.Next(size_t(*tokenLen));
    h.Token.assign(token.begin(), token.end());
  }
  auto length = quicvarint::Read(r);
  if (!length.ok()) return length.error();
  h.Length = ByteCount(*length);  // at most 2^62 - 1
  return nullptr;
}

// Resets h (keeping the token's buffer) and parses the long header at the start of data.
Error parseLongHeader(std::span<const uint8_t> data, Header& h) {
  h.typeByte = 0;
  h.Type = {};
  h.Version = 0;
  h.SrcConnectionID = {};
  h.DestConnectionID = {};
  // Retry and version 0 return without writing Length; without this reset the previous packet's
  // value would be used to split the datagram.
  h.Length = 0;
  h.Token.clear();
  Reader r(data);
  Error err = parseLongHeaderFields(r, h);
  // Set on failure too, where it tells how far the reader got.
  h.parsedLen = ByteCount(r.Pos());
  return err;
}

}  // namespace

Error errInvalidPacketNumberLen(protocol::PacketNumberLen l) {
  return Errorf("invalid packet number length: {}", unsigned(l));
}

bool IsVersionNegotiationPacket(std::span<const uint8_t> data) {
  return data.size() >= 5 && IsLongHeaderPacket(data[0]) && LoadBE32(&data[1]) == 0;
}

bool Is0RTTPacket(std::span<const uint8_t> data) {
  if (data.size() < 5 || !IsLongHeaderPacket(data[0])) return false;
  VersionNumber v = LoadBE32(&data[1]);
  // Header protection masks the low four bits of a long header's first byte, so the type bits can
  // be read here. The values below must agree with packetTypeFromBits.
  uint8_t bits = (data[0] >> 4) & 0x3;
  return (v == protocol::Version1 && bits == 1) || (v == protocol::Version2 && bits == 2);
}

Result<VersionNumber> ParseVersion(std::span<const uint8_t> data) {
  if (data.size() < 5) return ErrEOF;
  // The form bit is not tested: for a short header these four bytes are not a version.
  return VersionNumber(LoadBE32(&data[1]));
}

Result<protocol::ConnectionID> ParseConnectionID(std::span<const uint8_t> data,
                                                 int shortHeaderConnIDLen) {
  if (data.empty()) return ErrEOF;
  if (IsLongHeaderPacket(data[0])) {
    // Byte 5 holds the ID length, so six bytes are needed to read it; an 8-byte ID then needs 6 +
    // 8 = 14.
    if (data.size() <= 5) return ErrEOF;
    size_t l = data[5];
    if (l > protocol::MaxConnIDLen) return protocol::ErrInvalidConnectionIDLen;
    if (data.size() < 6 + l) return ErrEOF;
    return protocol::ParseConnectionID(data.subspan(6, l));
  }
  if (shortHeaderConnIDLen < 0 || shortHeaderConnIDLen > protocol::MaxConnIDLen) {
    // This length comes from the caller, not from the peer, so a bad one is not reported as a
    // parse error.
    fatal("invalid short header connection ID length: {}", shortHeaderConnIDLen);
  }
  size_t l = size_t(shortHeaderConnIDLen);
  if (data.size() < 1 + l) return ErrEOF;
  return protocol::ParseConnectionID(data.subspan(1, l));
}

Error ParsePacket(std::span<const uint8_t> data, Header& hdr, std::span<const uint8_t>& packet,
                  std::span<const uint8_t>& rest) {
  packet = {};
  rest = {};
  if (data.empty() || !IsLongHeaderPacket(data[0])) return errNotLongHeader;
  if (Error err = parseLongHeader(data, hdr)) return err;
  // parsedLen never exceeds the datagram, and Length is below 2^62: no overflow.
  ByteCount avail = ByteCount(data.size()) - hdr.parsedLen;
  if (avail < hdr.Length) {
    return Errorf("packet length ({} bytes) is smaller than the expected length ({} bytes)", avail,
                  hdr.Length);
  }
  size_t packetLen = size_t(hdr.parsedLen + hdr.Length);
  packet = data.first(packetLen);
  rest = data.subspan(packetLen);
  return nullptr;
}

}  // namespace quic::wire
