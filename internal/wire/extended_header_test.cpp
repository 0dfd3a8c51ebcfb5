/*
 * Checks long headers by writing them with Append and reading them back through ParsePacket and
 * then ParseExtended, and by comparing the output with bytes worked out by hand. The round trips
 * show that both directions agree, while the literal bytes catch a mistake made alike on both
 * sides. The remaining tests cover refused input: bad lengths and types when writing, reserved
 * bits and cut-off packets when reading.
 */
#include "internal/wire/extended_header.h"

#include <gtest/gtest.h>

#include "platform/base/bigendian.h"

#include <string>
#include <vector>

namespace quic::wire {
namespace {

using protocol::ConnectionID;
using protocol::PacketType;
using protocol::VersionNumber;
using Bytes = std::vector<uint8_t>;

ConnectionID cid(const Bytes& b) { return protocol::ParseConnectionID(b); }

// Parses a datagram holding one written packet back to its extended header.
Error parseBack(const Bytes& data, ExtendedHeader& eh) {
  // The plain header has to be parsed first, because ParseExtended copies it and uses its parsed
  // length to find the packet number. A non-empty rest would mean that the Length field did not
  // cover the whole datagram.
  Header h;
  std::span<const uint8_t> packet, rest;
  if (Error err = ParsePacket(data, h, packet, rest)) return err;
  if (!rest.empty()) return NewError("unexpected rest");
  platform::base::Reader r(packet);
  return h.ParseExtended(r, h.Version, eh);
}

TEST(ExtendedHeader, RoundTripsEveryTypeVersionAndPacketNumberLength) {
  struct Case {
    PacketType type;
    Bytes token;
  };
  const Case cases[] = {
      {protocol::PacketTypeInitial, {}},
      {protocol::PacketTypeInitial, Bytes(70, 0x42)},  // two-byte token length
      {protocol::PacketTypeHandshake, {}},
      {protocol::PacketType0RTT, {}},
  };
  for (VersionNumber v : {protocol::Version1, protocol::Version2}) {
    for (const Case& c : cases) {
      for (protocol::PacketNumberLen pnLen = 1; pnLen <= 4; pnLen++) {
        std::string name = fmt::format("{} {} token {} pn {}", v, c.type, c.token.size(), pnLen);
        // Length counts the packet number and the payload, so these bytes must really follow the
        // header for the packet to be complete. With a 2-byte packet number the field holds 32.
        const size_t payloadLen = 30;
        ExtendedHeader eh{
            .Header = {.Type = c.type,
                       .Version = v,
                       .SrcConnectionID = cid({1, 2, 3}),
                       .DestConnectionID = cid(Bytes(20, 0xdd)),
                       .Length = protocol::ByteCount(pnLen + payloadLen),
                       .Token = c.token},
            .PacketNumberLen = pnLen,
            .PacketNumber = 0x0a0b0c0d,
        };
        Bytes b{0xff};  // Append appends
        ASSERT_FALSE(eh.Append(b, v)) << name;
        ASSERT_EQ(b[0], 0xff);
        // The marker byte goes away before sizes are compared, since GetLength counts the header
        // alone and the parser expects the packet's first byte at index 0.
        b.erase(b.begin());
        EXPECT_EQ(protocol::ByteCount(b.size()), eh.GetLength(v)) << name;
        EXPECT_EQ(b[0] & 0x0c, 0) << name;  // reserved bits
        EXPECT_EQ(b[0] & 0x03, pnLen - 1) << name;
        b.resize(b.size() + payloadLen, 0x11);

        ExtendedHeader got;
        ASSERT_FALSE(parseBack(b, got)) << name;
        EXPECT_EQ(got.Header.Type, c.type) << name;
        EXPECT_EQ(got.Header.Version, v) << name;
        EXPECT_EQ(got.Header.DestConnectionID, eh.Header.DestConnectionID) << name;
        EXPECT_EQ(got.Header.SrcConnectionID, eh.Header.SrcConnectionID) << name;
        EXPECT_EQ(got.Header.Token, c.token) << name;
        EXPECT_EQ(got.Header.Length, eh.Header.Length) << name;
        EXPECT_EQ(got.PacketNumberLen, pnLen) << name;
        // Truncated to pnLen bytes.
        EXPECT_EQ(got.PacketNumber, 0x0a0b0c0d & ((int64_t(1) << (8 * pnLen)) - 1)) << name;
        EXPECT_EQ(got.ParsedLen(), eh.GetLength(v)) << name;
        EXPECT_EQ(got.typeByte, b[0]) << name;
        EXPECT_EQ(got.KeyPhase, protocol::KeyPhaseUndefined);
      }
    }
  }
}

// The expected byte is 0xc0, plus the type bits shifted left by 4, plus the packet number length
// minus one. For a version 1 Handshake with length 2 that is 0xc0 + 0x20 + 0x01 = 0xe1. The Retry
// rows end in 0 although the length is 2 there as well, because Append leaves those low bits out
// for a Retry.
TEST(ExtendedHeader, TypeBitsWritten) {
  struct Case {
    VersionNumber v;
    PacketType type;
    uint8_t first;
  };
  const Case cases[] = {
      {protocol::Version1, protocol::PacketTypeInitial, 0xc1},
      {protocol::Version1, protocol::PacketType0RTT, 0xd1},
      {protocol::Version1, protocol::PacketTypeHandshake, 0xe1},
      {protocol::Version1, protocol::PacketTypeRetry, 0xf0},
      {protocol::Version2, protocol::PacketTypeInitial, 0xd1},
      {protocol::Version2, protocol::PacketType0RTT, 0xe1},
      {protocol::Version2, protocol::PacketTypeHandshake, 0xf1},
      {protocol::Version2, protocol::PacketTypeRetry, 0xc0},
      // Any version other than 2 takes version 1's bits.
      {VersionNumber(0x1a2a3a4a), protocol::PacketTypeHandshake, 0xe1},
  };
  for (const Case& c : cases) {
    ExtendedHeader eh{.Header = {.Type = c.type, .Version = c.v}, .PacketNumberLen = 2};
    Bytes b;
    ASSERT_FALSE(eh.Append(b, c.v));
    EXPECT_EQ(b[0], c.first) << c.v.String() << " " << String(c.type);
  }
}

TEST(ExtendedHeader, WritesLengthInTwoBytes) {
  ExtendedHeader eh{.Header = {.Type = protocol::PacketTypeHandshake,
                               .Version = protocol::Version1,
                               .Length = 37},
                    .PacketNumberLen = 1,
                    .PacketNumber = 0x1234};
  Bytes b;
  ASSERT_FALSE(eh.Append(b, protocol::Version1));
  // The two zeros after the version are the lengths of the empty connection IDs. 37 is 0x25 and
  // would fit a one-byte varint; the two-byte form sets the prefix 0x40 and gives 0x40, 0x25. Of
  // packet number 0x1234 only the low byte 0x34 is left.
  EXPECT_EQ(b, (Bytes{0xe0, 0, 0, 0, 1, 0, 0, 0x40, 0x25, 0x34}));
}

TEST(ExtendedHeader, RetryEndsWithItsToken) {
  Bytes token{'r', 'e', 't', 'r', 'y'};
  for (VersionNumber v : {protocol::Version1, protocol::Version2}) {
    // PacketNumberLen stays 0 here, which Append refuses for the other types but does not look at
    // for a Retry.
    ExtendedHeader eh{.Header = {.Type = protocol::PacketTypeRetry,
                                 .Version = v,
                                 .SrcConnectionID = cid({9, 9}),
                                 .DestConnectionID = cid({1}),
                                 .Token = token}};
    Bytes b;
    ASSERT_FALSE(eh.Append(b, v));
    // The first five bytes are placeholders for the type byte and the version, filled in below.
    // Then come the destination ID (length 1), the source ID (length 2) and the token, which has
    // no length of its own.
    Bytes want{0, 0, 0, 0, 0, 1, 1, 2, 9, 9, 'r', 'e', 't', 'r', 'y'};
    want[0] = v == protocol::Version2 ? 0xc0 : 0xf0;
    platform::base::StoreBE32(&want[1], v);
    EXPECT_EQ(b, want);
    Bytes tag(16, 0x33);
    b.insert(b.end(), tag.begin(), tag.end());  // the caller's integrity tag
    Header h;
    std::span<const uint8_t> packet, rest;
    // With no token length on the wire, the parser has to take the token as whatever lies between
    // the source ID and the 16 tag bytes, so the tag must be there before parsing.
    ASSERT_FALSE(ParsePacket(b, h, packet, rest));
    EXPECT_EQ(h.Type, protocol::PacketTypeRetry);
    EXPECT_EQ(h.Token, token);
    EXPECT_EQ(h.DestConnectionID, cid({1}));
  }
}

TEST(ExtendedHeader, AppendErrorsLeaveTheBufferUnchanged) {
  struct Case {
    PacketType type;
    protocol::PacketNumberLen pnLen;
    std::string err;
  };
  // Each row breaks one rule only: the first two have a valid type, and the last has a valid
  // packet number length, so the message shows which check fired.
  const Case cases[] = {
      {protocol::PacketTypeHandshake, 0, "invalid packet number length: 0"},
      {protocol::PacketTypeInitial, 5, "invalid packet number length: 5"},
      {PacketType(0), 2, "invalid packet type: 0"},
  };
  for (const Case& c : cases) {
    ExtendedHeader eh{.Header = {.Type = c.type, .Version = protocol::Version1},
                      .PacketNumberLen = c.pnLen};
    Bytes b{7};
    EXPECT_EQ(eh.Append(b, protocol::Version1).message(), c.err);
    EXPECT_EQ(b, Bytes{7});
  }
}

// A Handshake packet written by hand: first byte 0xe3 with the given reserved bits, 4-byte
// packet number 0x01020304, then payload.
Bytes handshakePacket(uint8_t reserved) {
  // Length 0x07 covers the 4 packet number bytes and 3 payload bytes. The fields before the packet
  // number take 11 bytes, so the header ends at 15 and the packet at 18.
  Bytes b{uint8_t(0xe3 | reserved), 0, 0, 0, 1, 2, 0xa, 0xb, 1, 0xc, 0x07, 1, 2, 3, 4, 0, 0, 0};
  return b;
}

TEST(ExtendedHeader, ReservedBitsAreReportedWithTheHeader) {
  for (uint8_t reserved : {0x04, 0x08, 0x0c}) {
    Bytes b = handshakePacket(reserved);
    Header h;
    std::span<const uint8_t> packet, rest;
    ASSERT_FALSE(ParsePacket(b, h, packet, rest));
    platform::base::Reader r(packet);
    ExtendedHeader eh;
    Error err = h.ParseExtended(r, protocol::Version1, eh);
    EXPECT_TRUE(err == ErrInvalidReservedBits) << err.message();
    EXPECT_EQ(err.message(), "invalid reserved bits");
    // The error comes after the output is filled, so the packet number, the lengths and the reader
    // position must be the same as for a valid header.
    EXPECT_EQ(eh.PacketNumber, 0x01020304);
    EXPECT_EQ(eh.PacketNumberLen, 4);
    EXPECT_EQ(eh.ParsedLen(), 15);
    EXPECT_EQ(eh.Header.DestConnectionID, cid({0xa, 0xb}));
    EXPECT_EQ(r.Pos(), 15u);
  }
}

TEST(ExtendedHeader, PacketNumberCutOff) {
  Bytes b = handshakePacket(0);
  Header h;
  std::span<const uint8_t> packet, rest;
  ASSERT_FALSE(ParsePacket(b, h, packet, rest));
  // The opener may hand over fewer bytes than the header needs: every cut is ErrEOF.
  for (size_t n = 0; n < 15; n++) {
    Bytes cut(b.begin(), b.begin() + ptrdiff_t(n));
    platform::base::Reader r(cut);
    ExtendedHeader eh;
    EXPECT_TRUE(h.ParseExtended(r, protocol::Version1, eh) == ErrEOF) << n;
  }
  platform::base::Reader r(packet);
  ExtendedHeader eh;
  ASSERT_FALSE(h.ParseExtended(r, protocol::Version1, eh));
  EXPECT_EQ(eh.PacketNumber, 0x01020304);
}

}  // namespace
}  // namespace quic::wire
