#include "quic/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/qerr/errors.h"
#include "quic/endpoint_test_helpers.h"
#include "quic/transport.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using platform::task::Background;
using platform::task::WithCancel;
using testing::connID;
using testing::fakeConnFactory;
using testing::fakeQuicConn;
using testing::poolBalance;

class DialTest : public ::testing::Test {
 protected:
  void TearDown() override {
    factory.endAll();
    factory.clear();  // the fakes hold the socket's send side
    if (t) (void)t->Close();
    t.reset();
    EXPECT_EQ(poolBalance::now(), before);
  }
  void start() {
    t = std::make_shared<Transport>();
    t->Conn = testing::listen("127.0.0.1:0");
    t->LoopThreads = 1;
    t->newClientConn = factory.client();
  }
  Result<std::shared_ptr<EarlyConnection>> dial(const platform::task::Context& ctx = Background(),
                                                const Config* conf = nullptr) {
    return t->DialEarly(ctx, remote, std::make_shared<platform::tls::Config>(), conf);
  }
  // What each connection does when it runs, in the order they are made.
  void script(std::vector<std::function<void(fakeQuicConn&)>> steps) {
    auto shared =
        std::make_shared<std::vector<std::function<void(fakeQuicConn&)>>>(std::move(steps));
    auto next = std::make_shared<size_t>(0);
    factory.onCreate = [shared, next](fakeQuicConn& c) {
      if (*next < shared->size()) c.onRun = (*shared)[(*next)++];
    };
  }

  const poolBalance before = poolBalance::now();
  fakeConnFactory factory;
  std::shared_ptr<Transport> t;
  const platform::net::Addr remote = testing::addr("127.0.0.1:9");
};

TEST_F(DialTest, ReturnsTheConnectionOnceReadyForEarlyData) {
  start();
  script({[](fakeQuicConn& c) { c.becomeEarlyReady(); }});
  auto c = dial();
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(factory.count(), 1u);
  auto conn = factory.conns()[0];
  EXPECT_EQ(c->get(), conn.get());
  EXPECT_EQ(conn->version, protocol::Version1);
  EXPECT_EQ(conn->initialPacketNumber, 0);
  EXPECT_FALSE(conn->hasNegotiatedVersion);
  EXPECT_EQ(conn->srcConnID.Len(), 4);  // a shared Transport issues 4-byte IDs
  EXPECT_GE(conn->destConnID.Len(), 8);
  EXPECT_LE(conn->destConnID.Len(), 20);
  EXPECT_EQ(conn->tlsConf->serverName, "127.0.0.1");
  EXPECT_EQ(conn->ep.conn->RemoteAddr(), remote);
  EXPECT_EQ(transportTestPeer::handlers(*t)->Get(conn->srcConnID).get(),
            static_cast<packetHandler*>(conn.get()));
  // Transport::Close ends the connections dialed over it.
  EXPECT_FALSE(t->Close());
  EXPECT_EQ(conn->destroyedWith(), errTransportClosing);
}

TEST_F(DialTest, ConfigurationErrorsComeFirst) {
  start();
  Config bad;
  bad.Versions = {0x1a2a3a4a};
  EXPECT_EQ(dial(Background(), &bad).error().message(), "invalid QUIC version: 0x1a2a3a4a");
  EXPECT_EQ(t->DialEarly(Background(), remote, nullptr, nullptr).error(), errNoTLSConfig);
  EXPECT_EQ(factory.count(), 0u);
}

// A Version Negotiation packet that offers one of our versions: the connection ends asking to
// be recreated, and the dial goes on with a new connection of that version, the same IDs and
// the next packet number.
TEST_F(DialTest, RedialsAfterVersionNegotiation) {
  start();
  script({
      [](fakeQuicConn& c) {
        c.end(errCloseForRecreating{.nextPacketNumber = 5, .nextVersion = protocol::Version2});
      },
      [](fakeQuicConn& c) { c.becomeEarlyReady(); },
  });
  auto c = dial();
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(factory.count(), 2u);
  auto first = factory.conns()[0], second = factory.conns()[1];
  EXPECT_EQ(c->get(), second.get());
  EXPECT_EQ(second->version, protocol::Version2);
  EXPECT_EQ(second->initialPacketNumber, 5);
  EXPECT_TRUE(second->hasNegotiatedVersion);
  EXPECT_EQ(second->srcConnID, first->srcConnID);
  EXPECT_EQ(second->destConnID, first->destConnID);
  EXPECT_EQ(second->tracingID, first->tracingID);
}

// The recreated connection must be reachable: when its ID cannot be registered (the old
// connection still holds it), the dial fails instead of waiting for a connection that never
// gets a packet.
TEST_F(DialTest, ARecreatedConnectionThatCannotBeRegisteredFailsTheDial) {
  start();
  script({[](fakeQuicConn& c) {
    c.keepIDsOnEnd = true;
    c.end(errCloseForRecreating{.nextPacketNumber = 1, .nextVersion = protocol::Version2});
  }});
  auto c = dial();
  ASSERT_FALSE(c.ok());
  ASSERT_EQ(factory.count(), 2u);
  EXPECT_EQ(c.error().message(),
            "connection ID " + factory.conns()[0]->srcConnID.String() + " is already registered");
  EXPECT_FALSE(factory.conns()[1]->ran());
  transportTestPeer::handlers(*t)->Remove(factory.conns()[0]->srcConnID);
}

TEST_F(DialTest, NoCompatibleVersion) {
  start();
  Config conf;
  conf.Versions = {protocol::Version2};
  script({[](fakeQuicConn& c) {
    c.end(qerr::VersionNegotiationError{.Ours = {protocol::Version2},
                                        .Theirs = {protocol::Version1, 0x1a2a3a4a}});
  }});
  auto c = dial(Background(), &conf);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "no compatible QUIC version found (we support [v2], server offered [v1 0x1a2a3a4a])");
  EXPECT_EQ(factory.conns()[0]->version, protocol::Version2);
}

// A handshake that fails returns its error; one whose readiness is cancelled with the close
// error is not taken for success.
TEST_F(DialTest, AConnectionThatFailsReturnsItsError) {
  start();
  Error fail = qerr::TransportError{.ErrorCode = qerr::ConnectionRefused};
  script({[fail](fakeQuicConn& c) { c.end(fail); }});
  auto c = dial();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), fail);
}

TEST_F(DialTest, ACancelledContextShutsTheConnectionDown) {
  start();
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller;
  script({[&canceller, cancel = cancel](fakeQuicConn&) {
    canceller = std::jthread([cancel] {
      std::this_thread::sleep_for(10ms);
      cancel();
    });
  }});
  auto c = dial(ctx);
  EXPECT_EQ(c.error(), platform::task::ErrCanceled);
  ASSERT_EQ(factory.count(), 1u);
  EXPECT_EQ(factory.conns()[0]->shutdowns(), 1);
}

TEST(DialServerName, FromTheConfigurationTheHostOrTheAddress) {
  struct row {
    std::string preset, host;
    platform::net::Addr addr;
    std::string want;
  };
  const row rows[] = {
      {"set.example", "other.example:443", testing::addr("192.0.2.1:443"), "set.example"},
      {"", "example.com:443", testing::addr("192.0.2.1:443"), "example.com"},
      {"", "example.com", testing::addr("192.0.2.1:443"), "example.com"},
      {"", "[2001:db8::1]:443", testing::addr("[2001:db8::1]:443"), "2001:db8::1"},
      {"", "", testing::addr("192.0.2.1:443"), "192.0.2.1"},
      {"", "", testing::addr("[2001:db8::1]:443"), "2001:db8::1"},
  };
  for (const row& r : rows) {
    platform::tls::Config c;
    c.serverName = r.preset;
    setTLSConfigServerName(c, r.addr, r.host);
    EXPECT_EQ(c.serverName, r.want) << "host \"" << r.host << "\"";
  }
}

// DialAddrEarly's Transport serves one connection: its own IDs are empty, the socket closes
// when the connection ends, and dropping the connection releases the Transport.
TEST(DialSingleUse, TheTransportLivesAndDiesWithItsConnection) {
  const poolBalance before = poolBalance::now();
  fakeConnFactory factory;
  factory.onCreate = [](fakeQuicConn& c) {
    c.onRun = [](fakeQuicConn& self) { self.becomeEarlyReady(); };
  };
  auto t = std::make_shared<Transport>();
  auto sock = testing::listen("0.0.0.0:0");
  t->Conn = sock;
  t->LoopThreads = 1;
  t->newClientConn = factory.client();
  auto c = dialSingleUse(Background(), t, testing::addr("127.0.0.1:9"), "example.com:443",
                         std::make_shared<platform::tls::Config>(), nullptr);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto conn = factory.conns()[0];
  EXPECT_EQ(conn->srcConnID.Len(), 0);
  EXPECT_EQ(conn->tlsConf->serverName, "example.com");
  EXPECT_EQ((*c)->Context().Err(), nullptr);  // the wrapper forwards to the connection

  conn->end(qerr::IdleTimeoutError{});
  std::array<uint8_t, 8> b;
  EXPECT_EQ(sock->ReadFrom(b).error(), ErrClosed);  // the socket went with the connection
  t.reset();
  c->reset();  // the last reference to the Transport: it is closed and its threads joined
  conn.reset();
  factory.clear();
  EXPECT_EQ(poolBalance::now(), before);

  EXPECT_EQ(DialAddrEarly(Background(), "127.0.0.1:443", nullptr, nullptr).error(), errNoTLSConfig);
  EXPECT_FALSE(
      DialAddrEarly(Background(), "no port", std::make_shared<platform::tls::Config>(), nullptr)
          .ok());
}

}  // namespace
}  // namespace quic
