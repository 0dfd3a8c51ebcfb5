// A client and a server connection over the in-memory network under a virtual clock: the
// handshake, streams, closing, time-outs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/handshake/initial_aead.h"
#include "internal/qerr/errors.h"
#include "internal/wire/version_negotiation.h"
#include "quic/connection_id_generator.h"
#include "quic/connection_testing.h"
#include "quic/socket_writer.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;

class ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(unbalanced(pools), ""); }

  // Tracers for both sides, kept by the test.
  pairOptions traced(pairOptions o = {}) {
    o.tracer = [this](side s) { return s == side::client ? clientTrace : serverTrace; };
    return o;
  }

  poolCounts pools = poolCounts::Now();
  std::shared_ptr<eventTracer> clientTrace = std::make_shared<eventTracer>();
  std::shared_ptr<eventTracer> serverTrace = std::make_shared<eventTracer>();
};

TEST_F(ConnectionTest, HandshakeCompletesAndConfirmsInBothVersions) {
  for (protocol::VersionNumber v : {protocol::Version1, protocol::Version2}) {
    SCOPED_TRACE(v.String());
    clientTrace = std::make_shared<eventTracer>();
    serverTrace = std::make_shared<eventTracer>();
    {
      pairOptions o = traced();
      o.version = v;
      o.client.Versions = {v};
      o.server.Versions = {protocol::Version1, protocol::Version2};
      connPair p(o);
      p.Dial();
      ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
      auto c = p.Client();
      auto s = p.Server();
      EXPECT_EQ(c->ConnectionState().Version, v);
      EXPECT_EQ(s->ConnectionState().Version, v);
      EXPECT_EQ(c->ConnectionState().TLS.negotiatedProtocol, "h3");
      EXPECT_FALSE(c->ConnectionState().Used0RTT);
      // Ready for early use on the server once the client's parameters were processed.
      EXPECT_NE(s->earlyConnReady().Err(), nullptr);
      EXPECT_EQ(s->HandshakeComplete().Err(), platform::task::ErrCanceled);
    }
    // The server drops Initial at the client's first Handshake packet, Handshake at
    // completion (its confirmation), and then sends HANDSHAKE_DONE; the client drops Initial
    // once it sent a Handshake packet and Handshake when HANDSHAKE_DONE arrives (a packet's
    // frames are reported once they were handled).
    const int sInitial = serverTrace->IndexOf("dropped level Initial");
    const int sHandshake = serverTrace->IndexOf("dropped level Handshake");
    const int sDone = serverTrace->IndexOf("sent HANDSHAKE_DONE");
    ASSERT_GE(sInitial, 0);
    EXPECT_LT(sInitial, sHandshake);
    EXPECT_LT(sHandshake, sDone);
    const int cInitial = clientTrace->IndexOf("dropped level Initial");
    const int cDone = clientTrace->IndexOf("received HANDSHAKE_DONE");
    const int cHandshake = clientTrace->IndexOf("dropped level Handshake");
    ASSERT_GE(cInitial, 0);
    EXPECT_LT(cInitial, cHandshake);
    EXPECT_EQ(cDone, cHandshake + 1);
    EXPECT_EQ(clientTrace->Count("received HANDSHAKE_DONE"), 1);
    EXPECT_EQ(clientTrace->Count("received NEW_TOKEN"), 1);
  }
}

// ---- Helpers.

const qerr::TransportError* transportErr(const Error& e) { return As<qerr::TransportError>(e); }
const qerr::ApplicationError* appErr(const Error& e) { return As<qerr::ApplicationError>(e); }

bool ended(const std::shared_ptr<connection>& c) { return c && c->Context().Err() != nullptr; }

// The source ID of the first long-header datagram from.
protocol::ConnectionID firstSourceID(const std::vector<datagram>& sent, side from) {
  for (const datagram& d : sent) {
    if (d.from != from || d.bytes.empty() || !wire::IsLongHeaderPacket(d.bytes[0])) continue;
    wire::Header h;
    std::span<const uint8_t> packet, rest;
    if (!wire::ParsePacket(d.bytes, h, packet, rest)) return h.SrcConnectionID;
  }
  return {};
}

// ---- Streams.

TEST_F(ConnectionTest, StreamsBothWays) {
  connPair p;
  p.Dial();
  ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
  auto c = p.Client();
  auto s = p.Server();
  auto cs = c->OpenStream();
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  const std::vector<uint8_t> hello = pattern(1000, 7);
  ASSERT_EQ((*cs)->Write(hello).err, nullptr);
  ASSERT_EQ((*cs)->Close(), nullptr);

  std::shared_ptr<Stream> ss;
  std::vector<uint8_t> got;
  ASSERT_TRUE(p.Run(
      [&] {
        if (!ss) {
          auto a = s->TryAcceptStream();
          if (a.ok() && *a) ss = *a;
        }
        return ss && tryReadAll(*ss, got);
      },
      5s));
  EXPECT_EQ(got, hello);
  // The answer on the same stream.
  ASSERT_EQ(ss->Write(std::vector<uint8_t>(got.rbegin(), got.rend())).err, nullptr);
  ASSERT_EQ(ss->Close(), nullptr);
  std::vector<uint8_t> answer;
  ASSERT_TRUE(p.Run([&] { return tryReadAll(**cs, answer); }, 5s));
  EXPECT_EQ(answer, std::vector<uint8_t>(hello.rbegin(), hello.rend()));
}

// ---- Closing.

TEST_F(ConnectionTest, CloseWithErrorOnTheWire) {
  // At 1-RTT the application's code and reason; before, only Initial (and Handshake) keys:
  // a transport CONNECTION_CLOSE with APPLICATION_ERROR and no reason.
  for (bool at1RTT : {true, false}) {
    SCOPED_TRACE(at1RTT ? "1-RTT" : "Initial");
    serverTrace = std::make_shared<eventTracer>();
    connPair p(traced());
    if (!at1RTT) p.SetFilter([](const datagram& d) { return d.from == side::client; });
    auto c = p.Dial();
    if (at1RTT) {
      ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
    } else {
      ASSERT_TRUE(p.Run([&] { return p.Server() != nullptr; }, 1s));
    }
    EXPECT_EQ(c->CloseWithError(0x100, "x"), nullptr);
    ASSERT_TRUE(p.RunUntilClosed());
    const std::string expected = at1RTT ? "received CONNECTION_CLOSE app 0x100 \"x\""
                                        : "received CONNECTION_CLOSE transport 0xc \"\"";
    EXPECT_EQ(serverTrace->Count(expected), 1) << ::testing::PrintToString(serverTrace->Events());
    const Error local = c->Context().Err();
    ASSERT_NE(appErr(local), nullptr) << local.message();
    EXPECT_EQ(appErr(local)->ErrorCode, 0x100u);
    EXPECT_FALSE(appErr(local)->Remote);
    const Error remote = p.Server()->Context().Err();
    if (at1RTT) {
      ASSERT_NE(appErr(remote), nullptr) << remote.message();
      EXPECT_TRUE(appErr(remote)->Remote);
      EXPECT_EQ(appErr(remote)->ErrorMessage, "x");
    } else {
      ASSERT_NE(transportErr(remote), nullptr) << remote.message();
      EXPECT_EQ(transportErr(remote)->ErrorCode, qerr::ApplicationErrorErrorCode);
    }
    // After the peer's close nothing was sent back: one CONNECTION_CLOSE on the wire in all.
    EXPECT_EQ(serverTrace->Matching("sent CONNECTION_CLOSE").size(), 0u);
    // A second close only waits.
    EXPECT_EQ(c->CloseWithError(0x200, "y"), nullptr);
  }
}

TEST_F(ConnectionTest, ShutdownSendsApplicationCodeZeroAndEndsWithoutError) {
  connPair p(traced());
  auto c = p.Dial();
  ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
  c->shutdown();
  ASSERT_TRUE(p.RunUntilClosed());
  EXPECT_EQ(c->Context().Err(), platform::task::ErrCanceled);  // run ended without an error
  EXPECT_EQ(serverTrace->Count("received CONNECTION_CLOSE app 0x0 \"\""), 1);
}

TEST_F(ConnectionTest, AClosedRecordRepeatsTheCloseFor1st2nd4th8thPacket) {
  connPair p;
  auto c = p.Dial();
  ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
  const protocol::ConnectionID clientID = lastShortHeaderDest(p.Sent(), side::server);
  p.ClearSent();
  EXPECT_EQ(c->CloseWithError(0x42, "bye"), nullptr);
  ASSERT_TRUE(p.RunUntilClosed());
  std::vector<datagram> sent = p.Sent();
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(sent.front().from, side::client);
  const std::vector<uint8_t> closePacket = sent.front().bytes;
  p.ClearSent();

  // Eight datagrams for the client's ID: the record answers the 1st, 2nd, 4th and 8th.
  std::vector<uint8_t> junk(100, 0x55);
  junk[0] = 0x40;
  std::copy(clientID.Bytes().begin(), clientID.Bytes().end(), junk.begin() + 1);
  for (int i = 1; i <= 8; i++) {
    p.Inject(side::client, junk);
    p.RunFor(1ms);
  }
  sent = p.Sent();
  int answers = 0;
  for (const datagram& d : sent) {
    if (d.from != side::client) continue;
    EXPECT_EQ(d.bytes, closePacket);
    answers++;
  }
  EXPECT_EQ(answers, 4);
}

TEST_F(ConnectionTest, AClientClosedBeforeSendingSendsNothing) {
  connPair p;
  auto c = p.Dial();
  // Closed before its first iteration: no packet was ever sent.
  EXPECT_EQ(c->CloseWithError(1, "never mind"), nullptr);
  ASSERT_TRUE(p.Run([&] { return ended(c); }, 1s));
  EXPECT_TRUE(p.Sent().empty());
  EXPECT_EQ(p.Server(), nullptr);
}

TEST_F(ConnectionTest, WithoutKeysACloseWritesNothingAndTheRecordAnswersNothing) {
  connPair p;
  std::vector<datagram> dropped;
  p.SetFilter([&](const datagram& d) {
    dropped.push_back(d);
    return false;
  });
  auto c = p.Dial();
  ASSERT_TRUE(p.Run([&] { return connectionPeer::deadline(*c) != monotime{}; }, 1s));
  // The client sent its Initial, then lost its only keys.
  connectionPeer::cryptoSetup(*c).DiscardInitialKeys();
  p.SetFilter(nullptr);
  EXPECT_EQ(c->CloseWithError(1, "x"), nullptr);
  ASSERT_TRUE(p.Run([&] { return ended(c); }, 1s));
  EXPECT_TRUE(p.Sent().empty()) << "no datagram, not even an empty one";
  // The closed record answers nothing.
  const protocol::ConnectionID id = firstSourceID(dropped, side::client);
  ASSERT_NE(p.Map(side::client)->Get(id), nullptr);
  std::vector<uint8_t> junk(100, 0x55);
  junk[0] = 0x40;
  std::copy(id.Bytes().begin(), id.Bytes().end(), junk.begin() + 1);
  p.Inject(side::client, junk);
  p.RunFor(10ms);
  EXPECT_TRUE(p.Sent().empty());
}

// ---- Time-outs and keep-alive.

TEST_F(ConnectionTest, IdleTimeoutSendsNothingAndRemovesTheIDs) {
  pairOptions o = traced();
  o.client.MaxIdleTimeout = 10s;
  o.server.MaxIdleTimeout = 20s;  // the smaller one counts
  connPair p(o);
  auto c = p.Dial();
  ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
  auto s = p.Server();
  EXPECT_EQ(connectionPeer::idleTimeout(*c), 10s);
  EXPECT_EQ(connectionPeer::idleTimeout(*s), 10s);
  const protocol::ConnectionID clientID = lastShortHeaderDest(p.Sent(), side::server);
  const monotime start = p.Now();
  ASSERT_TRUE(p.RunUntilClosed(1min));
  EXPECT_GE(p.Now() - start, 10s);
  EXPECT_LT(p.Now() - start, 11s);
  for (const auto& conn : {c, s}) {
    const Error e = conn->Context().Err();
    EXPECT_NE(As<qerr::IdleTimeoutError>(e), nullptr) << e.message();
    EXPECT_EQ(e.message(), "timeout: no recent network activity");
  }
  EXPECT_TRUE(clientTrace->Matching("sent CONNECTION_CLOSE").empty());
  EXPECT_TRUE(serverTrace->Matching("sent CONNECTION_CLOSE").empty());
  EXPECT_EQ(p.Map(side::client)->Get(clientID), nullptr) << "removed at once, no record";
}

TEST_F(ConnectionTest, HandshakeIdleTimeout) {
  pairOptions o;
  o.client.HandshakeIdleTimeout = 2s;
  connPair p(o);
  p.SetFilter([](const datagram& d) { return d.from == side::client; });  // no answer
  auto c = p.Dial();
  const monotime start = p.Now();
  ASSERT_TRUE(p.Run([&] { return ended(c); }, 1min));
  EXPECT_NE(As<qerr::IdleTimeoutError>(c->Context().Err()), nullptr);
  EXPECT_GE(p.Now() - start, 2s);
  EXPECT_LT(p.Now() - start, 3s);
}

// Packets that keep arriving keep the handshake from idling out, but not beyond the
// handshake time-out: max(10 s, 2 x HandshakeIdleTimeout).
TEST_F(ConnectionTest, HandshakeTimeoutDespiteActivity) {
  pairOptions o;
  o.server.HandshakeIdleTimeout = 2s;
  connPair p(o);
  std::vector<datagram> fromClient;
  p.SetFilter([&](const datagram& d) {
    if (d.from == side::client) fromClient.push_back(d);
    return d.from == side::client && fromClient.size() == 1;  // only the first Initial
  });
  p.Dial();
  ASSERT_TRUE(p.Run([&] { return p.Server() != nullptr; }, 1s));
  auto s = p.Server();
  const monotime start = p.Now();
  wire::Header first;
  std::span<const uint8_t> packet, rest;
  ASSERT_EQ(wire::ParsePacket(fromClient[0].bytes, first, packet, rest), nullptr);
  auto initial = handshake::NewInitialAEAD(first.DestConnectionID, protocol::PerspectiveClient,
                                           protocol::Version1);
  // A client Initial with a PING every second.
  for (int i = 0; !ended(s) && i < 30; i++) {
    wire::ExtendedHeader h;
    h.Header.Type = protocol::PacketTypeInitial;
    h.Header.Version = protocol::Version1;
    h.Header.DestConnectionID = first.DestConnectionID;
    h.Header.SrcConnectionID = first.SrcConnectionID;
    h.PacketNumber = 100 + i;
    std::vector<uint8_t> payload = payloadOf(wire::PingFrame{});
    payload.resize(1100);  // PADDING
    p.Inject(side::server, sealLongHeaderPacket(*initial.sealer, h, payload));
    p.RunFor(1s);
  }
  const Error e = s->Context().Err();
  EXPECT_NE(As<qerr::HandshakeTimeoutError>(e), nullptr) << e.message();
  EXPECT_EQ(e.message(), "timeout: handshake did not complete in time");
  EXPECT_GE(p.Now() - start, 9s);
  EXPECT_LE(p.Now() - start, 11s);
}

TEST_F(ConnectionTest, KeepAlive) {
  for (auto period : {0s, 2s}) {
    SCOPED_TRACE(period.count());
    clientTrace = std::make_shared<eventTracer>();
    pairOptions o = traced();
    o.client.KeepAlivePeriod = period;
    o.df = false;  // no path MTU probes: every PING is a keep-alive
    o.client.MaxIdleTimeout = 5s;
    o.server.MaxIdleTimeout = 5s;
    connPair p(o);
    auto c = p.Dial();
    ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
    const size_t pingsBefore = clientTrace->Matching("sent PING").size();
    p.RunFor(30s);
    if (period == 0s) {
      EXPECT_TRUE(ended(c));
      EXPECT_NE(As<qerr::IdleTimeoutError>(c->Context().Err()), nullptr);
    } else {
      EXPECT_FALSE(ended(c)) << c->Context().Err().message();
      EXPECT_EQ(connectionPeer::keepAliveInterval(*c), 2s);
      // One PING per quiet interval of 2 s.
      const size_t pings = clientTrace->Matching("sent PING").size() - pingsBefore;
      EXPECT_GE(pings, 12u);
      EXPECT_LE(pings, 16u);
    }
  }
}

// ---- Version negotiation and Retry (client).

TEST_F(ConnectionTest, VersionNegotiation) {
  struct tc {
    const char* name;
    std::vector<protocol::VersionNumber> offered;
    bool recreate, fails;
  };
  for (const tc& t :
       {tc{"lists our version", {protocol::Version1, protocol::Version2}, false, false},
        tc{"v2 only", {protocol::Version2, protocol::VersionNumber{0x1a2a3a4a}}, true, false},
        tc{"none of ours", {protocol::VersionNumber{0x1a2a3a4a}}, false, true}}) {
    SCOPED_TRACE(t.name);
    pairOptions o;
    o.client.Versions = {protocol::Version1, protocol::Version2};
    connPair p(o);
    p.SetFilter([](const datagram& d) { return d.from == side::server; });
    auto c = p.Dial();
    p.RunFor(10ms);
    const std::vector<datagram> sent = p.Sent();
    ASSERT_TRUE(sent.empty());  // the client's Initial was dropped by the filter
    std::vector<datagram> initials;
    p.SetFilter([&](const datagram& d) {
      if (d.from == side::client) initials.push_back(d);
      return false;
    });
    p.RunFor(1s);  // a PTO: the client sends again
    ASSERT_FALSE(initials.empty());
    wire::Header h;
    std::span<const uint8_t> packet, rest;
    ASSERT_EQ(wire::ParsePacket(initials[0].bytes, h, packet, rest), nullptr);
    p.Inject(side::client, wire::ComposeVersionNegotiation(
                               protocol::ArbitraryLenConnectionID(h.SrcConnectionID),
                               protocol::ArbitraryLenConnectionID(h.DestConnectionID), t.offered));
    p.RunFor(10ms);
    const Error e = c->Context().Err();
    if (t.recreate) {
      const auto* r = As<errCloseForRecreating>(e);
      ASSERT_NE(r, nullptr) << e.message();
      EXPECT_EQ(r->nextVersion, protocol::Version2);
      // The first Initial went before the capture started.
      EXPECT_EQ(r->nextPacketNumber, protocol::PacketNumber(initials.size() + 1));
    } else if (t.fails) {
      EXPECT_NE(As<qerr::VersionNegotiationError>(e), nullptr) << e.message();
    } else {
      EXPECT_EQ(e, nullptr);
    }
  }
}

TEST_F(ConnectionTest, RetryCompletesWithTheTokenAndChecksTheParameters) {
  pairOptions o = traced();
  o.retry = true;
  connPair p(o);
  p.Dial();
  ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
  EXPECT_EQ(clientTrace->Count("retry"), 1);
  // The server was made from the Initial that carried the token: its address was validated.
  EXPECT_EQ(connectionPeer::sentPacketHandler(*p.Server()).AmplificationWindow(),
            protocol::MaxByteCount);
}

TEST_F(ConnectionTest, RetriesThatAreIgnored) {
  connPair p(traced());
  std::vector<datagram> fromClient;
  p.SetFilter([&](const datagram& d) {
    if (d.from == side::client) fromClient.push_back(d);
    return false;
  });
  auto c = p.Dial();
  p.RunFor(1ms);
  ASSERT_FALSE(fromClient.empty());
  wire::Header h;
  std::span<const uint8_t> packet, rest;
  ASSERT_EQ(wire::ParsePacket(fromClient[0].bytes, h, packet, rest), nullptr);
  const protocol::ConnectionID newID =
      protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4});
  const std::vector<uint8_t> token{9, 9, 9};

  // A wrong integrity tag.
  std::vector<uint8_t> forged =
      composeRetry(protocol::Version1, h.SrcConnectionID, newID, h.DestConnectionID, token);
  forged.back() ^= 1;
  p.Inject(side::client, forged);
  // The server's source ID unchanged.
  p.Inject(side::client, composeRetry(protocol::Version1, h.SrcConnectionID, h.DestConnectionID,
                                      h.DestConnectionID, token));
  p.RunFor(1ms);
  EXPECT_EQ(clientTrace->Count("retry"), 0);
  EXPECT_EQ(clientTrace->Count("dropped packet 2 reason 3"), 1);  // Retry, decrypt error
  EXPECT_EQ(clientTrace->Count("dropped packet 2 reason 7"), 1);  // Retry, unexpected

  // A good one is taken; the next Initial carries its token to the new ID; a second is ignored.
  p.Inject(side::client,
           composeRetry(protocol::Version1, h.SrcConnectionID, newID, h.DestConnectionID, token));
  fromClient.clear();
  p.RunFor(1ms);
  EXPECT_EQ(clientTrace->Count("retry"), 1);
  ASSERT_FALSE(fromClient.empty());
  wire::Header next;
  ASSERT_EQ(wire::ParsePacket(fromClient[0].bytes, next, packet, rest), nullptr);
  EXPECT_EQ(next.DestConnectionID, newID);
  EXPECT_EQ(next.Token, token);
  p.Inject(side::client, composeRetry(protocol::Version1, h.SrcConnectionID,
                                      protocol::ParseConnectionID(std::vector<uint8_t>{5, 6, 7, 8}),
                                      newID, token));
  p.RunFor(1ms);
  EXPECT_EQ(clientTrace->Count("retry"), 1);
  EXPECT_FALSE(ended(c));
}

// ---- The peer's transport parameters.

TEST_F(ConnectionTest, TransportParameterViolations) {
  const protocol::ConnectionID bogus =
      protocol::ParseConnectionID(std::vector<uint8_t>{0xb0, 0x9u});
  struct tc {
    const char* name;
    side checker;  // the side whose peer misbehaves
    bool retry;
    std::function<void(wire::TransportParameters&)> change;
    std::string message;  // the start of the error's message
    qerr::TransportErrorCode code = qerr::TransportParameterError;
  };
  const std::vector<tc> cases = {
      {"server: wrong initial_source_connection_id", side::server, false,
       [&](wire::TransportParameters& t) { t.InitialSourceConnectionID = bogus; },
       "expected initial_source_connection_id to equal "},
      {"client: wrong initial_source_connection_id", side::client, false,
       [&](wire::TransportParameters& t) { t.InitialSourceConnectionID = bogus; },
       "expected initial_source_connection_id to equal "},
      {"client: wrong original_destination_connection_id", side::client, false,
       [&](wire::TransportParameters& t) { t.OriginalDestinationConnectionID = bogus; },
       "expected original_destination_connection_id to equal "},
      {"client: retry_source_connection_id without a Retry", side::client, false,
       [&](wire::TransportParameters& t) { t.RetrySourceConnectionID = bogus; },
       "received retry_source_connection_id, although no Retry was performed"},
      {"client: no retry_source_connection_id after a Retry", side::client, true,
       [&](wire::TransportParameters& t) { t.RetrySourceConnectionID.reset(); },
       "missing retry_source_connection_id"},
      {"client: wrong retry_source_connection_id", side::client, true,
       [&](wire::TransportParameters& t) { t.RetrySourceConnectionID = bogus; },
       "expected retry_source_connection_id to equal "},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    pairOptions o;
    o.retry = t.retry;
    o.peerTransportParameters = [&](side s, wire::TransportParameters& params) {
      if (s == t.checker) t.change(params);
    };
    connPair p(o);
    p.Dial();
    ASSERT_TRUE(
        p.Run([&] { return ended(t.checker == side::client ? p.Client() : p.Server()); }, 5s));
    const Error e = (t.checker == side::client ? p.Client() : p.Server())->Context().Err();
    const auto* te = transportErr(e);
    ASSERT_NE(te, nullptr) << e.message();
    EXPECT_EQ(te->ErrorCode, t.code);
    EXPECT_FALSE(te->Remote);
    EXPECT_TRUE(te->ErrorMessage.starts_with(t.message)) << te->ErrorMessage;
    if (t.message.ends_with("equal ")) {
      EXPECT_TRUE(te->ErrorMessage.ends_with(", is " + bogus.String())) << te->ErrorMessage;
    }
  }
}

// ---- Stateless reset.

TEST_F(ConnectionTest, AStatelessResetEndsTheConnection) {
  connPair p;
  auto c = p.Dial();
  ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
  // The server forgets the connection without a word; the client's next packet is answered
  // with a reset carrying the token the server announced for the ID in use.
  p.Server()->destroyImpl(NewError("forgotten"));
  p.RunFor(1ms);
  auto s = c->OpenStream();
  ASSERT_TRUE(s.ok());
  ASSERT_EQ((*s)->Write(pattern(100, 1)).err, nullptr);
  ASSERT_TRUE(p.Run([&] { return ended(c); }, 5s));
  const Error e = c->Context().Err();
  EXPECT_NE(As<qerr::StatelessResetError>(e), nullptr) << e.message();
  EXPECT_TRUE(e.temporary());
}

// ---- Resumption and 0-RTT.

class ZeroRTTTest : public ConnectionTest {
 protected:
  // A first connection leaves a session ticket (that allows 0-RTT) in the client's cache.
  void SetUp() override {
    base.clientTLS = testClientTLS(true);
    base.serverTLS = testServerTLS();
    base.server.Allow0RTT = true;
    connPair p(base);
    p.Dial();
    ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
    ASSERT_TRUE(
        p.Run([&] { return base.clientTLS->clientSessionCache->Get("localhost") != nullptr; }, 1s));
  }
  pairOptions base;
};

TEST_F(ZeroRTTTest, ResumesAndDeliversZeroRTTDataOnceEitherWay) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "rejected");
    pairOptions o = base;
    o.server.Allow0RTT = accepted;
    connPair p(o);
    auto c = p.Dial();
    ASSERT_TRUE(p.Run([&] { return c->earlyConnReady().Err() != nullptr; }, 1s));
    ASSERT_FALSE(c->HandshakeComplete().Err());
    const std::vector<uint8_t> early = pattern(1000, 3);
    auto s = c->OpenStream();
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ((*s)->Write(early).err, nullptr);
    ASSERT_EQ((*s)->Close(), nullptr);
    ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
    EXPECT_TRUE(c->ConnectionState().TLS.didResume);
    EXPECT_EQ(c->ConnectionState().Used0RTT, accepted);
    EXPECT_EQ(p.Server()->ConnectionState().Used0RTT, accepted);

    if (!accepted) {
      // The stream died with the rejection; a completion of it that comes late changes nothing.
      uint8_t b[1];
      EXPECT_EQ((*s)->TryRead(b).err, Err0RTTRejected);
      connectionPeer::onStreamCompleted(*c, (*s)->StreamID());
      p.RunFor(1ms);
      ASSERT_FALSE(ended(c)) << c->Context().Err().message();
      // The application sends again on the connection that replaces the rejected one.
      std::shared_ptr<Connection> next = c->NextConnection();
      ASSERT_EQ(next.get(), c.get());
      s = next->OpenStream();
      ASSERT_TRUE(s.ok()) << s.error().message();
      ASSERT_EQ((*s)->Write(early).err, nullptr);
      ASSERT_EQ((*s)->Close(), nullptr);
    }
    // The server gets the data exactly once.
    std::vector<std::vector<uint8_t>> received;
    std::shared_ptr<Stream> ss;
    std::vector<uint8_t> got;
    p.Run(
        [&] {
          if (!ss) {
            auto a = p.Server()->TryAcceptStream();
            if (a.ok() && *a) ss = *a;
          }
          return ss && tryReadAll(*ss, got);
        },
        2s);
    EXPECT_EQ(got, early);
    p.RunFor(100ms);
    auto more = p.Server()->TryAcceptStream();
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(*more, nullptr) << "no second copy";
  }
}

// ---- Close processing on every way out.

// A failure of the very first step (starting the handshake) still runs the close processing:
// the ID is no longer routed, waiting calls fail, the context ends with the error.
TEST_F(ConnectionTest, AFailingHandshakeStartIsClosedProperly) {
  pairOptions o;
  o.clientTLS = testClientTLS();
  o.clientTLS->nextProtos = {std::string(300, 'a')};  // more than TLS allows
  connPair p(o);
  auto c = p.Dial();
  ASSERT_TRUE(p.Run([&] { return ended(c); }, 1s));
  EXPECT_NE(c->Context().Err(), nullptr);
  EXPECT_NE(c->HandshakeComplete().Err(), nullptr);
  auto a = c->TryAcceptStream();
  EXPECT_FALSE(a.ok());
  EXPECT_TRUE(p.Sent().empty());
  EXPECT_EQ(p.Map(side::client)->Get(firstSourceID({}, side::client)), nullptr);
}

// Datagrams still in the inbox when the loop ends go back to their pool with the close.
TEST_F(ConnectionTest, DatagramsLeftInTheInboxAreReleasedByTheClose) {
  connPair p;
  auto c = p.Dial();
  ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
  p.RunFor(1s);  // nothing in flight any more
  auto outstanding = [] {
    const platform::base::PoolStats s = packetBuffer::SmallPoolStats();
    return int64_t(s.Gets) - int64_t(s.Puts);
  };
  const int64_t before = outstanding();
  for (int i = 0; i < 10; i++) {
    receivedPacket rp;
    rp.buffer = getPacketBuffer();
    rp.buffer->SetLen(100);
    rp.data = rp.buffer->Data();
    c->handlePacket(std::move(rp));
  }
  // The close request comes first in the next iteration: the datagrams are never handled.
  c->destroyImpl(NewError("now"));
  ASSERT_TRUE(p.Run([&] { return ended(c); }, 1s));
  // Back while the connection object still exists (the application may hold it for long).
  EXPECT_EQ(outstanding(), before);
}

// Datagrams that reach a connection after its end go back to their pool at once.
TEST_F(ConnectionTest, DatagramsAfterTheEndAreReleasedAtOnce) {
  connPair p;
  auto c = p.Dial();
  ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
  EXPECT_EQ(c->CloseWithError(0, ""), nullptr);
  ASSERT_TRUE(p.RunUntilClosed());
  const platform::base::PoolStats before = packetBuffer::SmallPoolStats();
  receivedPacket rp;
  rp.buffer = getPacketBuffer();
  rp.buffer->SetLen(100);
  rp.data = rp.buffer->Data();
  c->handlePacket(std::move(rp));
  const platform::base::PoolStats after = packetBuffer::SmallPoolStats();
  EXPECT_EQ(after.Gets - before.Gets, after.Puts - before.Puts);
}

// What a connection that never sends writes through.
class discardConn final : public sendConn {
 public:
  Error Close() override { return nullptr; }
  platform::net::Addr LocalAddr() const override {
    return platform::net::Addr::IPv4({10, 0, 0, 1}, 1);
  }
  platform::net::Addr RemoteAddr() const override {
    return platform::net::Addr::IPv4({10, 0, 0, 2}, 2);
  }
  Error Write(std::span<const uint8_t>, protocol::ByteCount) override { return nullptr; }
  connCapabilities capabilities() const override { return {}; }
  packetInfo info() const override { return {}; }
};

// The packet handler map holds a connection under its IDs: a retired one for 5 s, every one
// that is left after the Transport's Close. The connection must not hold the map in turn, or
// a Transport that goes away before those 5 s (a client program that exits after its
// downloads) leaves the map and the connection alive for good. Whoever owns the map lets go:
// both are gone, with the retire timer still pending and after a Close alike.
TEST(ConnectionLifetime, TheMapAndItsConnectionsGoWithTheMapsOwner) {
  struct testCase {
    std::string name;
    bool closeMap;
  };
  for (const testCase& tc : {testCase{"retired ID pending", false}, testCase{"map closed", true}}) {
    SCOPED_TRACE(tc.name);
    auto sched = std::make_shared<fakeTimerScheduler>();
    std::shared_ptr<packetHandlerMap> owner;
    {
      auto m = newPacketHandlerMap(
          std::nullopt, [](closePacket) {}, utils::Logger(), sched);
      ASSERT_TRUE(m.ok());
      owner = std::move(*m);
    }
    auto writer = newSocketWriter(nullptr);
    Config conf;
    const auto src = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4});
    const auto dest = protocol::ParseConnectionID(std::vector<uint8_t>{5, 6, 7, 8, 9, 10, 11, 12});
    std::shared_ptr<connection> c = newClientConnection(
        connEndpoint{.conn = std::make_shared<discardConn>(), .writer = writer, .runner = owner},
        dest, src, std::make_shared<defaultConnectionIDGenerator>(4),
        std::make_shared<const Config>(populateConfig(&conf)), testClientTLS(), 0, false, nullptr,
        0, utils::Logger(), protocol::Version1);
    ASSERT_TRUE(owner->Add(src, c));  // as the dial registers the first ID
    owner->Retire(src);
    if (tc.closeMap) owner->Close(NewError("closing"));
    ASSERT_EQ(owner->Get(src), c);

    std::weak_ptr<connection> conn = c;
    std::weak_ptr<packetHandlerMap> map = owner;
    c.reset();
    owner.reset();
    EXPECT_TRUE(map.expired());
    EXPECT_TRUE(conn.expired());
    writer->Close();
  }
}

}  // namespace
}  // namespace quic::testing
