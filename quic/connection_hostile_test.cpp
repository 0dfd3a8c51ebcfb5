// A hostile peer: scripted datagrams into a real server connection, under the virtual clock.
// After a real handshake, nothing of the real client reaches the server any more and nothing of
// the server reaches the client: the test speaks for the client with its 1-RTT keys, and never
// acknowledges anything.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/handshake/initial_aead.h"
#include "internal/qerr/errors.h"
#include "platform/tls/testcerts.h"
#include "quic/connection_testing.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;

wire::Frame streamFrame(protocol::StreamID id, protocol::ByteCount offset, size_t len,
                        bool fin = false) {
  wire::StreamFramePtr f = wire::GetStreamFrame();
  f->StreamID = id;
  f->Offset = offset;
  f->Data.assign(len, 0x61);
  f->Fin = fin;
  f->DataLenPresent = true;
  return wire::Frame(std::move(f));
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    o.tracer = [this](side s) { return s == side::server ? serverTrace : nullptr; };
    o.server.EnableDatagrams = true;
    p = std::make_unique<connPair>(o);
    p->Dial();
    ASSERT_TRUE(p->RunUntilHandshakeConfirmed());
    const std::vector<datagram> sent = p->Sent();
    serverID = lastShortHeaderDest(sent, side::client);
    for (const datagram& d : sent) {
      if (d.from != side::server || !wire::IsLongHeaderPacket(d.bytes[0])) continue;
      wire::Header h;
      std::span<const uint8_t> packet, rest;
      if (!wire::ParsePacket(d.bytes, h, packet, rest)) {
        firstServerID = h.SrcConnectionID;
        break;
      }
    }
    server = p->Server();
    p->SetFilter([](const datagram&) { return false; });
  }
  void TearDown() override {
    server.reset();
    p.reset();
    EXPECT_EQ(unbalanced(pools), "");
  }

  // One 1-RTT packet from "the client" to id.
  void send(std::span<const uint8_t> payload, uint8_t firstByteBits = 0,
            const protocol::ConnectionID* id = nullptr) {
    auto sealer = connectionPeer::cryptoSetup(*p->Client()).Get1RTTSealer();
    ASSERT_TRUE(sealer.ok());
    p->Inject(side::server, sealShortHeaderPacket(**sealer, id ? *id : serverID, nextPN++, payload,
                                                  firstByteBits));
  }

  // The sequence number of an ID the server issued (0: its first).
  uint64_t seqOf(const protocol::ConnectionID& id) {
    for (const std::string& e : serverTrace->Matching("sent NEW_CONNECTION_ID ")) {
      if (e.ends_with(" " + id.String())) {
        return std::stoull(e.substr(std::string("sent NEW_CONNECTION_ID ").size()));
      }
    }
    return 0;
  }

  const qerr::TransportError* closedWith() {
    closeErr = server->Context().Err();
    return As<qerr::TransportError>(closeErr);
  }

  poolCounts pools = poolCounts::Now();
  std::shared_ptr<eventTracer> serverTrace = std::make_shared<eventTracer>();
  pairOptions o;
  std::unique_ptr<connPair> p;
  std::shared_ptr<connection> server;
  protocol::ConnectionID serverID, firstServerID;
  protocol::PacketNumber nextPN = 1 << 20;  // far beyond the real client's numbers
  Error closeErr;
};

// Every PATH_CHALLENGE asks for a PATH_RESPONSE; only the latest one waits to be sent, so a peer
// that never acknowledges cannot make the responses pile up (beyond 4096 queued control frames
// the connection would close).
TEST_F(HostilePeerTest, PathChallengeFloodStaysBounded) {
  for (int i = 0; i < 10000; i++) {
    wire::PathChallengeFrame f;
    f.Data[0] = uint8_t(i);
    f.Data[1] = uint8_t(i >> 8);
    send(payloadOf(f));
    if (i % 100 == 99) p->RunFor(1ms);
  }
  p->RunFor(10ms);
  EXPECT_EQ(server->Context().Err(), nullptr) << server->Context().Err().message();
  EXPECT_GT(serverTrace->Matching("sent PATH_RESPONSE").size(), 0u);
}

// Every retired ID is replaced, but no more NEW_CONNECTION_ID frames are outstanding than the
// bound while the peer withholds its acknowledgements.
TEST_F(HostilePeerTest, RetireConnectionIDFloodStaysBounded) {
  // The IDs issued so far were acknowledged by the real client during the handshake.
  const size_t issuedBefore = serverTrace->Matching("sent NEW_CONNECTION_ID ").size();
  const uint64_t inUse = seqOf(serverID);
  std::set<uint64_t> retired;
  for (int round = 0; round < 50; round++) {
    bool sentAny = false;
    for (const std::string& e : serverTrace->Matching("sent NEW_CONNECTION_ID ")) {
      const uint64_t seq = std::stoull(e.substr(std::string("sent NEW_CONNECTION_ID ").size()));
      if (seq == inUse || !retired.insert(seq).second) continue;
      send(payloadOf(wire::RetireConnectionIDFrame{.SequenceNumber = seq}));
      sentAny = true;
    }
    p->RunFor(5ms);
    if (!sentAny) break;
  }
  EXPECT_EQ(server->Context().Err(), nullptr) << server->Context().Err().message();
  EXPECT_GT(retired.size(), issuedBefore) << "replacements were issued";
  EXPECT_LE(retired.size(), issuedBefore + maxUnackedNewConnectionIDs);
}

// What the peer sends that ends the connection, with the code and text the peer then receives.
TEST_F(HostilePeerTest, ViolationsCloseWithTheirCode) {
  using payloads = std::vector<std::vector<uint8_t>>;
  struct tc {
    const char* name;
    std::function<payloads()> make;
    uint8_t firstByteBits;
    qerr::TransportErrorCode code;
    std::string message;
  };
  const std::vector<tc> cases = {
      {"a STREAM frame beyond the stream's window",
       [] { return payloads{payloadOf(streamFrame(0, 512 * 1024, 10))}; }, 0,
       qerr::FlowControlError, ""},
      {"data beyond a reset's final size",
       [] {
         return payloads{
             payloadOf(wire::ResetStreamFrame{.StreamID = 0, .ErrorCode = 7, .FinalSize = 100}),
             payloadOf(streamFrame(0, 0, 50)), payloadOf(streamFrame(0, 150, 10))};
       },
       0, qerr::FinalSizeError, ""},
      {"reserved bits", [] { return payloads{payloadOf(wire::PingFrame{})}; }, 0x18,
       qerr::ProtocolViolation, "invalid reserved bits"},
      {"a PATH_RESPONSE never asked for",
       [] { return payloads{payloadOf(wire::PathResponseFrame{})}; }, 0, qerr::ProtocolViolation,
       "unexpected PATH_RESPONSE frame"},
      {"HANDSHAKE_DONE from a client",
       [] { return payloads{payloadOf(wire::HandshakeDoneFrame{})}; }, 0, qerr::ProtocolViolation,
       "received a HANDSHAKE_DONE frame"},
      {"NEW_TOKEN from a client",
       [] {
         return payloads{payloadOf(wire::NewTokenFrame{.Token = {1, 2, 3}})};
       },
       0, qerr::ProtocolViolation, "received NEW_TOKEN frame from the client"},
      {"a DATAGRAM frame of 1201 bytes",
       [] {
         return payloads{payloadOf(
             wire::DatagramFrame{.DataLenPresent = false, .Data = std::vector<uint8_t>(1200, 1)})};
       },
       0, qerr::ProtocolViolation, "DATAGRAM frame too large"},
      {"retiring the ID the packet was sent to",
       [&] {
         return payloads{
             payloadOf(wire::RetireConnectionIDFrame{.SequenceNumber = seqOf(serverID)})};
       },
       0, qerr::ProtocolViolation, ""},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    TearDown();
    pools = poolCounts::Now();
    serverTrace = std::make_shared<eventTracer>();
    SetUp();
    for (const std::vector<uint8_t>& pl : t.make())
      send(pl, t.firstByteBits);
    p->RunFor(10ms);
    const qerr::TransportError* te = closedWith();
    ASSERT_NE(te, nullptr) << closeErr.message();
    EXPECT_EQ(te->ErrorCode, t.code) << te->message();
    if (!t.message.empty()) {
      EXPECT_EQ(te->ErrorMessage, t.message);
    }
    // The peer is told: CONNECTION_CLOSE with that code.
    EXPECT_EQ(serverTrace
                  ->Matching(fmt::format("sent CONNECTION_CLOSE transport {:#x}", uint64_t(t.code)))
                  .size(),
              1u);
  }
}

TEST_F(HostilePeerTest, ADatagramOfExactly1200BytesIsAccepted) {
  // Type byte and 1199 bytes of data: 1200 bytes encoded.
  send(payloadOf(
      wire::DatagramFrame{.DataLenPresent = false, .Data = std::vector<uint8_t>(1199, 1)}));
  p->RunFor(10ms);
  EXPECT_EQ(server->Context().Err(), nullptr) << server->Context().Err().message();
}

// Data of a stream that was reset, within its final size, is dropped quietly.
TEST_F(HostilePeerTest, DataAfterAResetWithinTheFinalSizeIsIgnored) {
  send(payloadOf(wire::ResetStreamFrame{.StreamID = 0, .ErrorCode = 7, .FinalSize = 100}));
  send(payloadOf(streamFrame(0, 0, 50)));
  p->RunFor(10ms);
  EXPECT_EQ(server->Context().Err(), nullptr);
  auto s = server->TryAcceptStream();
  ASSERT_TRUE(s.ok() && *s);
  uint8_t buf[100];
  IOResult r = (*s)->TryRead(buf);
  const auto* se = As<StreamError>(r.err);
  ASSERT_NE(se, nullptr) << r.err.message();
  EXPECT_EQ(se->ErrorCode, 7u);
  EXPECT_TRUE(se->Remote);
}

// ---- During the handshake.

class HandshakeHostileTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(unbalanced(pools), ""); }
  poolCounts pools = poolCounts::Now();
};

// Frames that the Initial level does not allow close the connection (FRAME_ENCODING_ERROR from
// the frame parser).
TEST_F(HandshakeHostileTest, FramesNotAllowedAtTheInitialLevel) {
  for (int which = 0; which < 2; which++) {
    connPair p;
    std::vector<datagram> fromClient;
    p.SetFilter([&](const datagram& d) {
      if (d.from == side::client) fromClient.push_back(d);
      return d.from == side::client && fromClient.size() == 1;
    });
    p.Dial();
    ASSERT_TRUE(p.Run([&] { return p.Server() != nullptr; }, 1s));
    wire::Header first;
    std::span<const uint8_t> packet, rest;
    ASSERT_EQ(wire::ParsePacket(fromClient[0].bytes, first, packet, rest), nullptr);
    auto initial = handshake::NewInitialAEAD(first.DestConnectionID, protocol::PerspectiveClient,
                                             protocol::Version1);
    wire::ExtendedHeader h;
    h.Header.Type = protocol::PacketTypeInitial;
    h.Header.Version = protocol::Version1;
    h.Header.DestConnectionID = first.DestConnectionID;
    h.Header.SrcConnectionID = first.SrcConnectionID;
    h.PacketNumber = 50;
    std::vector<uint8_t> payload =
        which == 0 ? payloadOf(streamFrame(0, 0, 20)) : payloadOf(wire::HandshakeDoneFrame{});
    payload.resize(1100);
    p.Inject(side::server, sealLongHeaderPacket(*initial.sealer, h, payload));
    p.RunFor(10ms);
    const Error e = p.Server()->Context().Err();
    const auto* te = As<qerr::TransportError>(e);
    ASSERT_NE(te, nullptr) << e.message();
    EXPECT_EQ(te->ErrorCode, qerr::FrameEncodingError);
    EXPECT_NE(te->ErrorMessage.find("not allowed at encryption level"), std::string::npos)
        << te->ErrorMessage;
  }
}

// 1-RTT packets that come before the 1-RTT keys wait, 32 at most; the 33rd is dropped. Those
// kept go back to their pool when the connection ends without them.
TEST_F(HandshakeHostileTest, TheThirtyThirdUndecryptablePacketIsDropped) {
  auto trace = std::make_shared<eventTracer>();
  pairOptions o;
  o.tracer = [&](side s) { return s == side::server ? trace : nullptr; };
  connPair p(o);
  std::vector<datagram> seen;
  p.SetFilter([&](const datagram& d) {
    seen.push_back(d);
    return d.from == side::client && seen.size() == 1;
  });
  p.Dial();
  ASSERT_TRUE(p.Run([&] { return p.Server() != nullptr && seen.size() >= 2; }, 1s));
  protocol::ConnectionID serverID;
  for (const datagram& d : seen) {
    if (d.from != side::server) continue;
    wire::Header h;
    std::span<const uint8_t> packet, rest;
    ASSERT_EQ(wire::ParsePacket(d.bytes, h, packet, rest), nullptr);
    serverID = h.SrcConnectionID;
    break;
  }
  std::vector<uint8_t> junk(60, 0x33);
  junk[0] = 0x41;
  std::copy(serverID.Bytes().begin(), serverID.Bytes().end(), junk.begin() + 1);
  for (int i = 0; i < 33; i++)
    p.Inject(side::server, junk);
  p.RunFor(1ms);
  EXPECT_EQ(trace->Count("buffered 5"), 32);                // 1-RTT
  EXPECT_EQ(trace->Count("dropped packet 5 reason 5"), 1);  // 1-RTT, DoS prevention
  EXPECT_EQ(connectionPeer::undecryptablePackets(*p.Server()), 32u);
}

// Before the client's address is validated the server sends at most three times what it
// received, also when its flight and its probes do not divide that budget evenly.
TEST_F(HandshakeHostileTest, AntiAmplificationLimitHoldsForEveryDatagram) {
  pairOptions o;
  o.serverTLS = testServerTLS();
  o.serverTLS->certificate =
      platform::tls::testing::SelfSignedCertificate(platform::tls::testing::KeyKind::RSA2048);
  connPair p(o);
  size_t clientBytes = 0, serverBytes = 0, clientDatagrams = 0;
  p.SetFilter([&](const datagram& d) {
    if (d.from == side::client) {
      if (++clientDatagrams > 1) return false;  // the client is never heard again
      clientBytes += d.bytes.size();
    } else {
      serverBytes += d.bytes.size();
    }
    return true;
  });
  p.Dial();
  p.RunFor(10s);
  ASSERT_NE(p.Server(), nullptr);
  EXPECT_GT(serverBytes, 2 * clientBytes) << "the budget was used";
  EXPECT_LE(serverBytes, 3 * clientBytes);
}

}  // namespace
}  // namespace quic::testing
