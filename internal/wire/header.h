#pragma once
// QUIC packet headers of versions 1 and 2 (RFC 9000 section 17, RFC 9369 section 3.2) as they
// arrive: first-byte tests, the destination connection ID for routing, and the long header
// before header protection is removed, including the splitting of a datagram of coalesced
// long-header packets.
//
// The long header after header protection (with its packet number) and the header writer are
// in extended_header.h, the short header in short_header.h, Version Negotiation packets in
// version_negotiation.h.
//
// Lifetimes: a `Header` owns everything it holds (connection IDs are values, the token is a
// copy), so it may outlive the datagram. The packet and rest views that `ParsePacket` returns
// point into the datagram and live as long as its buffer.
//
// Errors: peer input never stops the process; every parser returns an error value. Running out
// of input is reported as `ErrEOF`. All functions are stateless and may run on any thread; a
// `Header` belongs to the thread that parsed or built it.

#include <cstdint>
#include <span>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

// "unsupported version": a long header of a version not in protocol::SupportedVersions.
extern const Error ErrUnsupportedVersion;
// "invalid reserved bits": the unprotected first byte has reserved bits set. The header is
// returned with this error so that the caller can still decrypt the packet and then close the
// connection with PROTOCOL_VIOLATION.
extern const Error ErrInvalidReservedBits;

// The long-form bit 0x80 is set.
constexpr bool IsLongHeaderPacket(uint8_t firstByte) { return (firstByte & 0x80) != 0; }
// The fixed bit 0x40 is set.
constexpr bool IsPotentialQUICPacket(uint8_t firstByte) { return (firstByte & 0x40) != 0; }
// At least 5 bytes, long form, version 0.
bool IsVersionNegotiationPacket(std::span<const uint8_t> data);
// At least 5 bytes, long form, and the 0-RTT type bits of version 1 or version 2.
bool Is0RTTPacket(std::span<const uint8_t> data);
// The version field (bytes 1 to 4) of a long header; ErrEOF below 5 bytes.
Result<protocol::VersionNumber> ParseVersion(std::span<const uint8_t> data);

// The destination connection ID of any datagram, for routing. Long headers carry its length
// (ErrInvalidConnectionIDLen above 20); short headers use shortHeaderConnIDLen, the length this
// endpoint chose (0 to 20). ErrEOF when the datagram is too short (also when empty).
Result<protocol::ConnectionID> ParseConnectionID(std::span<const uint8_t> data,
                                                 int shortHeaderConnIDLen);

struct ExtendedHeader;

// A long header as parsed before header protection is removed.
struct Header {
  uint8_t typeByte = 0;  // the first byte as received; its low bits are still protected
  protocol::PacketType Type{};
  protocol::VersionNumber Version;
  protocol::ConnectionID SrcConnectionID;
  protocol::ConnectionID DestConnectionID;
  // The Length field: bytes of packet number and payload (AEAD tag included); 0 for Retry.
  protocol::ByteCount Length = 0;
  // The token of an Initial or Retry packet (owned copy); empty for other types.
  std::vector<uint8_t> Token;
  protocol::ByteCount parsedLen = 0;  // set by the parser

  // Bytes of the datagram consumed by the header (up to and including the Length field).
  protocol::ByteCount ParsedLen() const { return parsedLen; }

  // Extends this header once header protection has been removed in place. r is positioned at
  // the packet's first byte (and should cover only this packet); it is left after the packet
  // number. out receives a copy of this header, the unprotected first byte, the packet number
  // and its length. Errors: ErrEOF when the packet number is cut off; ErrInvalidReservedBits
  // with out fully filled when reserved bits are set.
  [[nodiscard]] Error ParseExtended(platform::base::Reader& r, protocol::VersionNumber v,
                                    ExtendedHeader& out) const;
};

// Parses the long header at the start of data and splits off the packet it heads; the rest of
// the datagram may hold further coalesced packets (parse it again). hdr is overwritten (its
// token buffer is reused). On success packet is the first ParsedLen() + Length bytes of data
// and rest what follows; a Retry packet is always the whole datagram.
// Errors: "not a long header packet"; ErrUnsupportedVersion with hdr's version and connection
// IDs filled (the caller may answer with Version Negotiation); "packet length (%d bytes) is
// smaller than the expected length (%d bytes)" when data ends early; the header errors
// ("not a QUIC packet", ErrInvalidConnectionIDLen, ErrEOF). On every error other than
// ErrUnsupportedVersion hdr is unspecified, and packet and rest are empty on every error.
[[nodiscard]] Error ParsePacket(std::span<const uint8_t> data, Header& hdr,
                                std::span<const uint8_t>& packet, std::span<const uint8_t>& rest);

}  // namespace quic::wire
