/*
 * Checks long-header parsing against datagrams assembled by hand, so that a mistake in the header
 * writer cannot hide the same mistake in the parser. RawLong supplies the header bytes, concat
 * adds payload or tag, and the result goes to ParsePacket or to one of the small classifying
 * functions. The tests cover the version-dependent type bits, tokens, truncation, error texts and
 * the splitting of coalesced packets. Several of them parse into one Header repeatedly, which also
 * exercises its reset between packets.
 */
#include "internal/wire/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quicvarint/varint.h"

namespace quic::wire {
namespace {

using protocol::ConnectionID;
using protocol::PacketType;
using protocol::VersionNumber;
using Bytes = std::vector<uint8_t>;

// Converts a buffer size to the type of the header's length fields, so that the two compare
// without mixing types.
protocol::ByteCount ByteCountOf(std::span<const uint8_t> b) {
  return protocol::ByteCount(b.size());
}

// The ID is read from a temporary vector that is gone after the return, which works because
// connection IDs are values.
ConnectionID cid(std::initializer_list<uint8_t> b) { return protocol::ParseConnectionID(Bytes(b)); }

// A long header written byte by byte, independent of the writer under test.
struct RawLong {
  // Long form and fixed bit set, type bits 0: an Initial in version 1. A case that should parse as
  // an Initial must also set withToken, or the parser takes the Length field for the token length.
  uint8_t first = 0xc0;
  uint32_t version = protocol::Version1;
  Bytes dcid{1, 2, 3, 4};
  Bytes scid{5, 6};
  bool withToken = false;  // Initial: token length and token
  Bytes token;
  bool withLength = true;  // every type but Retry
  uint64_t length = 0;

  // With the defaults this gives 14 bytes: 1 first byte, 4 of version, 1 + 4 for the destination
  // ID, 1 + 2 for the source ID and 1 of Length.
  Bytes bytes() const {
    Bytes b{first, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8),
            uint8_t(version)};
    // Written without a range check, so that tests can produce the forbidden length 21.
    b.push_back(uint8_t(dcid.size()));
    b.insert(b.end(), dcid.begin(), dcid.end());
    b.push_back(uint8_t(scid.size()));
    b.insert(b.end(), scid.begin(), scid.end());
    if (withToken) quicvarint::Append(b, token.size());
    // The token goes in even without a length prefix, which is the layout of a Retry; there the
    // caller includes the integrity tag in it or appends the tag afterwards.
    b.insert(b.end(), token.begin(), token.end());
    if (withLength) quicvarint::Append(b, length);
    return b;
  }
};

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Header, FirstByteAndDatagramTests) {
  EXPECT_TRUE(IsLongHeaderPacket(0x80));
  EXPECT_FALSE(IsLongHeaderPacket(0x7f));
  EXPECT_TRUE(IsPotentialQUICPacket(0x40));
  // 0xbf has every bit set except the fixed bit, just as 0x7f above lacks only the long-form bit.
  EXPECT_FALSE(IsPotentialQUICPacket(0xbf));

  struct Case {
    Bytes data;
    bool vn, zeroRTT;
    std::string version;  // empty: ParseVersion fails with ErrEOF
  };
  // The first bytes 0xd0 and 0xe0 appear under both versions with opposite 0-RTT results. The last
  // row has type bits 1 but a version that is neither 1 nor 2, so it does not count as 0-RTT.
  const Case cases[] = {
      {{}, false, false, ""},
      {{0x80, 0, 0, 0}, false, false, ""},
      {{0x80, 0, 0, 0, 0}, true, false, "0x0"},
      {{0x00, 0, 0, 0, 0}, false, false, "0x0"},             // short form: not Version Negotiation
      {{0xd0, 0, 0, 0, 1}, false, true, "v1"},               // v1 type bits 1
      {{0xe0, 0, 0, 0, 1}, false, false, "v1"},              // v1 Handshake
      {{0xe0, 0x6b, 0x33, 0x43, 0xcf}, false, true, "v2"},   // v2 type bits 2
      {{0xd0, 0x6b, 0x33, 0x43, 0xcf}, false, false, "v2"},  // v2 Initial
      {{0x50, 0, 0, 0, 1}, false, false, "v1"},              // short form
      {{0xd0, 0xff, 0, 0, 0x1d}, false, false, "draft-29"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    EXPECT_EQ(IsVersionNegotiationPacket(c.data), c.vn) << i;
    EXPECT_EQ(Is0RTTPacket(c.data), c.zeroRTT) << i;
    auto v = ParseVersion(c.data);
    if (c.version.empty()) {
      EXPECT_TRUE(v.error() == ErrEOF) << i;
    } else {
      ASSERT_TRUE(v.ok()) << i;
      EXPECT_EQ(v->String(), c.version) << i;
    }
  }
}

TEST(Header, ParseConnectionIDForRouting) {
  Bytes long8 = RawLong{.dcid = {1, 2, 3, 4, 5, 6, 7, 8}, .length = 0}.bytes();
  Bytes long21 = RawLong{.dcid = Bytes(21, 9)}.bytes();
  Bytes short4{0x40, 1, 2, 3, 4, 0xaa};
  struct Case {
    Bytes data;
    int shortLen;
    Error err;
    ConnectionID want;
  };
  // In long8 the destination ID ends at 1 + 4 + 1 + 8 = 14 bytes, so a prefix of 14 succeeds and
  // 13 fails; 6 bytes hold the ID length but no ID, and 5 lack even the length. short4 has 5 bytes
  // after the first, so a length of 5 takes 0xaa into the ID and 6 runs out.
  const Case cases[] = {
      {{}, 4, ErrEOF, {}},
      {long8, 0, nullptr, cid({1, 2, 3, 4, 5, 6, 7, 8})},
      {Bytes(long8.begin(), long8.begin() + 14), 0, nullptr, cid({1, 2, 3, 4, 5, 6, 7, 8})},
      {Bytes(long8.begin(), long8.begin() + 13), 0, ErrEOF, {}},
      {Bytes(long8.begin(), long8.begin() + 6), 0, ErrEOF, {}},
      {Bytes(long8.begin(), long8.begin() + 5), 0, ErrEOF, {}},
      {long21, 0, protocol::ErrInvalidConnectionIDLen, {}},
      {short4, 4, nullptr, cid({1, 2, 3, 4})},
      {short4, 5, nullptr, cid({1, 2, 3, 4, 0xaa})},
      {short4, 6, ErrEOF, {}},
      {short4, 0, nullptr, {}},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    auto id = ParseConnectionID(c.data, c.shortLen);
    // A successful result compares equal to nullptr, so this line also demands success from the
    // rows without an error.
    EXPECT_TRUE(id.error() == c.err) << i << ": " << id.error().message();
    if (id.ok()) {
      EXPECT_EQ(*id, c.want) << i;
    }
  }
}

TEST(Header, TypeBitsPerVersion) {
  struct Case {
    VersionNumber version;
    uint8_t bits;
    PacketType want;
  };
  const Case cases[] = {
      {protocol::Version1, 0, protocol::PacketTypeInitial},
      {protocol::Version1, 1, protocol::PacketType0RTT},
      {protocol::Version1, 2, protocol::PacketTypeHandshake},
      {protocol::Version1, 3, protocol::PacketTypeRetry},
      {protocol::Version2, 0, protocol::PacketTypeRetry},
      {protocol::Version2, 1, protocol::PacketTypeInitial},
      {protocol::Version2, 2, protocol::PacketType0RTT},
      {protocol::Version2, 3, protocol::PacketTypeHandshake},
  };
  for (const Case& c : cases) {
    // Shifts the type bits into place above the low four: bits 2 give 0xe0.
    RawLong raw{.first = uint8_t(0xc0 | c.bits << 4), .version = c.version};
    // Without the token length the parser would read the Length value 3 as one, swallow the three
    // payload bytes as a token and then fail with ErrEOF.
    if (c.want == protocol::PacketTypeInitial) raw.withToken = true;
    if (c.want == protocol::PacketTypeRetry) {
      raw.withLength = false;
      raw.token = Bytes(20, 0x77);  // 4 bytes of token, then the 16-byte tag
    } else {
      raw.length = 3;
    }
    // The three bytes are the payload announced by length 3. A Retry has no Length, so there they
    // simply belong to the bytes that run to the end of the datagram.
    Bytes data = concat(raw.bytes(), {0xa, 0xb, 0xc});
    Header h;
    std::span<const uint8_t> packet, rest;
    ASSERT_FALSE(ParsePacket(data, h, packet, rest)) << c.version.String() << int(c.bits);
    EXPECT_EQ(h.Type, c.want) << c.version.String() << " bits " << int(c.bits);
    EXPECT_EQ(h.Version, c.version);
    EXPECT_EQ(h.DestConnectionID, cid({1, 2, 3, 4}));
    EXPECT_EQ(h.SrcConnectionID, cid({5, 6}));
    EXPECT_EQ(h.typeByte, raw.first);
  }
}

TEST(Header, RetryTokenAndIntegrityTag) {
  Bytes token{'t', 'o', 'k', 'e', 'n'};
  Bytes tag(16, 0xee);
  for (VersionNumber v : {protocol::Version1, protocol::Version2}) {
    // Retry is type bits 0 in version 2 and 3 in version 1, hence the two first bytes.
    uint8_t first = v == protocol::Version2 ? 0xc0 : 0xf0;
    Bytes header = RawLong{.first = first, .version = v, .withLength = false}.bytes();
    Bytes data = concat(concat(header, token), tag);
    Header h;
    std::span<const uint8_t> packet, rest;
    ASSERT_FALSE(ParsePacket(data, h, packet, rest));
    EXPECT_EQ(h.Type, protocol::PacketTypeRetry);
    EXPECT_EQ(h.Token, token);  // the tag is not part of the token
    EXPECT_EQ(h.Length, 0);
    // 13 bytes up to the source ID, 5 of token and 16 of tag: the header counts as 34 bytes, the
    // whole datagram.
    EXPECT_EQ(h.ParsedLen(), ByteCountOf(data));
    EXPECT_EQ(packet.size(), data.size());  // a Retry always takes the whole datagram
    EXPECT_TRUE(rest.empty());

    // Nothing but the tag: an empty token is not a Retry.
    Bytes noToken = concat(header, tag);
    // Exactly 16 bytes remain after the IDs, the largest count that the parser still refuses.
    EXPECT_TRUE(ParsePacket(noToken, h, packet, rest) == ErrEOF);
    EXPECT_TRUE(packet.empty() && rest.empty());
  }
}

TEST(Header, InitialToken) {
  // A one-byte varint ends at 63, so 300 takes the next size.
  Bytes token(300, 0x5a);  // a two-byte token length
  Bytes data = concat(RawLong{.withToken = true, .token = token, .length = 2}.bytes(), {1, 2});
  Header h;
  std::span<const uint8_t> packet, rest;
  ASSERT_FALSE(ParsePacket(data, h, packet, rest));
  EXPECT_EQ(h.Type, protocol::PacketTypeInitial);
  EXPECT_EQ(h.Token, token);
  EXPECT_EQ(h.Length, 2);
  // The last two bytes are payload, which ParsedLen does not count.
  EXPECT_EQ(h.ParsedLen(), ByteCountOf(data) - 2);

  // The next parse reuses the header: nothing of the previous token remains.
  Bytes hs = concat(RawLong{.first = 0xe0, .length = 1}.bytes(), {9});
  ASSERT_FALSE(ParsePacket(hs, h, packet, rest));
  EXPECT_EQ(h.Type, protocol::PacketTypeHandshake);
  EXPECT_TRUE(h.Token.empty());
}

// Every prefix of a valid packet fails: with ErrEOF inside the header, with the packet-length
// message inside the payload.
TEST(Header, TruncatedAtEveryLength) {
  struct Case {
    std::string name;
    RawLong raw;
    Bytes payload;
  };
  // Each payload is as long as the announced Length, so the full packet parses and any shorter one
  // must fail. The Retry has 17 bytes after the IDs, one of token and 16 of tag, and no payload,
  // so its prefixes all end inside the header. A Length of 20000 is above 16383 and needs a
  // four-byte varint.
  const Case cases[] = {
      {"v1 Initial with token",
       RawLong{.withToken = true, .token = {1, 2, 3}, .length = 4},
       {1, 2, 3, 4}},
      {"v2 Handshake",
       RawLong{.first = 0xf0, .version = protocol::Version2, .length = 3},
       {1, 2, 3}},
      {"v1 Retry", RawLong{.first = 0xf0, .token = Bytes(17, 1), .withLength = false}, {}},
      {"v1 Initial long length", RawLong{.withToken = true, .length = 20000}, Bytes(20000, 0)},
  };
  for (const Case& c : cases) {
    Bytes full = concat(c.raw.bytes(), c.payload);
    size_t headerLen = full.size() - c.payload.size();
    Header h;
    std::span<const uint8_t> packet, rest;
    ASSERT_FALSE(ParsePacket(full, h, packet, rest)) << c.name;
    ASSERT_EQ(size_t(h.ParsedLen()), headerLen) << c.name;
    std::vector<size_t> lengths;
    // Covers every cut in the header and the first few in the payload; trying all 20000 payload
    // lengths would add copies but no new path. The longest failing prefix is added after the
    // loop.
    for (size_t n = 0; n < full.size() && n <= headerLen + 3; n++)
      lengths.push_back(n);
    lengths.push_back(full.size() - 1);
    for (size_t n : lengths) {
      // A copy of exactly n bytes, so that the sanitizer sees any read beyond them.
      Bytes prefix(full.begin(), full.begin() + ptrdiff_t(n));
      Error err = ParsePacket(prefix, h, packet, rest);
      ASSERT_TRUE(err) << c.name << " at " << n;
      // Empty input fails the long-form test before the header parser runs, so it does not give
      // ErrEOF.
      if (n == 0) {
        EXPECT_EQ(err.message(), "not a long header packet");
      } else if (n < headerLen) {
        EXPECT_TRUE(err == ErrEOF) << c.name << " at " << n << ": " << err.message();
        // The parsed length is set on failure too and must not point beyond the input.
        EXPECT_LE(size_t(h.ParsedLen()), n);
      } else {
        // The first number is what remains after the header: the version 2 Handshake cut right
        // behind its 14-byte header reports 0 of 3 bytes.
        EXPECT_EQ(err.message(),
                  fmt::format("packet length ({} bytes) is smaller than the expected length "
                              "({} bytes)",
                              n - headerLen, c.raw.length))
            << c.name;
      }
      // Both views still hold the previous successful result unless ParsePacket clears them before
      // it can fail.
      EXPECT_TRUE(packet.empty() && rest.empty());
    }
  }
}

TEST(Header, Errors) {
  struct Case {
    std::string name;
    Bytes data;
    std::string err;
  };
  // 0x80 is long form without the fixed bit and the version is not 0, so the fixed-bit test
  // applies. In the last row the header stops after the IDs, so the 5 is read as an Initial's
  // token length with just two bytes behind it.
  const Case cases[] = {
      {"short header", {0x40, 1, 2, 3, 4, 5}, "not a long header packet"},
      {"fixed bit clear", RawLong{.first = 0x80}.bytes(), "not a QUIC packet"},
      {"21-byte DCID", RawLong{.dcid = Bytes(21, 1)}.bytes(), "invalid Connection ID length"},
      {"21-byte SCID", RawLong{.scid = Bytes(21, 1)}.bytes(), "invalid Connection ID length"},
      {"token longer than the packet", concat(RawLong{.withLength = false}.bytes(), {5, 1, 2}),
       "EOF"},
  };
  for (const Case& c : cases) {
    Header h;
    std::span<const uint8_t> packet, rest;
    Error err = ParsePacket(c.data, h, packet, rest);
    EXPECT_EQ(err.message(), c.err) << c.name;
  }
}

TEST(Header, VersionZeroSkipsTheFixedBitTest) {
  // The four bytes after the IDs are one entry of the version list. Parsing stops before them, so
  // they are not taken for a token or a Length.
  Bytes data =
      concat(RawLong{.first = 0x80, .version = 0, .withLength = false}.bytes(), {0, 0, 0, 1});
  Header h;
  std::span<const uint8_t> packet, rest;
  ASSERT_FALSE(ParsePacket(data, h, packet, rest));
  EXPECT_EQ(h.Version, 0u);
  EXPECT_EQ(h.DestConnectionID, cid({1, 2, 3, 4}));
}

TEST(Header, UnsupportedVersionKeepsVersionAndIDs) {
  // The announced 100 bytes are absent, yet the error is about the version, because parsing stops
  // before Length is read.
  Bytes data = RawLong{.version = 0xff00001d, .length = 100}.bytes();
  Header h;
  std::span<const uint8_t> packet, rest;
  Error err = ParsePacket(data, h, packet, rest);
  EXPECT_TRUE(err == ErrUnsupportedVersion);
  EXPECT_EQ(err.message(), "unsupported version");
  EXPECT_EQ(h.Version, 0xff00001du);
  EXPECT_EQ(h.DestConnectionID, cid({1, 2, 3, 4}));
  EXPECT_EQ(h.SrcConnectionID, cid({5, 6}));
  // First byte, version, destination ID with its length byte, source ID with its length byte: 13
  // bytes, without the Length field.
  EXPECT_EQ(h.ParsedLen(), 1 + 4 + 5 + 3);
}

TEST(Header, SplitsCoalescedPackets) {
  // An Initial whose 20-byte header announces 100 bytes, then 50 bytes of a Handshake packet
  // whose header announces more than it holds.
  RawLong initial{.dcid = Bytes(8, 1),
                  .scid = Bytes(0),
                  .withToken = true,
                  .token = {0xab, 0xcd},
                  .length = 100};
  // 1 + 4 for type and version, 1 + 8 and 1 + 0 for the IDs, 1 + 2 for the token and 2 for the
  // Length, since 100 exceeds the one-byte varint limit of 63.
  ASSERT_EQ(initial.bytes().size(), 20u);
  Bytes first = concat(initial.bytes(), Bytes(100, 0));
  ASSERT_EQ(first.size(), 120u);
  Bytes second =
      RawLong{.first = 0xe0, .dcid = Bytes(8, 1), .scid = Bytes(0), .length = 60}.bytes();
  // The header takes 16 bytes, so cutting at 50 leaves 34 of the 60 announced.
  second.resize(50, 0);
  Bytes datagram = concat(first, second);

  Header h;
  std::span<const uint8_t> packet, rest;
  ASSERT_FALSE(ParsePacket(datagram, h, packet, rest));
  EXPECT_EQ(packet.size(), 120u);
  EXPECT_EQ(rest.size(), 50u);
  // The packet is a view into the datagram, not a copy.
  EXPECT_EQ(packet.data(), datagram.data());
  Bytes restCopy(rest.begin(), rest.end());
  Error err = ParsePacket(restCopy, h, packet, rest);
  EXPECT_EQ(err.message(),
            "packet length (34 bytes) is smaller than the expected length (60 bytes)");

  // Three packets of both versions in one datagram, split one after another.
  Bytes three = concat(
      concat(
          concat(RawLong{.withToken = true, .length = 2}.bytes(), {1, 2}),
          concat(RawLong{.first = 0xf0, .version = protocol::Version2, .length = 1}.bytes(), {3})),
      concat(RawLong{.first = 0xd0, .length = 3}.bytes(), {4, 5, 6}));
  std::vector<PacketType> types;
  std::span<const uint8_t> next = three;
  // The loop ends because each successful parse takes at least the header bytes off next, and the
  // assertion leaves the test on any failure.
  while (!next.empty()) {
    ASSERT_FALSE(ParsePacket(next, h, packet, rest));
    types.push_back(h.Type);
    EXPECT_EQ(ByteCountOf(packet), h.ParsedLen() + h.Length);
    next = rest;
  }
  EXPECT_EQ(types,
            (std::vector<PacketType>{protocol::PacketTypeInitial, protocol::PacketTypeHandshake,
                                     protocol::PacketType0RTT}));
}

}  // namespace
}  // namespace quic::wire
