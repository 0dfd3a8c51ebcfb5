/*
 * Packets are sealed with a client's keys and unpacked with a server's, so each test runs the real
 * header protection and AEAD in both directions of the code. The fixture holds the two crypto
 * setups and the unpacker; the tests vary payload size, packet number length, reserved bits and
 * key state, and check the result or the kind of error. Many tests run the long and the short
 * header through the same steps. Unpacking rewrites the buffer, so a packet that has been opened
 * cannot be unpacked again.
 */
#include "quic/packet_unpacker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/protocol/packet_number.h"
#include "internal/qerr/errors.h"
#include "internal/wire/header.h"
#include "quic/packing_testing.h"

namespace quic {
namespace {

using protocol::ByteCount;
using protocol::PacketNumber;

protocol::ConnectionID connID(std::vector<uint8_t> b) { return protocol::ParseConnectionID(b); }

// Both ends get this same ID, because QUIC derives the Initial keys from it; with different IDs
// the server could not open the client's Initial packets.
const protocol::ConnectionID clientDestConnID =
    connID({0xde, 0xad, 0xbe, 0xef, 0xca, 0xfe, 0x12, 0x34});
// Its length of 4 is also what the fixture's unpacker expects in short headers, so a flags byte
// and this ID make 5 bytes before the packet number.
const protocol::ConnectionID serverConnID = connID({1, 2, 3, 4});
const protocol::ConnectionID clientConnID = connID({5, 6, 7, 8, 9});
constexpr protocol::VersionNumber v1 = protocol::Version1;

// PING frames: a payload that parses.
std::vector<uint8_t> pings(size_t n) { return std::vector<uint8_t>(n, 0x01); }

// A client sends, a server unpacks (its connection IDs are 4 bytes long).
struct unpackerFixture {
  fakeCryptoSetup client{protocol::PerspectiveClient, clientDestConnID};
  fakeCryptoSetup server{protocol::PerspectiveServer, clientDestConnID};
  // Keeps a reference to server, so it must be declared after it: members are built in order and
  // destroyed in reverse.
  packetUnpacker unpacker{server, serverConnID.Len()};

  // Meant for the Initial and Handshake levels: any level but Initial is sealed with the Handshake
  // keys. A nonzero reservedBits sets those bits before sealing, so they are authenticated like
  // the rest of the header.
  std::vector<uint8_t> longPacket(protocol::EncryptionLevel level, PacketNumber pn,
                                  protocol::PacketNumberLen pnLen, std::vector<uint8_t> payload,
                                  uint8_t reservedBits = 0) {
    auto sealer = level == protocol::EncryptionInitial ? client.GetInitialSealer()
                                                       : client.GetHandshakeSealer();
    return sealLongHeaderPacket(**sealer,
                                testLongHeader(level, serverConnID, clientConnID, pn, pnLen),
                                payload, v1, reservedBits);
  }
  std::vector<uint8_t> shortPacket(PacketNumber pn, protocol::PacketNumberLen pnLen,
                                   std::vector<uint8_t> payload, uint8_t reservedBits = 0) {
    return sealShortHeaderPacket(**client.Get1RTTSealer(), serverConnID, pn, pnLen,
                                 protocol::KeyPhaseZero, payload, reservedBits);
  }

  // Takes data by reference because the payload returned is a view into it, so the vector must
  // outlive the result. ParsePacket yields a read-only view; the same length is taken again from
  // data to get a writable one.
  Result<unpackedPacket> unpackLong(std::vector<uint8_t>& data) {
    wire::Header hdr;
    std::span<const uint8_t> packet, rest;
    if (Error err = wire::ParsePacket(data, hdr, packet, rest)) return err;
    return unpacker.UnpackLongHeader(hdr, monotime{}, std::span(data).first(packet.size()), v1);
  }
  Result<unpackedShortHeaderPacket> unpackShort(std::vector<uint8_t>& data) {
    return unpacker.UnpackShortHeader(monotime{}, data);
  }
};

const qerr::TransportError* transportError(const Error& err) {
  return As<qerr::TransportError>(err);
}

TEST(PacketUnpacker, TooSmallForTheHeaderProtectionSample) {
  // Packet number (2 bytes) + payload + tag (16 bytes) after the header: 19 fails, 20 passes.
  for (bool longHeader : {true, false}) {
    SCOPED_TRACE(longHeader ? "long header" : "short header");
    unpackerFixture f;
    auto small = longHeader ? f.longPacket(protocol::EncryptionHandshake, 1, 2, pings(1))
                            : f.shortPacket(1, 2, pings(1));
    Error err = longHeader ? f.unpackLong(small).error() : f.unpackShort(small).error();
    ASSERT_NE(As<headerParseError>(err), nullptr) << err.message();
    EXPECT_EQ(err.message(),
              longHeader ? "Packet too small. Expected at least 20 bytes after the header, got 19"
                         : "packet too small, expected at least 20 bytes after the header, got 19");

    auto enough = longHeader ? f.longPacket(protocol::EncryptionHandshake, 2, 2, pings(2))
                             : f.shortPacket(2, 2, pings(2));
    // The two branches are needed because the result types differ: the long header has its number
    // in hdr, the short one in pn.
    if (longHeader) {
      auto p = f.unpackLong(enough);
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ(p->hdr.PacketNumber, 2);
      EXPECT_EQ(p->encryptionLevel, protocol::EncryptionHandshake);
      EXPECT_EQ(std::vector<uint8_t>(p->data.begin(), p->data.end()), pings(2));
    } else {
      auto p = f.unpackShort(enough);
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ(p->pn, 2);
      EXPECT_EQ(std::vector<uint8_t>(p->data.begin(), p->data.end()), pings(2));
    }
  }
  // Shorter than the header itself.
  unpackerFixture f;
  // Three bytes are less than the 5-byte fixed part, so the count in the message stops at 0.
  std::vector<uint8_t> tiny = {0x40, 1, 2};
  EXPECT_EQ(f.unpackShort(tiny).error().message(),
            "packet too small, expected at least 20 bytes after the header, got 0");
}

TEST(PacketUnpacker, OneBytePacketNumbersRestoreTheCiphertext) {
  // With a 1-byte packet number, the three bytes unmasked as packet-number bytes belong to the
  // ciphertext: the AEAD must see them as received.
  unpackerFixture f;
  // The packet is 1 + 4 + 1 + 30 + 16 = 52 bytes. Bytes 5 to 8 are unmasked, and 6 to 8 must be
  // put back or the tag check fails.
  auto s = f.shortPacket(7, 1, pings(30));
  auto sp = f.unpackShort(s);
  ASSERT_TRUE(sp.ok()) << sp.error().message();
  EXPECT_EQ(sp->pn, 7);
  EXPECT_EQ(sp->pnLen, 1);
  EXPECT_EQ(sp->kp, protocol::KeyPhaseZero);
  auto l = f.longPacket(protocol::EncryptionInitial, 7, 1, pings(30));
  auto lp = f.unpackLong(l);
  ASSERT_TRUE(lp.ok()) << lp.error().message();
  EXPECT_EQ(lp->hdr.PacketNumberLen, 1);
  EXPECT_EQ(lp->data.size(), 30u);
}

TEST(PacketUnpacker, ReservedBitsOnlyAfterDecryption) {
  for (bool longHeader : {true, false}) {
    SCOPED_TRACE(longHeader ? "long header" : "short header");
    unpackerFixture f;
    // One bit is set in each: 1 becomes 0x04 in a long header's first byte, 2 becomes 0x10 in a
    // short one's. The packet is otherwise valid, so the error comes after a successful Open.
    auto good = longHeader ? f.longPacket(protocol::EncryptionHandshake, 1, 2, pings(10), 1)
                           : f.shortPacket(1, 2, pings(10), 2);
    Error err = longHeader ? f.unpackLong(good).error() : f.unpackShort(good).error();
    EXPECT_EQ(err, wire::ErrInvalidReservedBits) << err.message();

    auto forged = longHeader ? f.longPacket(protocol::EncryptionHandshake, 2, 2, pings(10), 3)
                             : f.shortPacket(2, 2, pings(10), 3);
    // 28 bytes follow the fixed part here and the sample covers numbers 4 to 19 of them, so
    // changing the last one leaves the header mask alone. The reserved bits are still seen as set,
    // yet the decryption error must win.
    forged.back() ^= 0xff;  // the tag no longer authenticates
    err = longHeader ? f.unpackLong(forged).error() : f.unpackShort(forged).error();
    EXPECT_EQ(err, handshake::ErrDecryptionFailed) << err.message();
  }
}

TEST(PacketUnpacker, EmptyPacket) {
  unpackerFixture f;
  // A payload of nothing, 4-byte packet number: long enough for the sample, empty once opened.
  for (bool longHeader : {true, false}) {
    // 4 packet-number bytes + 0 payload bytes + 16 tag bytes = 20, exactly the minimum.
    auto p =
        longHeader ? f.longPacket(protocol::EncryptionInitial, 1, 4, {}) : f.shortPacket(1, 4, {});
    Error err = longHeader ? f.unpackLong(p).error() : f.unpackShort(p).error();
    const auto* te = transportError(err);
    ASSERT_NE(te, nullptr) << err.message();
    EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation);
    EXPECT_EQ(te->ErrorMessage, "empty packet");
  }
}

TEST(PacketUnpacker, KeysOfTheLevel) {
  unpackerFixture f;
  auto p = f.longPacket(protocol::EncryptionHandshake, 1, 2, pings(20));
  // The same buffer is tried three times. The copy shows that the first failure left it untouched;
  // the successful attempt has to come last because it decrypts in place.
  const auto asSent = p;
  f.server.handshakeState = keyState::notYetAvailable;
  EXPECT_EQ(f.unpackLong(p).error(), handshake::ErrKeysNotYetAvailable);
  EXPECT_EQ(p, asSent) << "a packet kept for later must be unchanged";
  f.server.handshakeState = keyState::dropped;
  EXPECT_EQ(f.unpackLong(p).error(), handshake::ErrKeysDropped);
  f.server.handshakeState = keyState::available;
  EXPECT_TRUE(f.unpackLong(p).ok());

  f.server.oneRTTState = keyState::notYetAvailable;
  auto s = f.shortPacket(1, 2, pings(20));
  EXPECT_EQ(f.unpackShort(s).error(), handshake::ErrKeysNotYetAvailable);

  // The type is rejected before data is looked at, so the buffer's content and the unset header
  // length do not matter.
  wire::Header retry{.Type = protocol::PacketTypeRetry, .Version = v1};
  std::vector<uint8_t> data(40);
  EXPECT_EQ(f.unpacker.UnpackLongHeader(retry, monotime{}, data, v1).error().message(),
            "unknown packet type: Retry");
}

TEST(PacketUnpacker, PacketNumbersAcrossEpochs) {
  // Consecutive packets encoded with the shortest length whose window still covers them.
  struct Case {
    PacketNumber pn;
    protocol::PacketNumberLen len;
  };
  // Each number is decoded against the one before it. For 300 the wire byte is 300 - 256 = 44, and
  // after 257 the nearest match is 256 + 44. For 2^24 three zero bytes are sent; after 2^23 + 100,
  // 2^24 is nearer than 0.
  const Case sequence[] = {
      {254, 1},
      {255, 1},
      {256, 1},
      {257, 1},
      {300, 1},
      {65534, 2},
      {65535, 2},
      {65536, 2},
      {65700, 2},
      {(1ll << 23) + 100, 3},
      {(1ll << 24), 3},
      {(1ll << 31) + 7, 4},
      {(1ll << 31) + 8, 1},
  };
  // Shared by the whole sequence, as the openers must remember the largest number opened so far. A
  // fresh fixture per case would decode 300 as 44.
  unpackerFixture f;
  for (const auto& c : sequence) {
    auto p = f.shortPacket(c.pn, c.len, pings(20));
    auto up = f.unpackShort(p);
    ASSERT_TRUE(up.ok()) << c.pn << ": " << up.error().message();
    EXPECT_EQ(up->pn, c.pn);
    // The Handshake opener keeps its own largest number, so the same sequence works again for the
    // long header.
    auto l = f.longPacket(protocol::EncryptionHandshake, c.pn, c.len, pings(20));
    auto lp = f.unpackLong(l);
    ASSERT_TRUE(lp.ok()) << c.pn << ": " << lp.error().message();
    EXPECT_EQ(lp->hdr.PacketNumber, c.pn);
  }
}

// The real opener with a largest packet number at the top of the space, which a peer could
// reach by raising its packet numbers by up to 2^31 a packet.
struct topOfSpaceOpener final : handshake::ShortHeaderOpener {
  handshake::ShortHeaderOpener& real;
  explicit topOfSpaceOpener(handshake::ShortHeaderOpener& real) : real(real) {}
  PacketNumber DecodePacketNumber(PacketNumber wirePN,
                                  protocol::PacketNumberLen wirePNLen) const override {
    // The next expected number is 2^62. For the wire byte 5 the candidates are 2^62 + 5, which is
    // 5 away, and 2^62 - 251, which is 251 away, so the nearer one lies past the last valid
    // number.
    return protocol::DecodePacketNumber(wirePNLen, (PacketNumber(1) << 62) - 1, wirePN);
  }
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                     std::span<uint8_t> pnBytes) override {
    real.DecryptHeader(sample, firstByte, pnBytes);
  }
  // The test's packet does not get this far, since its number fails to decode first.
  Result<size_t> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, monotime rcvTime,
                      PacketNumber pn, protocol::KeyPhaseBit kp,
                      std::span<const uint8_t> ad) override {
    return real.Open(dst, src, rcvTime, pn, kp, ad);
  }
};

TEST(PacketUnpacker, PacketNumbersOutsideTheSpaceAreDropped) {
  unpackerFixture f;
  // The real opener has to be fetched before the override is set, because Get1RTTOpener returns
  // the override from then on.
  topOfSpaceOpener top(**f.server.Get1RTTOpener(monotime{}));
  f.server.oneRTTOpenerOverride = &top;
  // Nearest candidate 2^62 + 5: no packet number, so the packet cannot be processed.
  auto p = f.shortPacket(5, 1, pings(20));
  Error err = f.unpackShort(p).error();
  EXPECT_NE(As<headerParseError>(err), nullptr) << err.message();
}

}  // namespace
}  // namespace quic
