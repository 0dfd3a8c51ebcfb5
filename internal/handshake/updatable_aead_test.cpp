#include "internal/handshake/updatable_aead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "internal/handshake/hkdf.h"
#include "internal/handshake/testpump.h"
#include "internal/qerr/errors.h"
#include "logging/mock_tracer.h"
#include "platform/base/bigendian.h"
#include "platform/base/text.h"
#include "platform/crypto/testutil.h"

namespace quic::handshake {

// Reaches the state that a test needs without sending millions of packets.
struct updatableAEADTestPeer {
  static void setInvalidPacketCount(updatableAEAD& a, uint64_t n) { a.invalidPacketCount = n; }
  static void setNumSent(updatableAEAD& a, uint64_t n) { a.numSentWithCurrentKey = n; }
  // A key update that ignores every rule: a misbehaving peer.
  static void forceRoll(updatableAEAD& a) { a.rollKeys(); }
  // Which keys exist: the current write keys, the next phase's read and write keys.
  static std::array<bool, 3> made(const updatableAEAD& a) {
    return {a.sendAEAD.has_value() && a.headerEncrypter != nullptr, a.nextRcvAEAD.has_value(),
            a.nextSendAEAD.has_value()};
  }
};

namespace {

using platform::base::Hex;
using platform::crypto::testing::FromHex;
using protocol::KeyPhaseOne;
using protocol::KeyPhaseZero;
using protocol::PacketNumber;
using protocol::Version1;
using protocol::Version2;
using testing::intervalOverride;
using ::testing::NiceMock;
using testing::Open1RTT;
using testing::Seal1RTT;
using testing::ShortPacket;
using testing::transportError;
using namespace std::chrono_literals;

const std::vector<uint8_t> payload = {'1', '-', 'R', 'T', 'T', ' ', 'p', 'a', 'y', 'l', 'o', 'a'};

// Two ends of one connection's 1-RTT keys.
struct Keys {
  utils::RTTStats rtt;  // 200 ms PTO: no sample
  std::shared_ptr<NiceMock<logging::MockConnectionTracer>> clientTracer =
      std::make_shared<NiceMock<logging::MockConnectionTracer>>();
  std::shared_ptr<NiceMock<logging::MockConnectionTracer>> serverTracer =
      std::make_shared<NiceMock<logging::MockConnectionTracer>>();
  updatableAEAD client, server;
  PacketNumber clientPN = 0, serverPN = 0;
  monotime now = monotime{} + 1h;

  explicit Keys(uint16_t suiteID = 0x1301, protocol::VersionNumber v = Version1)
      : client(rtt, clientTracer, {}, v), server(rtt, serverTracer, {}, v) {
    const cipherSuite& s = getCipherSuite(suiteID);
    std::vector<uint8_t> c2s(platform::crypto::HashSize(s.Hash), 0x11);
    std::vector<uint8_t> s2c(platform::crypto::HashSize(s.Hash), 0x22);
    client.SetWriteKey(s, c2s);
    client.SetReadKey(s, s2c);
    server.SetReadKey(s, c2s);
    server.SetWriteKey(s, s2c);
  }
  void Confirm() {
    client.SetHandshakeConfirmed();
    server.SetHandshakeConfirmed();
  }
  ShortPacket FromClient() { return Seal1RTT(client, clientPN++, payload); }
  ShortPacket FromServer() { return Seal1RTT(server, serverPN++, payload); }
  // Sends n packets from client to server (or the reverse); each must open.
  void Send(bool fromClient, int n) {
    for (int i = 0; i < n; i++) {
      ShortPacket p = fromClient ? FromClient() : FromServer();
      auto r = Open1RTT(fromClient ? server : client, p, now);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(*r, payload);
    }
  }
  // Both in phase 1 after a client-initiated update that the server followed and the client
  // saw confirmed.
  void ToPhase1() {
    Confirm();
    Send(true, int(FirstKeyUpdateInterval.load()));
    ASSERT_EQ(client.KeyPhase(), KeyPhaseOne);
    Send(true, 1);
    Send(false, 1);
  }
};

TEST(UpdatableAEAD, FirstUpdateAfterFirstKeyUpdateIntervalPackets) {
  struct row {
    const char* name;
    bool bySending;  // the initiator counted sealed packets, else opened ones
  };
  for (const row& r : {row{"sealed", true}, row{"opened", false}}) {
    SCOPED_TRACE(r.name);
    Keys k;
    // Before confirmation nothing happens, whatever the counts.
    k.Send(true, 250);
    EXPECT_EQ(k.client.KeyPhase(), KeyPhaseZero);
    EXPECT_EQ(k.server.KeyPhase(), KeyPhaseZero);

    // The client sends; the side that counts is confirmed.
    Keys c;
    updatableAEAD& initiator = r.bySending ? c.client : c.server;
    auto& tracer = r.bySending ? *c.clientTracer : *c.serverTracer;
    initiator.SetHandshakeConfirmed();
    c.Send(true, 99);
    EXPECT_EQ(initiator.KeyPhase(), KeyPhaseZero);
    c.Send(true, 1);
    EXPECT_CALL(tracer, UpdatedKey(protocol::KeyPhase(1), false));
    EXPECT_EQ(initiator.KeyPhase(), KeyPhaseOne);
    EXPECT_EQ(initiator.KeyPhase(), KeyPhaseOne) << "one update only";
  }
}

TEST(UpdatableAEAD, PeerFollowsAndOldKeysAreDroppedAfterThreePTOs) {
  Keys k;
  // Packets of phase 0 that arrive after the update, from both sides.
  std::vector<ShortPacket> lateFromServer = {k.FromServer(), k.FromServer()};
  k.Confirm();
  std::vector<ShortPacket> lateFromClient;
  for (int i = 0; i < 100; i++)
    lateFromClient.push_back(k.FromClient());
  ASSERT_EQ(k.client.KeyPhase(), KeyPhaseOne);
  ShortPacket first1 = k.FromClient();
  ASSERT_EQ(first1.keyPhase, KeyPhaseOne);

  EXPECT_CALL(*k.serverTracer, UpdatedKey(protocol::KeyPhase(1), true));
  auto r = Open1RTT(k.server, first1, k.now);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(k.server.KeyPhase(), KeyPhaseOne) << "the follower is in phase 1 without updating";

  // The follower: reordered phase-0 packets still open with the previous key, until three
  // PTOs (3 x 200 ms) after the packet that started the phase.
  ASSERT_TRUE(Open1RTT(k.server, lateFromClient[0], k.now + 599ms).ok());
  EXPECT_CALL(*k.serverTracer, DroppedKey(protocol::KeyPhase(0)));
  EXPECT_EQ(Open1RTT(k.server, lateFromClient[1], k.now + 601ms).error(), ErrKeysDropped);

  // The initiator: the timer starts with the peer's first phase-1 packet.
  ShortPacket reply = k.FromServer();
  EXPECT_EQ(reply.keyPhase, KeyPhaseOne);
  ASSERT_TRUE(Open1RTT(k.client, reply, k.now + 1s).ok());
  ASSERT_TRUE(Open1RTT(k.client, lateFromServer[0], k.now + 1s + 599ms).ok());
  EXPECT_CALL(*k.clientTracer, DroppedKey(protocol::KeyPhase(0)));
  EXPECT_EQ(Open1RTT(k.client, lateFromServer[1], k.now + 1s + 601ms).error(), ErrKeysDropped);
}

TEST(UpdatableAEAD, LaterUpdatesWaitForAnAcknowledgementOfTheCurrentPhase) {
  Keys k;
  k.ToPhase1();
  intervalOverride interval(KeyUpdateInterval, 10);
  PacketNumber firstOfPhase1 = k.clientPN - 1;
  k.Send(true, 20);
  EXPECT_EQ(k.client.KeyPhase(), KeyPhaseOne) << "no acknowledgement of phase 1 yet";
  ASSERT_FALSE(k.client.SetLargestAcked(firstOfPhase1 - 1));
  EXPECT_EQ(k.client.KeyPhase(), KeyPhaseOne) << "acknowledged packet is from phase 0";
  ASSERT_FALSE(k.client.SetLargestAcked(firstOfPhase1));
  // The previous key is still held (the drop time is 600 ms away): it goes now.
  EXPECT_CALL(*k.clientTracer, DroppedKey(protocol::KeyPhase(0)));
  EXPECT_CALL(*k.clientTracer, UpdatedKey(protocol::KeyPhase(2), false));
  EXPECT_EQ(k.client.KeyPhase(), KeyPhaseZero);
  k.Send(true, 1);
  EXPECT_EQ(k.server.KeyPhase(), KeyPhaseZero) << "server followed to phase 2";
}

TEST(UpdatableAEAD, AcknowledgementWithoutPeerUpdateIsKeyUpdateError) {
  Keys k;
  k.Confirm();
  k.Send(true, 100);
  ASSERT_EQ(k.client.KeyPhase(), KeyPhaseOne);
  ShortPacket p = k.FromClient();
  // The peer acknowledges our phase-1 packet while still sending phase 0.
  Error err = k.client.SetLargestAcked(p.pn);
  const auto* te = transportError(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::KeyUpdateError);
  EXPECT_EQ(te->ErrorMessage, "received ACK for key phase 1, but peer didn't update keys");
}

TEST(UpdatableAEAD, PeerUpdatingTwiceBeforeWeSentIsKeyUpdateError) {
  Keys k;
  k.Confirm();
  k.Send(true, 100);
  ASSERT_EQ(k.client.KeyPhase(), KeyPhaseOne);
  k.Send(true, 1);  // server follows to phase 1, sends nothing in it
  updatableAEADTestPeer::forceRoll(k.client);
  ShortPacket p = k.FromClient();
  auto r = Open1RTT(k.server, p, k.now);
  Error err = r.error();
  const auto* te = transportError(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::KeyUpdateError);
  EXPECT_EQ(te->ErrorMessage, "keys updated too quickly");
}

TEST(UpdatableAEAD, IntegrityLimit) {
  struct row {
    uint16_t suite;
    uint64_t limit;
  };
  for (const row& r : {row{0x1301, uint64_t(1) << 52}, row{0x1302, uint64_t(1) << 52},
                       row{0x1303, uint64_t(1) << 36}}) {
    SCOPED_TRACE(r.suite);
    Keys k(r.suite);
    updatableAEADTestPeer::setInvalidPacketCount(k.server, r.limit - 2);
    ShortPacket p = k.FromClient();
    p.bytes.back() ^= 1;
    EXPECT_EQ(Open1RTT(k.server, p, k.now).error(), ErrDecryptionFailed) << "failure limit - 1";
    auto limited = Open1RTT(k.server, p, k.now);
    Error err = limited.error();
    const auto* te = transportError(err);
    ASSERT_NE(te, nullptr) << limited.error().message();
    EXPECT_EQ(te->ErrorCode, qerr::AEADLimitReached);
    EXPECT_EQ(te->ErrorMessage, "");
  }
}

// KeyUpdateInterval 2^24 (the programs' setting) exceeds AES-GCM's confidentiality limit of
// 2^23 packets: AES keys are updated after 2^22 sealed packets all the same.
TEST(UpdatableAEAD, ConfidentialityLimitCapsTheKeyUpdateInterval) {
  intervalOverride interval(KeyUpdateInterval, uint64_t(1) << 24);
  struct row {
    uint16_t suite;
    uint64_t updateAfter;
  };
  for (const row& r : {row{0x1301, uint64_t(1) << 22}, row{0x1302, uint64_t(1) << 22},
                       row{0x1303, uint64_t(1) << 24}}) {
    SCOPED_TRACE(r.suite);
    Keys k(r.suite);
    k.ToPhase1();
    ASSERT_FALSE(k.client.SetLargestAcked(k.clientPN - 1));
    updatableAEADTestPeer::setNumSent(k.client, r.updateAfter - 2);
    k.Send(true, 1);
    EXPECT_EQ(k.client.KeyPhase(), KeyPhaseOne);
    k.Send(true, 1);
    EXPECT_EQ(k.client.KeyPhase(), KeyPhaseZero) << "phase 2 after the threshold";
    k.Send(true, 1);
    EXPECT_EQ(k.server.KeyPhase(), KeyPhaseZero);
  }
}

// The next phase's secret is HKDF-Expand-Label(secret, label, "", hash length): RFC 9001
// appendix A.5 publishes the "quic ku" value for its ChaCha20 secret. A packet sealed after an
// update must open with keys of that secret, under the first secret's header protection.
TEST(UpdatableAEAD, NextPhaseSecretOfTheVersion) {
  const auto secret = FromHex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  const std::string v1ku = "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9";
  const cipherSuite& suite = getCipherSuite(0x1303);
  EXPECT_EQ(Hex(hkdfExpandLabel(suite.Hash, secret, {}, "quic ku", 32)), v1ku);

  struct row {
    const char* name;
    protocol::VersionNumber v;
    std::vector<uint8_t> next;
  };
  const row rows[] = {
      {"v1", Version1, FromHex(v1ku)},
      {"v2", Version2, hkdfExpandLabel(suite.Hash, secret, {}, "quicv2 ku", 32)},
  };
  EXPECT_NE(Hex(rows[1].next), v1ku);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    utils::RTTStats rtt;
    updatableAEAD a(rtt, nullptr, {}, r.v);
    a.SetWriteKey(suite, secret);
    a.SetReadKey(suite, secret);
    a.SetHandshakeConfirmed();
    for (PacketNumber pn = 0; pn < 100; pn++)
      (void)Seal1RTT(a, pn, payload);
    ShortPacket p = Seal1RTT(a, 100, payload);
    ASSERT_EQ(p.keyPhase, KeyPhaseOne);

    auto hp = newHeaderProtector(suite, secret, false, r.v);
    std::span<uint8_t> b(p.bytes);
    hp->DecryptHeader(b.subspan(5, 16), p.bytes[0], b.subspan(1, 4));
    EXPECT_EQ(p.bytes[0] & 0x04, 0x04);
    xorNonceAEAD next = createAEAD(suite, r.next, r.v);
    std::array<uint8_t, 8> nonce{};
    platform::base::StoreBE64(nonce.data(), 100);
    auto n = next.Open(b.subspan(5), nonce, b.subspan(5), b.first(5));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 5, b.begin() + 5 + ptrdiff_t(*n)), payload);
  }
}

// Keys are made when first needed: the write keys with the first packet sealed, the next
// phase's with an update this side initiates or with the first packet that may start one (kept
// even when it does not open, so that garbage cannot make them again and again).
TEST(UpdatableAEAD, KeysAreMadeWhenFirstNeeded) {
  using made = std::array<bool, 3>;  // write keys, next read, next write
  Keys k;
  EXPECT_EQ(updatableAEADTestPeer::made(k.client), (made{false, false, false}));
  ShortPacket first = k.FromClient();
  EXPECT_EQ(updatableAEADTestPeer::made(k.client), (made{true, false, false}));
  ASSERT_TRUE(Open1RTT(k.server, first, k.now).ok());
  EXPECT_EQ(updatableAEADTestPeer::made(k.server), (made{false, false, false}));

  // A packet with the other key-phase bit (here: forged) is tried with the next read keys.
  ShortPacket forged = k.FromClient();
  forged.bytes[0] ^= 0x04;  // under header protection: flips the decrypted bit
  EXPECT_EQ(Open1RTT(k.server, forged, k.now).error(), ErrDecryptionFailed);
  EXPECT_EQ(updatableAEADTestPeer::made(k.server), (made{false, true, false}));
  EXPECT_EQ(k.server.KeyPhase(), KeyPhaseZero);

  // An update this side initiates makes both next keys, and the phase after that waits.
  k.Confirm();
  k.Send(true, 98);
  EXPECT_EQ(updatableAEADTestPeer::made(k.client), (made{true, false, false}));
  ASSERT_EQ(k.client.KeyPhase(), KeyPhaseOne);
  EXPECT_EQ(updatableAEADTestPeer::made(k.client), (made{true, false, false}));
  k.Send(true, 1);
  EXPECT_EQ(k.server.KeyPhase(), KeyPhaseOne) << "the server followed";
  EXPECT_EQ(updatableAEADTestPeer::made(k.server), (made{true, false, false}));
  k.Send(false, 1);
}

// Key updates initiated by either side in turn, over several phases, for every suite and both
// versions: each side's packets of phase n open with keys derived independently from the n-th
// successor of its first secret, under the first secret's header protection.
TEST(UpdatableAEAD, KeyUpdatesBothWaysOverSeveralPhases) {
  intervalOverride first(FirstKeyUpdateInterval, 2);
  intervalOverride every(KeyUpdateInterval, 2);
  for (uint16_t suiteID : {0x1301, 0x1302, 0x1303}) {
    for (protocol::VersionNumber v : {Version1, Version2}) {
      SCOPED_TRACE(fmt::format("suite {:#x}, version {:#x}", suiteID, v.value));
      const cipherSuite& suite = getCipherSuite(suiteID);
      const size_t hashLen = platform::crypto::HashSize(suite.Hash);
      Keys k(suiteID, v);
      k.Confirm();
      // The n-th secret of each direction, derived here without updatableAEAD.
      std::vector<uint8_t> c2s0(hashLen, 0x11), s2c0(hashLen, 0x22);
      std::vector<uint8_t> c2s = c2s0, s2c = s2c0;
      auto opensIndependently = [&](ShortPacket p, const std::vector<uint8_t>& firstSecret,
                                    const std::vector<uint8_t>& phaseSecret) {
        auto hp = newHeaderProtector(suite, firstSecret, false, v);
        std::span<uint8_t> b(p.bytes);
        hp->DecryptHeader(b.subspan(5, 16), p.bytes[0], b.subspan(1, 4));
        xorNonceAEAD aead = createAEAD(suite, phaseSecret, v);
        std::array<uint8_t, 8> nonce{};
        platform::base::StoreBE64(nonce.data(), uint64_t(p.pn));
        return aead.Open(b.subspan(5), nonce, b.subspan(5), b.first(5)).ok();
      };
      for (int phase = 1; phase <= 6; phase++) {
        SCOPED_TRACE(phase);
        bool clientInitiates = phase % 2 == 1;
        updatableAEAD& initiator = clientInitiates ? k.client : k.server;
        const protocol::KeyPhaseBit want = phase % 2 ? KeyPhaseOne : KeyPhaseZero;
        c2s = hkdfExpandLabel(suite.Hash, c2s, {}, hkdfKeyUpdateLabel(v), hashLen);
        s2c = hkdfExpandLabel(suite.Hash, s2c, {}, hkdfKeyUpdateLabel(v), hashLen);
        // The initiator sends until its update is due; the peer follows on its first packet.
        int sent = 0;
        while (initiator.KeyPhase() != want && sent < 10) {
          k.Send(clientInitiates, 1);
          sent++;
        }
        ASSERT_EQ(initiator.KeyPhase(), want);
        ShortPacket p = clientInitiates ? k.FromClient() : k.FromServer();
        EXPECT_TRUE(
            opensIndependently(p, clientInitiates ? c2s0 : s2c0, clientInitiates ? c2s : s2c));
        ASSERT_TRUE(Open1RTT(clientInitiates ? k.server : k.client, p, k.now).ok());
        ShortPacket answer = clientInitiates ? k.FromServer() : k.FromClient();
        EXPECT_EQ(answer.keyPhase, want) << "the peer followed";
        EXPECT_TRUE(
            opensIndependently(answer, clientInitiates ? s2c0 : c2s0, clientInitiates ? s2c : c2s));
        ASSERT_TRUE(Open1RTT(initiator, answer, k.now).ok());
        // Both acknowledge the other's packet of the new phase (the follower once it got one
        // counted in the phase, the packet that made it follow is not): either may update next.
        ASSERT_FALSE(initiator.SetLargestAcked(p.pn));
        k.Send(clientInitiates, 1);
        ASSERT_FALSE((clientInitiates ? k.server : k.client).SetLargestAcked(answer.pn));
      }
    }
  }
}

TEST(UpdatableAEAD, PacketNumbersExpandAgainstTheLargestOpened) {
  Keys k;
  EXPECT_EQ(k.server.DecodePacketNumber(0xff, 1), 0xff) << "against 0 before any packet";
  k.clientPN = 1000;
  k.Send(true, 1);
  EXPECT_EQ(k.server.DecodePacketNumber(0xea, 1), 1002);
  ShortPacket bad = k.FromClient();
  bad.bytes.back() ^= 1;
  ASSERT_FALSE(Open1RTT(k.server, bad, k.now).ok());
  EXPECT_EQ(k.server.DecodePacketNumber(0xea, 1), 1002) << "a failed open changes nothing";
}

}  // namespace
}  // namespace quic::handshake
