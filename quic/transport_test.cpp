#include "quic/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "internal/qerr/errors.h"
#include "platform/crypto/hmac.h"
#include "platform/log/log_capture.h"
#include "platform/tls/config.h"
#include "quic/endpoint_test_helpers.h"
#include "quic/multiplexer.h"
#include "quic/packet_handler_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using platform::task::Background;
using platform::task::WithCancel;
using testing::connID;
using testing::fakeConnFactory;
using testing::fakeHandler;
using testing::fakeQuicConn;
using testing::longHeader;
using testing::poolBalance;
using testing::recordingTracer;
using testing::shortHeader;
using testing::udpPeer;

// Polls pred for up to 5 s.
template <class F>
bool eventually(F pred) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

class TransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& t : transports)
      (void)t->Close();
    factory.endAll();
    factory.clear();  // the fakes hold the socket's send side
    transports.clear();
    EXPECT_EQ(poolBalance::now(), before) << "packet buffers still out";
  }

  std::shared_ptr<Transport> newTransport(std::optional<StatelessResetKey> key = std::nullopt) {
    auto t = std::make_shared<Transport>();
    t->Conn = testing::listen("127.0.0.1:0");
    t->LoopThreads = 1;
    t->StatelessResetKey = key;
    t->Tracer = tracer;
    t->newConn = factory.server();
    t->newClientConn = factory.client();
    transports.push_back(t);
    return t;
  }
  // A started Transport with a handler for the 8-byte long-header ID `marker`, to which tests
  // send a datagram after the ones under test: the reader handles datagrams in order, so once
  // the marker has arrived, everything before it has been routed.
  std::shared_ptr<Transport> started(std::optional<StatelessResetKey> key = std::nullopt) {
    auto t = newTransport(key);
    EXPECT_FALSE(transportTestPeer::init(*t));
    transportTestPeer::handlers(*t)->Add(marker, markerHandler);
    return t;
  }
  void sendMarkerAndWait(udpPeer& peer, Transport& t) {
    const int before = markerHandler->received.load();
    peer.send(longHeader(protocol::Version1, 2, marker, connID({9}), 50), addrOf(t));
    ASSERT_TRUE(eventually([&] { return markerHandler->received.load() > before; }));
  }
  static platform::net::Addr addrOf(Transport& t) { return t.Conn->LocalAddr(); }

  const poolBalance before = poolBalance::now();
  fakeConnFactory factory;
  std::shared_ptr<recordingTracer> tracer = std::make_shared<recordingTracer>();
  const ConnectionID marker = testing::connIDOfLen(8, 0xe0);
  std::shared_ptr<fakeHandler> markerHandler = std::make_shared<fakeHandler>();
  std::vector<std::shared_ptr<Transport>> transports;
};

TEST_F(TransportTest, RoutesLongAndShortHeadersByConnectionID) {
  auto t = started();
  auto shortID = connID({1, 2, 3, 4});  // short headers carry the Transport's 4-byte IDs
  auto longID = testing::connIDOfLen(12, 0x30);
  auto forShort = std::make_shared<fakeHandler>();
  auto forLong = std::make_shared<fakeHandler>();
  auto handlers = transportTestPeer::handlers(*t);
  ASSERT_TRUE(handlers->Add(shortID, forShort));
  ASSERT_TRUE(handlers->Add(longID, forLong));

  udpPeer peer;
  peer.send(shortHeader(shortID, 60), addrOf(*t));
  peer.send(longHeader(protocol::Version1, 2, longID, connID({7}), 80), addrOf(*t));  // Handshake
  peer.send(shortHeader(connID({1, 2, 3, 5}), 60), addrOf(*t));  // unknown: dropped
  peer.send(longHeader(protocol::Version1, 2, testing::connIDOfLen(12, 0x31), connID({7}), 80),
            addrOf(*t));  // unknown, no server: dropped
  sendMarkerAndWait(peer, *t);
  EXPECT_EQ(forShort->received.load(), 1);
  EXPECT_EQ(forLong->received.load(), 1);
}

// The last 16 bytes of a short-header datagram of at least 17 bytes are checked against the
// peers' reset tokens before the ID: a match ends that connection, whatever the ID.
TEST_F(TransportTest, StatelessResetEndsTheConnectionWithoutWaitingForIt) {
  auto t = started();
  auto conn = std::make_shared<fakeQuicConn>(protocol::PerspectiveClient);
  StatelessResetToken token;
  for (size_t i = 0; i < token.size(); i++)
    token[i] = uint8_t(0x41 + i);  // a plausible short-header first byte, too
  auto handlers = transportTestPeer::handlers(*t);
  handlers->AddResetToken(token, conn);
  ASSERT_TRUE(handlers->Add(connID({1, 2, 3, 4}), conn));

  udpPeer peer;
  // 16 bytes that are the token itself: too short to be a reset.
  peer.send(token, addrOf(*t));
  sendMarkerAndWait(peer, *t);
  EXPECT_FALSE(conn->destroyedWith());

  std::array<uint8_t, 17> reset{0x40};  // 17 bytes, unknown ID
  std::copy(token.begin(), token.end(), reset.begin() + 1);
  peer.send(reset, addrOf(*t));
  ASSERT_TRUE(conn->waitEnded());
  const auto* err = As<qerr::StatelessResetError>(conn->destroyedWith());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Token, token);
  EXPECT_TRUE(conn->packets().empty());  // the reset itself is consumed
}

TEST_F(TransportTest, StatelessResetsAreSentWithAKeyForDatagramsOfMoreThan42Bytes) {
  StatelessResetKey key;
  for (size_t i = 0; i < key.size(); i++)
    key[i] = uint8_t(i * 3);
  struct row {
    bool withKey;
    size_t size;
    bool wantReset;
  };
  const row rows[] = {
      {true, 42, false},
      {true, 43, true},
      {true, 1200, true},
      {false, 43, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "key " << r.withKey << ", " << r.size << " bytes");
    auto t = started(r.withKey ? std::optional(key) : std::nullopt);
    udpPeer peer;
    const ConnectionID dest = connID({0xa, 0xb, 0xc, 0xd});
    peer.send(shortHeader(dest, r.size), addrOf(*t));
    auto got = peer.recv(r.wantReset ? 2000ms : 200ms);
    if (!r.wantReset) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 42u);
    EXPECT_EQ((*got)[0] & 0x40, 0x40);
    EXPECT_EQ((*got)[0] & 0x80, 0);
    // The token is the first half of HMAC-SHA256(key, ID), so it survives a restart.
    auto h = platform::crypto::HMACSHA256::New(key);
    ASSERT_TRUE(h.ok());
    std::array<uint8_t, platform::crypto::HMACSHA256Size> digest{};
    h->Sum(dest.Bytes(), digest);
    EXPECT_TRUE(std::equal(got->end() - 16, got->end(), digest.begin()));
  }
}

TEST_F(TransportTest, DatagramsThatCannotBeRoutedAreDropped) {
  platform::log::LogCapture log;
  utils::Logger saved = utils::DefaultLogger;
  utils::DefaultLogger.SetLogLevel(utils::LogLevelDebug);
  auto t = started();
  utils::DefaultLogger = saved;

  udpPeer peer;
  peer.send(std::vector<uint8_t>(50, 0x00), addrOf(*t));  // not QUIC: no tracer call
  auto unknown = testing::connIDOfLen(8, 0x70);
  peer.send(longHeader(protocol::Version1, 2, unknown, connID({1}), 60), addrOf(*t));
  auto tooLong = longHeader(0x1a2a3a4a, 0, connID({1}), connID({2}), 1200);
  tooLong[5] = 21;  // a destination ID length above 20
  peer.send(tooLong, addrOf(*t));
  sendMarkerAndWait(peer, *t);

  auto drops = tracer->drops();
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], (recordingTracer::drop{logging::PacketTypeNotDetermined, 1200,
                                             logging::PacketDropHeaderParseError}));
  bool logged = false;
  for (const auto& l : log.Lines())
    logged = logged || l.find("received a packet with an unexpected connection ID " +
                              unknown.String()) != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(TransportTest, ListenEarlyErrors) {
  auto t = newTransport();
  EXPECT_EQ(t->ListenEarly(nullptr, nullptr).error(), errNoTLSConfig);
  EXPECT_EQ(errNoTLSConfig.message(), "quic: tls.Config not set");
  Config bad;
  bad.Versions = {0x1a2a3a4a};
  EXPECT_EQ(t->ListenEarly(std::make_shared<platform::tls::Config>(), &bad).error().message(),
            "invalid QUIC version: 0x1a2a3a4a");

  auto tls = std::make_shared<platform::tls::Config>();
  auto first = t->ListenEarly(tls, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = t->ListenEarly(tls, nullptr);
  EXPECT_EQ(second.error(), errListenerAlreadySet);
  EXPECT_EQ(errListenerAlreadySet.message(), "listener already set");

  // The first listener still serves: a client gets a connection.
  udpPeer peer;
  peer.send(testing::clientInitial(protocol::Version1, testing::connIDOfLen(8, 1), connID({2})),
            addrOf(*t));
  ASSERT_TRUE(factory.waitCount(1));
  (void)(*first)->Close();
}

// A second Transport on an address that has one is the application's mistake: an error, not
// the end of the process. Once the first has gone, the address can be served again.
TEST_F(TransportTest, ASecondTransportOnOneAddressFails) {
  auto a = newTransport();
  ASSERT_FALSE(transportTestPeer::init(*a));
  auto b = newTransport();
  b->Conn = a->Conn;
  Error err = transportTestPeer::init(*b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "connection already exists");
  // init's result is kept: the Transport stays unusable.
  EXPECT_EQ(b->WriteTo(std::vector<uint8_t>(1), addrOf(*a)).error(), err);
  EXPECT_FALSE(b->Close());
  EXPECT_FALSE(a->Close());

  auto c = newTransport();
  c->Conn = a->Conn;
  EXPECT_FALSE(transportTestPeer::init(*c));
}

TEST_F(TransportTest, CloseLeavesTheCallersSocketOpen) {
  auto t = started();
  auto conn = std::make_shared<fakeQuicConn>(protocol::PerspectiveClient);
  ASSERT_TRUE(transportTestPeer::handlers(*t)->Add(connID({5, 5, 5, 5}), conn));
  EXPECT_FALSE(t->Close());
  EXPECT_TRUE(transportTestPeer::readerEnded(*t));
  EXPECT_EQ(conn->destroyedWith(), errTransportClosing);
  EXPECT_EQ(errTransportClosing.message(), "closing");
  EXPECT_FALSE(t->Close());  // idempotent

  // The socket still works, and has no read deadline left.
  udpPeer peer;
  peer.send(std::vector<uint8_t>(10, 1), addrOf(*t));
  std::array<uint8_t, 64> b;
  auto r = t->Conn->ReadFrom(b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->N, 10u);
}

// The socket failing under the reader ends the Transport: every connection is destroyed with
// the error, and the listener's Accept returns it.
TEST_F(TransportTest, AFatalReadErrorEndsConnectionsAndTheListener) {
  auto t = newTransport();
  auto l = t->ListenEarly(std::make_shared<platform::tls::Config>(), nullptr);
  ASSERT_TRUE(l.ok());
  auto conn = std::make_shared<fakeQuicConn>(protocol::PerspectiveClient);
  ASSERT_TRUE(transportTestPeer::handlers(*t)->Add(connID({5, 5, 5, 5}), conn));
  ASSERT_FALSE(t->Conn->Close());
  ASSERT_TRUE(conn->waitEnded());
  EXPECT_TRUE(Is(conn->destroyedWith(), ErrClosed));
  auto accepted = (*l)->Accept(Background());
  EXPECT_TRUE(Is(accepted.error(), ErrClosed));
  EXPECT_TRUE(eventually([&] { return transportTestPeer::readerEnded(*t); }));
}

// Closed connections answer through the Transport's close queue from the socket's writer.
TEST_F(TransportTest, ClosedConnectionsAnswerWithTheirStoredClose) {
  auto t = started();
  const ConnectionID id = connID({6, 6, 6, 6});
  const std::vector<uint8_t> closeBytes(30, 0xcc);
  const ConnectionID ids[] = {id};
  transportTestPeer::handlers(*t)->ReplaceWithClosed(ids, protocol::PerspectiveServer, closeBytes);
  udpPeer peer;
  peer.send(shortHeader(id, 50), addrOf(*t));
  auto got = peer.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, closeBytes);
}

TEST(Multiplexer, KeysAreTheNetworkAndTheAddress) {
  connMultiplexer m;
  auto a = testing::addr("127.0.0.1:4433");
  EXPECT_EQ(connMultiplexer::index(a), "udp 127.0.0.1:4433");
  EXPECT_FALSE(m.AddConn(a));
  EXPECT_EQ(m.AddConn(a).message(), "connection already exists");
  EXPECT_FALSE(m.AddConn(testing::addr("127.0.0.1:4434")));
  EXPECT_FALSE(m.RemoveConn(a));
  EXPECT_EQ(m.RemoveConn(a).message(), "cannote remove connection, connection is unknown");
}

}  // namespace
}  // namespace quic
