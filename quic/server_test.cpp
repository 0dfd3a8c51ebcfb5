#include "quic/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "internal/handshake/retry.h"
#include "internal/wire/version_negotiation.h"
#include "quic/endpoint_test_helpers.h"
#include "quic/fake_timer_scheduler.h"
#include "quic/packet_handler_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using platform::task::Background;
using platform::task::WithCancel;
using testing::clientInitial;
using testing::connectionCloseCode;
using testing::connID;
using testing::connIDOfLen;
using testing::fakeConnFactory;
using testing::fakeQuicConn;
using testing::longHeader;
using testing::poolBalance;
using testing::recordingTracer;
using testing::udpPeer;
using testing::zeroRTTPacket;

constexpr uint32_t unknownVersion = 0x1a2a3a4a;

// A server on loopback whose connections are fakes.
class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener) (void)listener->Close();
    listener.reset();
    factory.endAll();
    factory.clear();  // the fakes hold the socket's send side
    if (t) (void)t->Close();
    t.reset();
    EXPECT_EQ(poolBalance::now(), before) << "packet buffers still out";
  }

  void start(Config conf = {}) {
    t = std::make_shared<Transport>();
    t->Conn = testing::listen("127.0.0.1:0");
    t->LoopThreads = 1;
    t->Tracer = tracer;
    t->newConn = factory.server();
    if (scheduler) t->scheduler = scheduler;
    auto l = t->ListenEarly(std::make_shared<platform::tls::Config>(), &conf);
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener = *l;
    server = t->Conn->LocalAddr();
  }
  // Sends an unknown version of 1200 bytes with a source ID of mark and returns once its
  // Version Negotiation packet is back: the server handles datagrams in order, so everything
  // sent before has been handled. Replies that came before it are returned.
  std::vector<std::vector<uint8_t>> sync(udpPeer& peer, uint8_t mark = 0xee) {
    const ConnectionID src = connID({mark, mark});
    peer.send(longHeader(unknownVersion, 0, connIDOfLen(8, mark), src, 1200), server);
    std::vector<std::vector<uint8_t>> before;
    for (;;) {
      auto d = peer.recv();
      if (!d) {
        ADD_FAILURE() << "no Version Negotiation for the sync packet";
        return before;
      }
      if (wire::IsVersionNegotiationPacket(*d)) {
        auto vn = wire::ParseVersionNegotiationPacket(*d);
        if (vn.ok() && vn->DestConnectionID == protocol::ArbitraryLenConnectionID(src)) {
          return before;
        }
      }
      before.push_back(std::move(*d));
    }
  }
  void acceptReadyConnections() {
    factory.onCreate = [](fakeQuicConn& c) {
      c.onRun = [](fakeQuicConn& self) { self.becomeEarlyReady(); };
    };
  }

  const poolBalance before = poolBalance::now();
  fakeConnFactory factory;
  std::shared_ptr<recordingTracer> tracer = std::make_shared<recordingTracer>();
  std::shared_ptr<fakeTimerScheduler> scheduler;
  std::shared_ptr<Transport> t;
  std::shared_ptr<EarlyListener> listener;
  platform::net::Addr server;
};

bool isGreased(uint32_t v) { return (v & 0x0f0f0f0f) == 0x0a0a0a0a; }

// A Version Negotiation packet never answers a datagram smaller than a client's first
// Initial, so it cannot amplify what an unvalidated address sent.
TEST_F(ServerTest, VersionNegotiationAnswersOnlyDatagramsOfAtLeast1200Bytes) {
  start();
  udpPeer peer;
  const ConnectionID dest = connIDOfLen(9, 0x10), src = connID({0x20, 0x21, 0x22});
  peer.send(longHeader(unknownVersion, 0, dest, src, 1199), server);
  auto tooLong = longHeader(unknownVersion, 0, dest, src, 1300);
  tooLong[5] = 21;  // destination ID length above 20: a header parse error at the Transport
  peer.send(tooLong, server);
  EXPECT_TRUE(sync(peer).empty());

  peer.send(longHeader(unknownVersion, 0, dest, src, 1200), server);
  auto d = peer.recv();
  ASSERT_TRUE(d.has_value());
  auto vn = wire::ParseVersionNegotiationPacket(*d);
  ASSERT_TRUE(vn.ok()) << vn.error().message();
  EXPECT_EQ(vn->DestConnectionID, protocol::ArbitraryLenConnectionID(src));
  EXPECT_EQ(vn->SrcConnectionID, protocol::ArbitraryLenConnectionID(dest));
  std::vector<uint32_t> ours, greased;
  for (auto v : vn->Versions)
    (isGreased(v) ? greased : ours).push_back(v);
  EXPECT_EQ(ours, (std::vector<uint32_t>{protocol::Version1, protocol::Version2}));
  EXPECT_EQ(greased.size(), 1u);
  EXPECT_EQ(
      tracer->countDrops(logging::PacketTypeNotDetermined, logging::PacketDropUnexpectedPacket),
      1u);
}

TEST_F(ServerTest, NoVersionNegotiationWhenTurnedOff) {
  Config c;
  c.DisableVersionNegotiationPackets = true;
  c.Versions = {protocol::Version1};
  start(c);
  udpPeer peer;
  peer.send(longHeader(unknownVersion, 0, connIDOfLen(8, 1), connID({2}), 1200), server);
  // Version 2 is not configured: unknown to this server as well.
  peer.send(clientInitial(protocol::Version2, connIDOfLen(8, 3), connID({4})), server);
  peer.send(clientInitial(protocol::Version1, connIDOfLen(8, 5), connID({6})), server);
  ASSERT_TRUE(factory.waitCount(1));
  EXPECT_TRUE(peer.silent());
  EXPECT_EQ(factory.conns()[0]->clientDestConnID, connIDOfLen(8, 5));
}

// Which Initials make a connection: the whole datagram must have 1200 bytes, and without a
// token the destination ID at least 8 bytes.
TEST_F(ServerTest, InitialSizeAndDestinationIDLength) {
  start();
  struct row {
    const char* name;
    ConnectionID dest;
    size_t size;
    std::vector<uint8_t> token;
    bool wantConn;
  };
  const std::vector<row> rows = {
      {"1199 bytes", connIDOfLen(8, 0x10), 1199, {}, false},
      {"1200 bytes", connIDOfLen(8, 0x20), 1200, {}, true},
      {"7-byte ID", connIDOfLen(7, 0x30), 1200, {}, false},
      {"7-byte ID with a token (that does not decode)",
       connIDOfLen(7, 0x40),
       1200,
       {1, 2, 3},
       true},
      {"20-byte ID", connIDOfLen(20, 0x50), 1400, {}, true},
  };
  udpPeer peer;
  std::vector<ConnectionID> want;
  for (const row& r : rows) {
    peer.send(clientInitial(protocol::Version1, r.dest, connID({1}), r.token, r.size), server);
    if (r.wantConn) want.push_back(r.dest);
  }
  sync(peer);
  std::vector<ConnectionID> got;
  for (auto& c : factory.conns())
    got.push_back(c->clientDestConnID);
  EXPECT_EQ(got, want);
  for (auto& c : factory.conns()) {
    EXPECT_TRUE(c->ran());
    EXPECT_EQ(c->packets(), std::vector<size_t>{c->clientDestConnID.Len() == 20 ? 1400u : 1200u});
    EXPECT_EQ(c->origDestConnID, c->clientDestConnID);
    EXPECT_FALSE(c->retrySrcConnID.has_value());
    EXPECT_EQ(c->destConnID, connID({1}));
    EXPECT_EQ(c->srcConnID.Len(), 4);
    EXPECT_FALSE(c->clientAddressValidated);
  }
  // A retransmitted Initial goes to its connection and makes nothing new.
  peer.send(clientInitial(protocol::Version1, connIDOfLen(8, 0x20), connID({1}), {}, 1250), server);
  sync(peer);
  EXPECT_EQ(factory.count(), want.size());
  EXPECT_EQ(factory.conns()[0]->packets(), (std::vector<size_t>{1200, 1250}));
}

struct retryReply {
  wire::Header hdr;
  bool tagValid = false;
};
retryReply parseRetry(const std::vector<uint8_t>& d, const ConnectionID& origDest) {
  retryReply r;
  std::span<const uint8_t> packet, rest;
  EXPECT_FALSE(wire::ParsePacket(d, r.hdr, packet, rest));
  EXPECT_EQ(r.hdr.Type, protocol::PacketTypeRetry);
  auto tag =
      handshake::GetRetryIntegrityTag(std::span(d).first(d.size() - 16), origDest, r.hdr.Version);
  r.tagValid = std::equal(tag.begin(), tag.end(), d.end() - 16);
  return r;
}

// With address validation required: a Retry; its token works once, from the same address;
// from another address the client gets INVALID_TOKEN, but only for an Initial that decrypts.
TEST_F(ServerTest, RetryTokensAreCheckedAgainstTheAddress) {
  Config c;
  c.RequireAddressValidation = [](const platform::net::Addr&) { return true; };
  start(c);
  udpPeer peer;
  const ConnectionID dest0 = connIDOfLen(8, 0x10), src = connID({0x20, 0x21, 0x22});
  // 0-RTT packets queued for the first ID are discarded with the Retry.
  peer.send(zeroRTTPacket(protocol::Version1, dest0), server);
  peer.send(clientInitial(protocol::Version1, dest0, src), server);
  auto d = peer.recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_LT(d->size(), 1200u / 3);
  retryReply retry = parseRetry(*d, dest0);
  EXPECT_TRUE(retry.tagValid);
  EXPECT_EQ(retry.hdr.DestConnectionID, src);
  const ConnectionID retrySrc = retry.hdr.SrcConnectionID;
  EXPECT_EQ(retrySrc.Len(), 4);
  EXPECT_EQ(factory.count(), 0u);

  // Another address (tokens are bound to the IP, not the port): INVALID_TOKEN (0xb) in an
  // Initial from the client's new destination ID.
  udpPeer other("127.0.0.2:0");
  std::vector<uint8_t> undecryptable =
      clientInitial(protocol::Version1, connIDOfLen(8, 0x77), src, retry.hdr.Token);
  undecryptable[undecryptable.size() - 30] ^= 0xff;
  other.send(undecryptable, server);
  other.send(clientInitial(protocol::Version1, retrySrc, src, retry.hdr.Token), server);
  auto refused = other.recv();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(connectionCloseCode(*refused, retrySrc, protocol::Version1), 0xbu);
  EXPECT_TRUE(sync(other).empty());  // nothing for the one that does not decrypt
  EXPECT_EQ(tracer->countDrops(logging::PacketTypeInitial, logging::PacketDropPayloadDecryptError),
            1u);

  // The same address: a connection that knows about the Retry.
  peer.send(clientInitial(protocol::Version1, retrySrc, src, retry.hdr.Token), server);
  ASSERT_TRUE(factory.waitCount(1));
  auto conn = factory.conns()[0];
  EXPECT_EQ(conn->origDestConnID, dest0);
  ASSERT_TRUE(conn->retrySrcConnID.has_value());
  EXPECT_EQ(*conn->retrySrcConnID, retrySrc);
  EXPECT_EQ(conn->clientDestConnID, retrySrc);
  EXPECT_TRUE(conn->clientAddressValidated);
  sync(peer);
  EXPECT_EQ(conn->packets().size(), 1u);  // the discarded 0-RTT packet did not follow
}

// Tokens that do not validate: an old Retry token gets INVALID_TOKEN; a NEW_TOKEN token from
// another address or an undecodable token count as none.
TEST_F(ServerTest, TokensThatDoNotValidate) {
  struct row {
    const char* name;
    bool requireValidation;
    std::function<std::vector<uint8_t>(EarlyListener&, const platform::net::Addr& self)> token;
    enum { retry, invalidToken, conn } want;
    bool validated;
  };
  auto sockaddrOf = [](const platform::net::Addr& a) {
    sockaddr_storage ss{};
    (void)a.ToSockaddr(ss);
    return ss;
  };
  const std::vector<row> rows = {
      {"undecodable, validation required", true,
       [](EarlyListener&, const platform::net::Addr&) { return std::vector<uint8_t>(60, 7); },
       row::retry, false},
      {"NEW_TOKEN from another address, validation required", true,
       [&](EarlyListener& l, const platform::net::Addr&) {
         auto ss = sockaddrOf(testing::addr("192.0.2.9:1"));
         return *serverTestPeer::tokens(l)->NewToken(reinterpret_cast<const sockaddr&>(ss));
       },
       row::retry, false},
      {"NEW_TOKEN from another address, no validation", false,
       [&](EarlyListener& l, const platform::net::Addr&) {
         auto ss = sockaddrOf(testing::addr("192.0.2.9:1"));
         return *serverTestPeer::tokens(l)->NewToken(reinterpret_cast<const sockaddr&>(ss));
       },
       row::conn, false},
      {"NEW_TOKEN from this address, validation required", true,
       [&](EarlyListener& l, const platform::net::Addr& self) {
         auto ss = sockaddrOf(self);
         return *serverTestPeer::tokens(l)->NewToken(reinterpret_cast<const sockaddr&>(ss));
       },
       row::conn, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Config c;
    if (r.requireValidation) {
      c.RequireAddressValidation = [](const platform::net::Addr&) { return true; };
    }
    start(c);
    udpPeer peer;
    const ConnectionID dest = connIDOfLen(8, 0x33);
    peer.send(clientInitial(protocol::Version1, dest, connID({1}), r.token(*listener, peer.addr())),
              server);
    auto replies = sync(peer);
    if (r.want == row::retry) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(parseRetry(replies[0], dest).tagValid);
      EXPECT_EQ(factory.count(), 0u);
    } else {
      EXPECT_TRUE(replies.empty());
      ASSERT_EQ(factory.count(), 1u);
      EXPECT_EQ(factory.conns()[0]->clientAddressValidated, r.validated);
    }
    TearDown();
    factory.clear();
  }

  // A Retry token older than MaxRetryTokenAge.
  Config c;
  c.RequireAddressValidation = [](const platform::net::Addr&) { return true; };
  c.MaxRetryTokenAge = 1ns;
  start(c);
  udpPeer peer;
  const ConnectionID dest = connIDOfLen(8, 0x44);
  peer.send(clientInitial(protocol::Version1, dest, connID({1})), server);
  auto d = peer.recv();
  ASSERT_TRUE(d.has_value());
  retryReply retry = parseRetry(*d, dest);
  peer.send(
      clientInitial(protocol::Version1, retry.hdr.SrcConnectionID, connID({1}), retry.hdr.Token),
      server);
  auto refused = peer.recv();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(connectionCloseCode(*refused, retry.hdr.SrcConnectionID, protocol::Version1), 0xbu);
  EXPECT_EQ(factory.count(), 0u);
}

// 32 connections ready and not accepted: the next client is refused until Accept takes one.
TEST_F(ServerTest, AFullAcceptQueueRefusesConnections) {
  acceptReadyConnections();
  start();
  udpPeer peer;
  for (int i = 0; i < protocol::MaxAcceptQueueSize; i++) {
    peer.send(clientInitial(protocol::Version1, connIDOfLen(8, uint8_t(i)), connID({1})), server);
  }
  ASSERT_TRUE(factory.waitCount(32));
  EXPECT_EQ(serverTestPeer::acceptQueueLen(*listener), 32);

  const ConnectionID refusedID = connIDOfLen(8, 0x80);
  peer.send(clientInitial(protocol::Version2, refusedID, connID({1})), server);
  auto d = peer.recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(connectionCloseCode(*d, refusedID, protocol::Version2), 0x2u);
  EXPECT_EQ(factory.count(), 32u);

  auto first = listener->Accept(Background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->get(), factory.conns()[0].get());
  EXPECT_EQ(serverTestPeer::acceptQueueLen(*listener), 31);
  peer.send(clientInitial(protocol::Version1, connIDOfLen(8, 0x81), connID({1})), server);
  ASSERT_TRUE(factory.waitCount(33));
}

TEST_F(ServerTest, GetConfigForClient) {
  Config c;
  auto calls = std::make_shared<std::atomic<int>>(0);
  c.GetConfigForClient = [calls](const ClientHelloInfo&) -> Result<Config> {
    if ((*calls)++ == 0) return NewError("no");
    Config per;
    per.MaxIncomingStreams = 0;
    return per;
  };
  start(c);
  udpPeer peer;
  const ConnectionID refusedID = connIDOfLen(8, 1);
  peer.send(clientInitial(protocol::Version1, refusedID, connID({1})), server);
  auto d = peer.recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(connectionCloseCode(*d, refusedID, protocol::Version1), 0x2u);
  EXPECT_EQ(factory.count(), 0u);

  peer.send(clientInitial(protocol::Version1, connIDOfLen(8, 2), connID({1})), server);
  ASSERT_TRUE(factory.waitCount(1));
  // The per-client record is completed like any other.
  EXPECT_EQ(factory.conns()[0]->conf->MaxIncomingStreams, 100);
}

// 0-RTT packets before their Initial: 31 per ID are kept and follow the Initial in order; the
// 32nd is dropped, as is a 33rd ID.
TEST_F(ServerTest, ZeroRTTPacketsWaitForTheirInitial) {
  start();
  udpPeer peer;
  const ConnectionID dest = connIDOfLen(8, 0x60);
  for (int i = 1; i <= 32; i++)
    peer.send(zeroRTTPacket(protocol::Version1, dest, size_t(100 + i)), server);
  for (int i = 1; i < protocol::Max0RTTQueues; i++)
    peer.send(zeroRTTPacket(protocol::Version1, connIDOfLen(8, uint8_t(0x70 + i))), server);
  peer.send(zeroRTTPacket(protocol::Version1, connIDOfLen(8, 0x99)), server);  // the 33rd ID
  sync(peer);
  EXPECT_EQ(tracer->countDrops(logging::PacketType0RTT, logging::PacketDropDOSPrevention), 2u);

  peer.send(clientInitial(protocol::Version1, dest, connID({1})), server);
  ASSERT_TRUE(factory.waitCount(1));
  auto conn = factory.conns()[0];
  std::vector<size_t> want = {1200};
  for (int i = 1; i <= 31; i++)
    want.push_back(size_t(100 + i));
  EXPECT_EQ(conn->packets(), want);

  // Later 0-RTT packets go straight to the connection.
  peer.send(zeroRTTPacket(protocol::Version1, dest, 99), server);
  ASSERT_TRUE(conn->waitPackets(33));
}

// A queue without its Initial is dropped 100 ms after its first packet, by the timer: no
// further packet is needed to release the buffers.
TEST_F(ServerTest, ZeroRTTQueuesExpire) {
  scheduler = std::make_shared<fakeTimerScheduler>();
  start();
  udpPeer peer;
  const ConnectionID dest = connIDOfLen(8, 0x61);
  peer.send(zeroRTTPacket(protocol::Version1, dest), server);
  peer.send(zeroRTTPacket(protocol::Version1, dest), server);
  const auto sent = std::chrono::steady_clock::now();
  sync(peer);
  scheduler->Advance(99ms);
  sync(peer);
  // (A slow run lets the sync packet itself arrive after the expiry, which removes the queue
  // as well: the timer's part is only checked when that did not happen.)
  if (std::chrono::steady_clock::now() - sent < 90ms) {
    EXPECT_EQ(tracer->countDrops(logging::PacketType0RTT, logging::PacketDropDOSPrevention), 0u);
  }
  scheduler->Advance(1ms);
  ASSERT_TRUE(tracer->waitDrops(2));
  EXPECT_EQ(tracer->countDrops(logging::PacketType0RTT, logging::PacketDropDOSPrevention), 2u);

  peer.send(clientInitial(protocol::Version1, dest, connID({1})), server);
  ASSERT_TRUE(factory.waitCount(1));
  sync(peer);
  EXPECT_EQ(factory.conns()[0]->packets(), std::vector<size_t>{1200});
}

// Above MaxPendingHandshakes handshakes in progress, a client without a token must come back
// with a Retry token; one that does is served, and once handshakes complete, clients get
// connections directly again.
TEST_F(ServerTest, ManyPendingHandshakesSwitchToRetry) {
  Config c;
  c.MaxPendingHandshakes = 2;
  start(c);
  udpPeer peer;
  peer.send(clientInitial(protocol::Version1, connIDOfLen(8, 1), connID({1})), server);
  peer.send(clientInitial(protocol::Version1, connIDOfLen(8, 2), connID({2})), server);
  const ConnectionID third = connIDOfLen(8, 3);
  peer.send(clientInitial(protocol::Version1, third, connID({3})), server);
  auto d = peer.recv();
  ASSERT_TRUE(d.has_value());
  retryReply retry = parseRetry(*d, third);
  ASSERT_TRUE(retry.tagValid);
  EXPECT_EQ(factory.count(), 2u);
  EXPECT_EQ(serverTestPeer::pendingHandshakes(*listener), 2);

  peer.send(
      clientInitial(protocol::Version1, retry.hdr.SrcConnectionID, connID({3}), retry.hdr.Token),
      server);
  ASSERT_TRUE(factory.waitCount(3));
  EXPECT_TRUE(factory.conns()[2]->clientAddressValidated);
  EXPECT_EQ(factory.conns()[2]->origDestConnID, third);
  EXPECT_EQ(serverTestPeer::pendingHandshakes(*listener), 3);

  // Two handshakes end (one completes, one fails): one left in progress.
  factory.conns()[0]->completeHandshake();
  factory.conns()[1]->end(qerr::ApplicationError{});
  EXPECT_EQ(serverTestPeer::pendingHandshakes(*listener), 1);
  peer.send(clientInitial(protocol::Version1, connIDOfLen(8, 5), connID({5})), server);
  ASSERT_TRUE(factory.waitCount(4));
  EXPECT_FALSE(factory.conns()[3]->clientAddressValidated);
}

TEST_F(ServerTest, AcceptHandsOutReadyConnectionsInTheOrderTheyBecameReady) {
  start();
  udpPeer peer;
  for (uint8_t i = 1; i <= 3; i++)
    peer.send(clientInitial(protocol::Version1, connIDOfLen(8, i), connID({i})), server);
  ASSERT_TRUE(factory.waitCount(3));
  auto conns = factory.conns();
  conns[1]->becomeEarlyReady();
  conns[0]->completeHandshake();
  conns[2]->becomeEarlyReady();
  conns[2]->end(qerr::ApplicationError{});  // ended before anyone took it
  EXPECT_EQ(serverTestPeer::acceptQueueLen(*listener), 2);
  EXPECT_EQ(listener->Accept(Background())->get(), conns[1].get());
  EXPECT_EQ(listener->Accept(Background())->get(), conns[0].get());
  auto [ctx, cancel] = platform::task::WithTimeout(Background(), 50ms);
  EXPECT_EQ(listener->Accept(ctx).error(), platform::task::ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(serverTestPeer::acceptQueueLen(*listener), 0);
}

TEST_F(ServerTest, CloseEndsAcceptAndShutsConnectionsDown) {
  start();
  udpPeer peer;
  peer.send(clientInitial(protocol::Version1, connIDOfLen(8, 1), connID({1})), server);
  ASSERT_TRUE(factory.waitCount(1));
  auto waiting = std::async(std::launch::async, [&] { return listener->Accept(Background()); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(listener->Close());
  EXPECT_EQ(waiting.get().error(), ErrServerClosed);
  EXPECT_EQ(ErrServerClosed.message(), "quic: server closed");
  EXPECT_EQ(factory.conns()[0]->shutdowns(), 1);
  EXPECT_FALSE(listener->Close());  // a second Close does nothing
  EXPECT_EQ(factory.conns()[0]->shutdowns(), 1);
  EXPECT_EQ(listener->Accept(Background()).error(), ErrServerClosed);
  // The Transport, made by the application, keeps running for dialed connections.
  EXPECT_FALSE(transportTestPeer::readerEnded(*t));
}

// Datagrams the Transport never routes to the server end up dropped there, not fatal.
TEST_F(ServerTest, AMisroutedShortHeaderIsDropped) {
  start();
  auto& s = serverTestPeer::server(*listener);
  receivedPacket p = testing::datagram(50);
  p.data[0] = 0x40;
  s.handlePacket(std::move(p));
  udpPeer peer;
  sync(peer);
  EXPECT_EQ(tracer->countDrops(logging::PacketType1RTT, logging::PacketDropUnexpectedPacket), 1u);
}

// ListenAddrEarly's Transport exists for its listener: closing the listener ends everything,
// socket included. ListenEarly over the caller's socket leaves the socket open.
TEST(ServerListen, SingleUseTransportsEndWithTheirListener) {
  const poolBalance before = poolBalance::now();
  auto l = ListenAddrEarly("127.0.0.1:0", std::make_shared<platform::tls::Config>(), nullptr);
  ASSERT_TRUE(l.ok()) << l.error().message();
  const platform::net::Addr a = (*l)->Addr();
  EXPECT_EQ(a.String().rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE((*l)->Close());
  // The address is free again: a new socket can take it.
  auto again = ListenUDP(a);
  ASSERT_TRUE(again.ok()) << again.error().message();
  (void)(*again)->Close();
  l->reset();

  auto sock = testing::listen("127.0.0.1:0");
  auto l2 = ListenEarly(sock, std::make_shared<platform::tls::Config>(), nullptr);
  ASSERT_TRUE(l2.ok());
  EXPECT_FALSE((*l2)->Close());
  l2->reset();
  udpPeer peer;
  peer.send(std::vector<uint8_t>(5, 1), sock->LocalAddr());
  std::array<uint8_t, 16> b;
  auto r = sock->ReadFrom(b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  (void)sock->Close();
  EXPECT_EQ(poolBalance::now(), before);

  EXPECT_FALSE(
      ListenAddrEarly("127.0.0.1", std::make_shared<platform::tls::Config>(), nullptr).ok());
  EXPECT_EQ(ListenAddrEarly("127.0.0.1:0", nullptr, nullptr).error(), errNoTLSConfig);
}

// Clients, Accept, connections ending and Close all at once: the records, the counters and
// the pools stay consistent.
TEST_F(ServerTest, ConnectionsComeAndGoWhileAcceptRuns) {
  acceptReadyConnections();
  start();
  constexpr int clients = 4, perClient = 40;
  std::atomic<int> accepted{0};
  std::jthread acceptor([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto c = listener->Accept(Background());
      if (!c) return;
      accepted++;
      (void)(*c)->CloseWithError(0, "");  // ends it, on this thread
    }
  });
  std::jthread ender([&](std::stop_token st) {
    std::mt19937 rng(7);
    while (!st.stop_requested()) {
      auto all = factory.conns();
      if (!all.empty()) all[rng() % all.size()]->end(qerr::ApplicationError{});
      std::this_thread::sleep_for(100us);
    }
  });
  {
    std::vector<std::jthread> senders;
    for (int c = 0; c < clients; c++) {
      senders.emplace_back([&, c] {
        udpPeer peer;
        for (int i = 0; i < perClient; i++) {
          peer.send(clientInitial(protocol::Version1, connIDOfLen(8, uint8_t(c * 50 + i)),
                                  connID({uint8_t(c)})),
                    server);
          std::this_thread::sleep_for(200us);
        }
      });
    }
  }
  udpPeer syncPeer;
  sync(syncPeer);
  ender.request_stop();
  ender.join();
  (void)listener->Close();
  acceptor.join();
  EXPECT_GT(factory.count(), 0u);
  EXPECT_LE(accepted.load(), int(factory.count()));
  EXPECT_EQ(serverTestPeer::acceptQueueLen(*listener), 0);
}

}  // namespace
}  // namespace quic
