// The packer against the unpacker: datagrams packed with real Initial keys and fixed secrets at
// the other levels are unpacked and parsed by the other side.

#include "quic/packet_packer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/ackhandler/ack_handler.h"
#include "internal/protocol/params.h"
#include "internal/wire/frame_parser.h"
#include "internal/wire/header.h"
#include "quic/crypto_stream.h"
#include "quic/packet_unpacker.h"
#include "quic/packing_testing.h"

namespace quic {
namespace {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using protocol::PacketNumber;
constexpr protocol::VersionNumber v1 = protocol::Version1;
constexpr EncryptionLevel initialLevel = protocol::EncryptionInitial;
constexpr EncryptionLevel handshakeLevel = protocol::EncryptionHandshake;
constexpr EncryptionLevel zeroRTTLevel = protocol::Encryption0RTT;
constexpr EncryptionLevel oneRTTLevel = protocol::Encryption1RTT;

protocol::ConnectionID connID(std::vector<uint8_t> b) { return protocol::ParseConnectionID(b); }
// Both fake crypto setups are built from this one ID, sender and receiver alike. QUIC v1 derives
// the Initial keys from the client's first destination connection ID, so a different value on one
// side would make Initial packets fail to open.
const protocol::ConnectionID clientDestConnID =
    connID({0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08});
// The two sides' IDs differ in length, 5 bytes against 4. A short header doesn't state the length
// of its connection ID, so a packer or unpacker using the wrong side's ID would misplace the
// packet number.
const protocol::ConnectionID clientConnID = connID({0xc1, 0xc2, 0xc3, 0xc4, 0xc5});
const protocol::ConnectionID serverConnID = connID({0x51, 0x52, 0x53, 0x54});

// The values repeat after 256 bytes, because 7 is odd: b[1] is 7, b[37] is 259 - 256 = 3. A
// shorter result is a prefix of a longer one, so bytes(100) can stand for the start of a stream
// that was given bytes(400).
std::vector<uint8_t> bytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = uint8_t(i * 7);
  return b;
}

// One side's packer with everything it draws from.
struct sender {
  // The packer gets its own side's ID as source and a callback for the peer's ID as destination.
  // Members are constructed in declaration order, whatever the order here, so packer has to stay
  // declared last: it is handed the streams, framer and queues above it, which must exist by then.
  explicit sender(protocol::Perspective p)
      : perspective(p),
        cs(p, clientDestConnID),
        sealers(newSealingManager(cs)),
        packer(
            p == protocol::PerspectiveClient ? clientConnID : serverConnID,
            [p] { return p == protocol::PerspectiveClient ? serverConnID : clientConnID; }, p,
            *sealers, initialStream, handshakeStream, pns, framer, acks, datagrams, *rq) {}

  // Keys at every level but those given, which are not yet there.
  void keysUpTo(EncryptionLevel highest) {
    // Relies on the numeric order of the levels: Initial, Handshake, 0-RTT, 1-RTT. Asking for
    // 1-RTT therefore makes 0-RTT keys available as well, which the tests of a client's close
    // count on. The Initial state is left as it is.
    cs.handshakeState = highest >= handshakeLevel ? keyState::available : keyState::notYetAvailable;
    cs.zeroRTTState = highest >= zeroRTTLevel ? keyState::available : keyState::notYetAvailable;
    cs.oneRTTState = highest >= oneRTTLevel ? keyState::available : keyState::notYetAvailable;
  }

  protocol::Perspective perspective;
  fakeCryptoSetup cs;
  std::unique_ptr<sealingManager> sealers;
  cryptoStreamImpl initialStream{false}, handshakeStream{false};
  fakePacketNumbers pns;
  fakeStreams streams;
  framerI framer{streams};
  fakeAckFrames acks;
  datagramQueue datagrams{[] {}, utils::Logger()};
  std::shared_ptr<retransmissionQueue> rq = newRetransmissionQueue();
  packetPacker packer;
};

// One packet as the receiving side found it.
struct received {
  EncryptionLevel level{};
  PacketNumber pn = 0;
  size_t size = 0;  // on the wire
  std::optional<wire::AckFrame> ack;
  std::vector<wire::Frame> frames;  // without the ACK and PADDING

  // Gives the first frame of type F, or null if the packet had none. The pointer goes into frames,
  // so it lives no longer than this object. ACKs are not found here; they are kept in ack.
  template <class F>
  const F* find() const {
    for (const auto& f : frames)
      if (const F* x = std::get_if<F>(&f)) return x;
    return nullptr;
  }
};

// The other side: unpacks and parses whole datagrams.
struct receiver {
  // The unpacker is told the length of its own side's connection ID, since that is the destination
  // ID in the packets it receives and short headers carry it without a length.
  explicit receiver(protocol::Perspective p)
      : cs(p, clientDestConnID),
        unpacker(cs, (p == protocol::PerspectiveClient ? clientConnID : serverConnID).Len()) {}

  // Walks the datagram packet by packet and returns the packets in wire order. A failure is
  // recorded with ADD_FAILURE, because gtest's ASSERT macros need a function returning void; the
  // packets read so far are returned, and the test's own check of their number or levels then
  // stops it.
  std::vector<received> datagram(std::span<const uint8_t> d) {
    std::vector<uint8_t> data(d.begin(), d.end());  // unpacked in place
    std::vector<received> out;
    std::span<uint8_t> rest(data);
    while (!rest.empty()) {
      received r;
      std::span<uint8_t> payload;
      if (wire::IsLongHeaderPacket(rest[0])) {
        wire::Header hdr;
        std::span<const uint8_t> packet, after;
        if (Error err = wire::ParsePacket(rest, hdr, packet, after)) {
          ADD_FAILURE() << "parse: " << err.message();
          return out;
        }
        // ParsePacket yields a const view, while unpacking needs writable bytes, so the same range
        // is taken again from rest. Limiting it to packet.size() keeps the packets coalesced
        // behind this one out of its ciphertext.
        auto p = unpacker.UnpackLongHeader(hdr, monotime{}, rest.first(packet.size()), v1);
        if (!p.ok()) {
          ADD_FAILURE() << "unpack: " << p.error().message();
          return out;
        }
        r.level = p->encryptionLevel;
        r.pn = p->hdr.PacketNumber;
        r.size = packet.size();
        payload = p->data;
        rest = rest.subspan(packet.size());
      } else {
        auto p = unpacker.UnpackShortHeader(monotime{}, rest);
        if (!p.ok()) {
          ADD_FAILURE() << "unpack: " << p.error().message();
          return out;
        }
        r.level = oneRTTLevel;
        r.pn = p->pn;
        r.size = rest.size();
        payload = p->data;
        // A short header has no length field, so its packet takes up the remainder of the datagram
        // and ends the loop.
        rest = {};
      }
      // Must run while data is alive: payload is a view into that local copy.
      parseFrames(payload, r);
      out.push_back(std::move(r));
    }
    return out;
  }

  // Splits the decrypted payload into frames and files them in r. The level is passed on to the
  // parser because the frames permitted in a packet depend on it.
  void parseFrames(std::span<const uint8_t> payload, received& r) {
    const EncryptionLevel level = r.level;
    while (!payload.empty()) {
      auto res = parser.ParseNext(payload, level, v1);
      if (!res.ok()) {
        ADD_FAILURE() << "frames: " << res.error().message();
        return;
      }
      payload = payload.subspan(res->Consumed);
      // Bytes consumed without a frame mean that just padding was left, so the payload is
      // finished.
      if (!res->Frame) break;
      if (auto** ack = std::get_if<wire::AckFrame*>(&*res->Frame)) {
        // Copies the ACK itself rather than the parser's pointer, so that r keeps its own ranges
        // when the next packet is parsed.
        r.ack = **ack;
      } else {
        r.frames.push_back(std::move(*res->Frame));
      }
    }
  }

  fakeCryptoSetup cs;
  packetUnpacker unpacker;
  wire::frameParser parser{true};
};

// A view into the packet's buffer, valid while p holds it. receiver::datagram copies the bytes
// before decrypting, so the same buffer can be inspected again afterwards.
std::span<const uint8_t> dataOf(const coalescedPacket& p) { return p.buffer->Data(); }

// Keeps wire order, so comparing the result with an expected list checks the order of coalescing
// as well as which levels are present.
std::vector<EncryptionLevel> levelsOf(const std::vector<received>& rs) {
  std::vector<EncryptionLevel> out;
  for (const auto& r : rs)
    out.push_back(r.level);
  return out;
}

// Every test gives back what it took from the shared pools.
class PacketPackerTest : public testing::Test {
 protected:
  // The senders are destroyed first, since frames or buffers they still hold would count as
  // outstanding. Packets and buffers local to a test are gone by now, as its body has returned.
  void TearDown() override {
    client.reset();
    server.reset();
    EXPECT_EQ(outstandingPoolObjects::Now(), before);
  }
  // Has to stay the first member: it is initialized before the senders below, so that whatever
  // they take from the pools is counted against them.
  outstandingPoolObjects before = outstandingPoolObjects::Now();
  std::optional<sender> client{std::in_place, protocol::PerspectiveClient};
  std::optional<sender> server{std::in_place, protocol::PerspectiveServer};
  receiver atServer{protocol::PerspectiveServer};
  receiver atClient{protocol::PerspectiveClient};
};

TEST_F(PacketPackerTest, ClientInitialFillsTheDatagram) {
  for (ByteCount size : {protocol::InitialPacketSizeIPv4, protocol::InitialPacketSizeIPv6}) {
    SCOPED_TRACE(size);
    // A new sender and receiver for each size, so that both runs start from an unused CRYPTO
    // stream and the same packet number.
    sender c(protocol::PerspectiveClient);
    c.keysUpTo(initialLevel);
    c.initialStream.Write(bytes(300));
    auto p = c.packer.PackCoalescedPacket(false, size, monotime{}, v1);
    ASSERT_TRUE(p.ok()) << p.error().message();
    // The result has two layers: an error if packing failed, and an empty value if there was
    // simply nothing to send. The tests check both before looking at the packet.
    ASSERT_TRUE(*p);
    EXPECT_EQ((*p)->buffer->Len(), size_t(size));
    receiver s(protocol::PerspectiveServer);
    auto rs = s.datagram(dataOf(**p));
    ASSERT_EQ(levelsOf(rs), std::vector<EncryptionLevel>{initialLevel});
    ASSERT_NE(rs[0].find<wire::CryptoFrame>(), nullptr);
    EXPECT_EQ(rs[0].find<wire::CryptoFrame>()->Data, bytes(300));
    ASSERT_EQ((*p)->longHdrPackets.size(), 1u);
    // The recorded length includes the padding, so with a single packet it equals the size of the
    // whole datagram.
    EXPECT_EQ((*p)->longHdrPackets[0].length, size);
    EXPECT_TRUE((*p)->longHdrPackets[0].IsAckEliciting());
  }
}

TEST_F(PacketPackerTest, ServerPadsOnlyAckElicitingInitials) {
  server->keysUpTo(initialLevel);
  // The arguments are the level, the smallest and largest packet number acknowledged, and whether
  // the ACK is due. A due ACK is enough to cause a packet; one that is not due has to wait for
  // other content, as AnAckNotYetDueRidesAlongWithData shows.
  server->acks.set(initialLevel, 0, 3, true);
  auto ackOnly = server->packer.PackCoalescedPacket(false, 1252, monotime{}, v1);
  ASSERT_TRUE(ackOnly.ok() && *ackOnly);
  EXPECT_LT((*ackOnly)->buffer->Len(), 100u) << "an ACK-only server Initial is not padded";
  auto rs = atClient.datagram(dataOf(**ackOnly));
  ASSERT_EQ(rs.size(), 1u);
  ASSERT_TRUE(rs[0].ack);
  EXPECT_EQ(rs[0].ack->LargestAcked(), 3);
  EXPECT_FALSE((*ackOnly)->longHdrPackets[0].IsAckEliciting());

  server->initialStream.Write(bytes(100));
  auto withData = server->packer.PackCoalescedPacket(false, 1252, monotime{}, v1);
  ASSERT_TRUE(withData.ok() && *withData);
  // The CRYPTO frame makes the packet ack-eliciting, and QUIC has a server expand datagrams with
  // such Initials as well, so the 100 bytes of data grow to the full 1252.
  EXPECT_EQ((*withData)->buffer->Len(), 1252u);
}

TEST_F(PacketPackerTest, HandshakeIsCoalescedOnlyWithRoomLeft) {
  const ByteCount max = 1252;
  bool sawCoalesced = false, sawAlone = false;
  // Moves the size of the Initial one byte at a time across the point where a second packet stops
  // being worthwhile. If a header size or MinCoalescedPacketSize changes, this range may have to
  // move with it.
  for (size_t n = 1060; n < 1110; n++) {
    sender s(protocol::PerspectiveServer);
    s.keysUpTo(handshakeLevel);
    s.initialStream.Write(bytes(n));
    s.handshakeStream.Write(bytes(50));
    auto p = s.packer.PackCoalescedPacket(false, max, monotime{}, v1);
    ASSERT_TRUE(p.ok() && *p);
    // The Initial packet before its padding.
    const ByteCount initialLen =
        testLongHeader(initialLevel, clientConnID, serverConnID, 0, 2).GetLength(v1) +
        wire::CryptoFrame{.Data = bytes(n)}.Length(v1) + 16;
    const bool coalesced = (*p)->longHdrPackets.size() == 2;
    // The comparison is strict: when the room left is exactly MinCoalescedPacketSize, the
    // Handshake packet is not added and the Initial travels alone.
    EXPECT_EQ(coalesced, initialLen < max - protocol::MinCoalescedPacketSize) << n;
    sawCoalesced |= coalesced;
    sawAlone |= !coalesced;
    EXPECT_EQ((*p)->buffer->Len(), size_t(max)) << "the Initial's padding fills the datagram";
    receiver c(protocol::PerspectiveClient);
    EXPECT_EQ(c.datagram(dataOf(**p)).size(), (*p)->longHdrPackets.size());
  }
  // Without this the loop could pass while testing one side of the boundary alone.
  EXPECT_TRUE(sawCoalesced && sawAlone);
}

// With the first argument true, packing stops after one packet. An ACK is due at Handshake and at
// 1-RTT, yet the datagram holds the Handshake packet and the 1-RTT ACK is not coalesced behind it.
TEST_F(PacketPackerTest, OnlyAckPacksTheFirstLevelWithAnAckDue) {
  server->keysUpTo(oneRTTLevel);
  server->acks.set(handshakeLevel, 0, 1, true);
  server->acks.set(oneRTTLevel, 0, 1, true);
  auto p = server->packer.PackCoalescedPacket(true, 1252, monotime{}, v1);
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_EQ(levelsOf(atClient.datagram(dataOf(**p))), std::vector<EncryptionLevel>{handshakeLevel});
}

TEST_F(PacketPackerTest, ZeroRTTAndOneRTTNeverShareADatagram) {
  // Handshake keys become available here too, but the Handshake stream has no data and no ACK is
  // due there, so no packet appears between the Initial and the 0-RTT one.
  client->keysUpTo(zeroRTTLevel);
  client->initialStream.Write(bytes(200));
  client->streams.addSendStream(0)->write(500);
  client->framer.AddActiveStream(0);
  auto early = client->packer.PackCoalescedPacket(false, 1252, monotime{}, v1);
  ASSERT_TRUE(early.ok() && *early);
  auto rs = atServer.datagram(dataOf(**early));
  EXPECT_EQ(levelsOf(rs), (std::vector<EncryptionLevel>{initialLevel, zeroRTTLevel}));
  // The padding sits inside the Initial packet, which comes first. Its amount therefore has to be
  // worked out after the size of the 0-RTT packet is known.
  EXPECT_EQ((*early)->buffer->Len(), 1252u);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_NE(rs[1].find<wire::StreamFramePtr>(), nullptr);
  EXPECT_FALSE(rs[1].ack) << "0-RTT packets carry no ACK";

  // With 1-RTT keys, no 0-RTT packet is built.
  client->cs.oneRTTState = keyState::available;
  client->initialStream.Write(bytes(200));
  client->streams.addSendStream(4)->write(500);
  client->framer.AddActiveStream(4);
  auto later = client->packer.PackCoalescedPacket(false, 1252, monotime{}, v1);
  ASSERT_TRUE(later.ok() && *later);
  EXPECT_EQ(levelsOf(atServer.datagram(dataOf(**later))),
            (std::vector<EncryptionLevel>{initialLevel, oneRTTLevel}));
  EXPECT_EQ((*later)->buffer->Len(), 1252u) << "the Initial's padding counts the 1-RTT packet";

  // A server never sends 0-RTT.
  server->keysUpTo(zeroRTTLevel);
  server->streams.addSendStream(1)->write(500);
  server->framer.AddActiveStream(1);
  auto none = server->packer.PackCoalescedPacket(false, 1252, monotime{}, v1);
  ASSERT_TRUE(none.ok());
  // Stream data is waiting and 0-RTT keys exist, but without 1-RTT keys the server has no packet
  // to put it in. That is reported as an empty result, not as an error.
  EXPECT_FALSE(*none);
}

TEST_F(PacketPackerTest, TheTwentiethAckOnlyPacketCarriesAPing) {
  auto pack = [&] {
    auto p = server->packer.PackAckOnlyPacket(1252, monotime{}, v1);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return atClient.datagram(p->buffer->Data());
  };
  // The second round shows that the packet with the PING sets the count back to zero, just as
  // other ack-eliciting content does.
  for (int round = 0; round < 2; round++) {
    for (int i = 1; i <= protocol::MaxNonAckElicitingAcks; i++) {
      server->acks.set(oneRTTLevel, 0, i, true);
      auto rs = pack();
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_TRUE(rs[0].frames.empty()) << i;
    }
    server->acks.set(oneRTTLevel, 0, 20, true);
    auto rs = pack();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_NE(rs[0].find<wire::PingFrame>(), nullptr);
  }
  // Any packet with another frame starts the count again.
  for (int i = 0; i < 10; i++) {
    server->acks.set(oneRTTLevel, 0, i, true);
    pack();
  }
  server->acks.set(oneRTTLevel, 0, 30, true);
  // The framer's queueing calls return a value that tests true on failure, so ASSERT_FALSE means
  // that the frame was accepted.
  ASSERT_FALSE(server->framer.QueueControlFrame(wire::MaxDataFrame{.MaximumData = 1}));
  packetBufferRef b = getPacketBuffer();
  ASSERT_TRUE(server->packer.AppendPacket(*b, 1252, monotime{}, v1).ok());
  for (int i = 1; i <= protocol::MaxNonAckElicitingAcks; i++) {
    server->acks.set(oneRTTLevel, 0, 30 + i, true);
    EXPECT_TRUE(pack()[0].frames.empty()) << i;
  }
  // The last ACK went out with the previous packet and none has been set since. Unlike
  // PackCoalescedPacket, this method reports having nothing to send as an error.
  EXPECT_EQ(server->packer.PackAckOnlyPacket(1252, monotime{}, v1).error(), errNothingToPack);
}

// A control frame queued with an owner (the connection-ID frames) keeps it, so that its
// acknowledgement reaches that owner; the others are resent through the retransmission queue.
TEST_F(PacketPackerTest, OwnedControlFramesKeepTheirHandler) {
  // The callbacks do nothing because the test compares handler pointers alone.
  struct owner final : ackhandler::FrameHandler {
    void OnAcked(wire::Frame) override {}
    void OnLost(wire::Frame) override {}
  };
  auto o = std::make_shared<owner>();
  ASSERT_FALSE(server->framer.QueueControlFrame(wire::MaxDataFrame{.MaximumData = 1}));
  ASSERT_FALSE(server->framer.QueueOwnedControlFrame(
      {.Frame = wire::RetireConnectionIDFrame{.SequenceNumber = 3}, .Handler = o}));
  packetBufferRef b = getPacketBuffer();
  auto p = server->packer.AppendPacket(*b, 1252, monotime{}, v1);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Frames->size(), 2u);
  // The frame queued second is first in the list: the framer hands out control frames starting
  // with the latest. The indices below depend on that.
  EXPECT_TRUE(std::holds_alternative<wire::RetireConnectionIDFrame>((*p->Frames)[0].Frame));
  EXPECT_EQ((*p->Frames)[0].Handler, o);
  // This frame was queued without an owner, so the packer filled in the retransmission queue's
  // handler. Had it done so for both frames, the loss or acknowledgement of RETIRE_CONNECTION_ID
  // would not reach its owner.
  EXPECT_EQ((*p->Frames)[1].Handler, server->rq->AppDataAckHandler());
}

TEST_F(PacketPackerTest, MTUProbeHasExactlyItsSize) {
  for (ByteCount size : {1253, 1400, 1452}) {
    auto p = server->packer.PackMTUProbePacket({.Frame = wire::PingFrame{}}, size, v1);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->buffer->Len(), size_t(size));
    // The size covers the header and the AEAD tag too; padding after the PING makes up the
    // difference.
    EXPECT_EQ(p->packet.Length, size);
    EXPECT_TRUE(p->packet.IsPathMTUProbePacket);
    auto rs = atClient.datagram(p->buffer->Data());
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_NE(rs[0].find<wire::PingFrame>(), nullptr);
  }
  // Beyond a packet buffer: refused, nothing written past it.
  EXPECT_FALSE(server->packer.PackMTUProbePacket({.Frame = wire::PingFrame{}}, 1500, v1).ok());
}

// A reason of 10 KB: every level's packet must still fit into the datagram.
TEST_F(PacketPackerTest, LongCloseReasonIsCutToFit) {
  std::string reason(10000, 'x');
  // A multi-byte character that a cut would split.
  for (size_t i = 1; i < reason.size(); i += 3)
    reason.replace(i, 2, "\xc3\xa9");
  // highest is passed to keysUpTo, and levels lists the packets expected in wire order. A client's
  // close goes out at each level with keys, so here 0-RTT and 1-RTT do share a datagram, unlike in
  // PackCoalescedPacket. A server leaves 0-RTT out.
  struct Case {
    const char* name;
    protocol::Perspective perspective;
    EncryptionLevel highest;
    bool application;
    std::vector<EncryptionLevel> levels;
  };
  const Case cases[] = {
      {"client Initial", protocol::PerspectiveClient, initialLevel, false, {initialLevel}},
      {"client Initial+Handshake",
       protocol::PerspectiveClient,
       handshakeLevel,
       false,
       {initialLevel, handshakeLevel}},
      {"client, every level",
       protocol::PerspectiveClient,
       oneRTTLevel,
       false,
       {initialLevel, handshakeLevel, zeroRTTLevel, oneRTTLevel}},
      {"server, every level",
       protocol::PerspectiveServer,
       oneRTTLevel,
       false,
       {initialLevel, handshakeLevel, oneRTTLevel}},
      {"server application close",
       protocol::PerspectiveServer,
       oneRTTLevel,
       true,
       {initialLevel, handshakeLevel, oneRTTLevel}},
      {"client application close",
       protocol::PerspectiveClient,
       oneRTTLevel,
       true,
       {initialLevel, handshakeLevel, zeroRTTLevel, oneRTTLevel}},
  };
  for (ByteCount max : {ByteCount(1200), ByteCount(1252), ByteCount(1452)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(max));
      sender s(c.perspective);
      s.keysUpTo(c.highest);
      auto p = c.application ? s.packer.PackApplicationClose(
                                   {.ErrorCode = 0x42, .ErrorMessage = reason}, max, v1)
                             : s.packer.PackConnectionClose({.FrameType = 0x08,
                                                             .ErrorCode = qerr::ProtocolViolation,
                                                             .ErrorMessage = reason},
                                                            max, v1);
      ASSERT_TRUE(p.ok()) << p.error().message();
      const size_t len = p->buffer->Len();
      EXPECT_LE(len, size_t(max));
      if (c.perspective == protocol::PerspectiveClient) {
        EXPECT_EQ(len, size_t(max)) << "a client pads";
      }
      // A server's close is not padded, so its length shows how well the reason uses the space.
      // The few bytes of slack allow for what is lost by cutting at whole characters.
      EXPECT_GT(len, size_t(max) - 8) << "the reason is not cut more than needed";
      receiver r(protocol::Opposite(c.perspective));
      auto rs = r.datagram(p->buffer->Data());
      ASSERT_EQ(levelsOf(rs), c.levels);
      for (const auto& pkt : rs) {
        const auto* cc = pkt.find<wire::ConnectionCloseFrame>();
        ASSERT_NE(cc, nullptr);
        const bool early = pkt.level == initialLevel || pkt.level == handshakeLevel;
        // An application's code and reason must not appear in Initial or Handshake packets, whose
        // peer is not yet confirmed. They carry the transport error APPLICATION_ERROR with an
        // empty reason instead, while the 0-RTT and 1-RTT packets carry the real close.
        if (c.application && early) {
          EXPECT_FALSE(cc->IsApplicationError);
          EXPECT_EQ(cc->ErrorCode, qerr::ApplicationErrorErrorCode);
          EXPECT_TRUE(cc->ReasonPhrase.empty());
          continue;
        }
        EXPECT_EQ(cc->IsApplicationError, c.application);
        // Each packet that may carry a reason gets some of it, so the first packet must not use up
        // the room that the later ones need.
        EXPECT_FALSE(cc->ReasonPhrase.empty());
        EXPECT_EQ(reason.compare(0, cc->ReasonPhrase.size(), cc->ReasonPhrase), 0);
        // The cut keeps whole characters: "x" is followed by the two bytes of "é".
        EXPECT_NE(uint8_t(cc->ReasonPhrase.back()), 0xc3);
      }
      for (const auto& lp : p->longHdrPackets)
        EXPECT_FALSE(lp.IsAckEliciting()) << "CONNECTION_CLOSE alone elicits no ACK";
    }
  }
}

TEST_F(PacketPackerTest, CloseReasons) {
  server->keysUpTo(oneRTTLevel);
  // Dropped keys are skipped like missing ones, so the close goes into a single 1-RTT packet.
  server->cs.initialState = keyState::dropped;
  server->cs.handshakeState = keyState::dropped;
  // 0x128 lies in the range 0x100 to 0x1ff, which QUIC reserves for TLS alerts: 0x100 plus alert
  // 0x28. The code is sent unchanged and just the local text is left out.
  auto tls = server->packer.PackConnectionClose(
      {.ErrorCode = 0x128, .ErrorMessage = "tls: bad certificate"}, 1252, v1);
  ASSERT_TRUE(tls.ok());
  auto rs = atClient.datagram(tls->buffer->Data());
  ASSERT_EQ(levelsOf(rs), std::vector<EncryptionLevel>{oneRTTLevel});
  EXPECT_EQ(rs[0].find<wire::ConnectionCloseFrame>()->ErrorCode, 0x128u);
  EXPECT_TRUE(rs[0].find<wire::ConnectionCloseFrame>()->ReasonPhrase.empty())
      << "a TLS alert goes without its text";

  auto pv = server->packer.PackConnectionClose(
      {.FrameType = 0x06, .ErrorCode = qerr::ProtocolViolation, .ErrorMessage = "bad"}, 1252, v1);
  ASSERT_TRUE(pv.ok());
  rs = atClient.datagram(pv->buffer->Data());
  ASSERT_EQ(rs.size(), 1u);
  // A short reason that is no TLS alert passes through whole, along with the type of the frame
  // that caused the error.
  EXPECT_EQ(
      *rs[0].find<wire::ConnectionCloseFrame>(),
      (wire::ConnectionCloseFrame{.ErrorCode = 0x0a, .FrameType = 0x06, .ReasonPhrase = "bad"}));

  // No level with keys: a datagram without packets.
  server->cs.oneRTTState = keyState::dropped;
  auto nothing = server->packer.PackConnectionClose({.ErrorCode = 1}, 1252, v1);
  // Success does not imply that there is a datagram to send. The buffer's length or the two packet
  // fields tell whether a close was packed.
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->longHdrPackets.empty());
  EXPECT_FALSE(nothing->shortHdrPacket);
  EXPECT_EQ(nothing->buffer->Len(), 0u);
}

TEST_F(PacketPackerTest, InitialRetransmissionsBeforeNewData) {
  client->keysUpTo(initialLevel);
  client->initialStream.Write(bytes(400));
  // Reports 100 bytes as lost directly to the Initial handler, which queues them for
  // retransmission. They were not sent before; they merely have the content of the start of the
  // stream.
  client->rq->InitialAckHandler()->OnLost(wire::CryptoFrame{.Offset = 0, .Data = bytes(100)});
  auto p = client->packer.PackCoalescedPacket(false, 1252, monotime{}, v1);
  ASSERT_TRUE(p.ok() && *p);
  auto rs = atServer.datagram(dataOf(**p));
  ASSERT_EQ(rs.size(), 1u);
  ASSERT_EQ(rs[0].frames.size(), 1u) << "only the retransmission, room left or not";
  EXPECT_EQ(std::get<wire::CryptoFrame>(rs[0].frames[0]).Data, bytes(100));
  // The frames carry the retransmission queue's handler of their level.
  EXPECT_EQ((*(*p)->longHdrPackets[0].frames)[0].Handler, client->rq->InitialAckHandler());
  // The 400 new bytes are still in the stream, although the datagram had room for them. They are
  // left for a later packet.
  EXPECT_TRUE(client->initialStream.HasData());
}

TEST_F(PacketPackerTest, AnAckNotYetDueRidesAlongWithData) {
  client->keysUpTo(initialLevel);
  client->acks.set(initialLevel, 0, 2, false);
  // An ACK that is not due does not cause a packet by itself. It is not used up by this attempt
  // either, as the packet below still carries it.
  EXPECT_FALSE(*client->packer.PackCoalescedPacket(false, 1252, monotime{}, v1));
  client->initialStream.Write(bytes(10));
  auto p = client->packer.PackCoalescedPacket(false, 1252, monotime{}, v1);
  ASSERT_TRUE(p.ok() && *p);
  auto rs = atServer.datagram(dataOf(**p));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].ack);
  EXPECT_NE(rs[0].find<wire::CryptoFrame>(), nullptr);
}

TEST_F(PacketPackerTest, ShortPayloadsArePaddedForTheSample) {
  // A PING (1 byte) with a 2-byte packet number: 1 byte of padding makes 4.
  server->rq->AddPing(oneRTTLevel);
  auto p = server->packer.MaybePackProbePacket(oneRTTLevel, 1252, monotime{}, v1);
  ASSERT_TRUE(p.ok() && *p);
  ASSERT_TRUE((*p)->shortHdrPacket);
  const auto& sh = *(*p)->shortHdrPacket;
  // 26 bytes in all: 1 for the first byte, 5 for the connection ID, 2 for the packet number, 2 for
  // the PING and its padding, and 16 for the AEAD tag. A 1-RTT probe is not padded to the datagram
  // size.
  EXPECT_EQ(sh.Length, ByteCount(1 + clientConnID.Len() + 2 + 2 + 16));
  EXPECT_EQ((*p)->buffer->Len(), size_t(sh.Length));
  auto rs = atClient.datagram(dataOf(**p));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_NE(rs[0].find<wire::PingFrame>(), nullptr);

  // Nothing to send: no probe and no error.
  auto none = server->packer.MaybePackProbePacket(oneRTTLevel, 1252, monotime{}, v1);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(PacketPackerTest, ProbePacketsAtTheHandshakeLevels) {
  client->keysUpTo(handshakeLevel);
  client->rq->AddPing(initialLevel);
  auto i = client->packer.MaybePackProbePacket(initialLevel, 1252, monotime{}, v1);
  ASSERT_TRUE(i.ok() && *i);
  EXPECT_EQ((*i)->buffer->Len(), 1252u) << "a client pads its Initial probe";
  client->rq->AddPing(handshakeLevel);
  auto h = client->packer.MaybePackProbePacket(handshakeLevel, 1252, monotime{}, v1);
  ASSERT_TRUE(h.ok() && *h);
  EXPECT_EQ(levelsOf(atServer.datagram(dataOf(**h))), std::vector<EncryptionLevel>{handshakeLevel});
  // Probes exist for Initial, Handshake and 1-RTT; another level ends the process. EXPECT_DEATH
  // runs the call in a child process, so the client here is not affected.
  EXPECT_DEATH((void)client->packer.MaybePackProbePacket(zeroRTTLevel, 1252, monotime{}, v1),
               "unknown encryption level");
}

TEST_F(PacketPackerTest, NothingToPack) {
  client->keysUpTo(oneRTTLevel);
  auto none = client->packer.PackCoalescedPacket(false, 1252, monotime{}, v1);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  packetBufferRef b = getPacketBuffer();
  EXPECT_EQ(client->packer.AppendPacket(*b, 1252, monotime{}, v1).error(), errNothingToPack);
  EXPECT_EQ(b->Len(), 0u);
  client->cs.oneRTTState = keyState::notYetAvailable;
  // There is still nothing to pack, yet the missing keys are what is reported: the sealer is
  // fetched before the content is collected.
  EXPECT_EQ(client->packer.AppendPacket(*b, 1252, monotime{}, v1).error(),
            handshake::ErrKeysNotYetAvailable);
}

TEST_F(PacketPackerTest, DatagramFramesThatDoNotFitWait) {
  // Queued by hand: neither program sends DATAGRAM frames.
  datagramQueuePeer::queue(server->datagrams, {.DataLenPresent = true, .Data = bytes(1300)});
  // The ACK gives the packet a reason to exist. The packer can then send it without the DATAGRAM
  // frame, which does not fit at 1252 bytes.
  server->acks.set(oneRTTLevel, 0, 5, true);
  packetBufferRef b = getPacketBuffer();
  ASSERT_TRUE(server->packer.AppendPacket(*b, 1252, monotime{}, v1).ok());
  auto rs = atClient.datagram(b->Data());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].ack);
  EXPECT_EQ(rs[0].find<wire::DatagramFrame>(), nullptr);
  EXPECT_NE(server->datagrams.Peek(), nullptr) << "still queued";

  packetBufferRef larger = getPacketBuffer();
  // No ACK is due any more, so the DATAGRAM frame alone accounts for this packet. With 1452 bytes
  // the 1300 bytes of data fit, and the frame leaves the queue once it is packed.
  ASSERT_TRUE(server->packer.AppendPacket(*larger, 1452, monotime{}, v1).ok());
  rs = atClient.datagram(larger->Data());
  ASSERT_EQ(rs.size(), 1u);
  ASSERT_NE(rs[0].find<wire::DatagramFrame>(), nullptr);
  EXPECT_EQ(rs[0].find<wire::DatagramFrame>()->Data, bytes(1300));
  EXPECT_EQ(server->datagrams.Peek(), nullptr);
}

TEST_F(PacketPackerTest, PacketNumbersArePoppedAfterSealing) {
  // The arrays of the fake are indexed by level minus one. With popOffset at 1, Peek gives 1000
  // and Pop gives 1001. The packet has been built with the peeked number by then, so the mismatch
  // must come back as an error.
  server->pns.next[oneRTTLevel - 1] = 1000;
  server->pns.popOffset = 1;
  ASSERT_FALSE(server->framer.QueueControlFrame(wire::PingFrame{}));
  packetBufferRef b = getPacketBuffer();
  EXPECT_EQ(server->packer.AppendPacket(*b, 1252, monotime{}, v1).error().message(),
            "packetPacker BUG: Peeked and Popped packet numbers do not match: expected 1000, got "
            "1001");
}

TEST_F(PacketPackerTest, PacketNumbersAcrossEpochs) {
  // The sender's packet numbers and lengths, as the sent-packet handler would choose them.
  struct Case {
    PacketNumber pn;
    protocol::PacketNumberLen len;
  };
  // The order matters, because one receiver sees the whole sequence and completes a truncated
  // number from the highest one it has received. 256 in one byte is 0x00 on the wire: after 255 it
  // reads as 256, but to a receiver without earlier packets it would be 0.
  const Case sequence[] = {{250, 1},
                           {255, 1},
                           {256, 1},
                           {65535, 2},
                           {65536, 2},
                           {(1ll << 24) - 1, 3},
                           {(1ll << 24), 3},
                           {(1ll << 31) + 5, 4},
                           {(1ll << 31) + 6, 1}};
  for (const auto& c : sequence) {
    server->pns.next[oneRTTLevel - 1] = c.pn;
    server->pns.pnLen[oneRTTLevel - 1] = c.len;
    ASSERT_FALSE(server->framer.QueueControlFrame(wire::PingFrame{}));
    packetBufferRef b = getPacketBuffer();
    auto p = server->packer.AppendPacket(*b, 1252, monotime{}, v1);
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto rs = atClient.datagram(b->Data());
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].pn, c.pn);
  }
}

TEST_F(PacketPackerTest, SegmentationOffloadBatches) {
  // Full-size packets back to back into one large buffer; the buffer bounds the batch.
  auto stream = server->streams.addSendStream(1);
  // 1 MiB is more than the large buffer holds, so the loop below ends because of the buffer and
  // not because the stream ran dry.
  stream->write(1 << 20);
  server->framer.AddActiveStream(1);
  packetBufferRef b = getLargePacketBuffer();
  const ByteCount max = 1452;
  size_t packets = 0;
  for (;;) {
    const size_t before = b->Len();
    auto p = server->packer.AppendPacket(*b, max, monotime{}, v1);
    if (!p.ok()) {
      EXPECT_EQ(b->Len(), before) << "a packet that does not fit leaves the buffer as it was";
      break;
    }
    // Segmentation offload cuts the buffer at a fixed size, so a packet that came out shorter
    // would shift the start of those behind it.
    EXPECT_EQ(b->Len() - before, size_t(max));
    EXPECT_EQ(p->Length, max);
    packets++;
  }
  EXPECT_EQ(packets, size_t(protocol::MaxLargePacketBufferSize / max));
  // Each segment unpacks on its own.
  for (size_t i = 0; i < packets; i++) {
    auto rs = atClient.datagram(b->Data().subspan(i * size_t(max), size_t(max)));
    ASSERT_EQ(rs.size(), 1u);
    const auto* sf = rs[0].find<wire::StreamFramePtr>();
    ASSERT_NE(sf, nullptr);
    // A stream frame that ends its packet can leave out its length, as the end of the packet
    // bounds it. Here one frame fills each packet, which saves those bytes.
    EXPECT_FALSE((*sf)->DataLenPresent);
  }
}

TEST_F(PacketPackerTest, RegisteredPacketsHandTheirFramesOn) {
  // The real sent-packet handler takes the packer's frame lists, so packing allocates nothing
  // for them once records were recycled, and the frames come back through their handlers.
  utils::RTTStats rtt;
  auto [sent, rcvd] = ackhandler::NewAckHandler(0, 1252, rtt, true, protocol::PerspectiveServer,
                                                nullptr, utils::Logger());
  // Packet numbers come from the real handler here, and the same handler is told of each packet
  // through SentPacket below.
  auto pns = newPacketNumberManager(*sent);
  fakeCryptoSetup cs(protocol::PerspectiveServer, clientDestConnID);
  auto sealers = newSealingManager(cs);
  cryptoStreamImpl initialStream(false), handshakeStream(false);
  fakeStreams streams;
  framerI framer(streams);
  auto acks = newAckFrameSource(*rcvd);
  datagramQueue datagrams([] {}, utils::Logger());
  auto rq = newRetransmissionQueue();
  packetPacker packer(
      serverConnID, [] { return clientConnID; }, protocol::PerspectiveServer, *sealers,
      initialStream, handshakeStream, *pns, framer, *acks, datagrams, *rq);
  // Ten packets of 1252 bytes come to 12520, so 20000 bytes of stream data keep the loop supplied
  // to its end.
  streams.addSendStream(1)->write(20000);
  framer.AddActiveStream(1);
  ASSERT_FALSE(framer.QueueControlFrame(wire::MaxDataFrame{.MaximumData = 1 << 20}));
  const monotime now = platform::base::Now();
  for (int i = 0; i < 10; i++) {
    packetBufferRef b = getPacketBuffer();
    auto p = packer.AppendPacket(*b, 1252, now, v1);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_TRUE(p->IsAckEliciting());
    sent->SentPacket(now, p->PacketNumber, protocol::InvalidPacketNumber,
                     std::move(*p->StreamFrames), std::move(*p->Frames), oneRTTLevel, p->Length,
                     false);
    // SentPacket takes the contents by move. The packer's lists must be left empty, or frames of
    // this packet could be mixed into the next one that uses them.
    EXPECT_TRUE(p->StreamFrames->empty() && p->Frames->empty());
    auto rs = atClient.datagram(b->Data());
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].pn, p->PacketNumber);
  }
}

}  // namespace
}  // namespace quic
