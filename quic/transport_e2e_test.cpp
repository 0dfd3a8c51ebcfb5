// Our client against our server over real UDP on loopback: the whole transport (sockets,
// Transport, server, dialing, connections) with a small echo and download protocol over raw
// QUIC streams. Every case ends with its sockets closed, its threads joined and the pools of
// packet buffers, STREAM frames and packet records balanced. Runs under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "internal/protocol/version.h"
#include "internal/qerr/errors.h"
#include "platform/task/context.h"
#include "platform/tls/session_cache.h"
#include "quic/client.h"
#include "quic/connection_testing.h"
#include "quic/fake_timer_scheduler.h"
#include "quic/server.h"
#include "quic/transport.h"
#include "quic/transport_e2e_testing.h"
#include "quic/udp_conn.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;
using platform::base::Now;
using platform::task::Background;
using platform::task::WithTimeout;
using protocol::Version1;
using protocol::Version2;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// Time-outs short enough that a broken case fails in seconds rather than hanging, long enough
// for handshakes on a machine that runs many sanitized tests at once.
Config serverConfig() {
  Config c;
  c.HandshakeIdleTimeout = 10s;
  c.MaxIdleTimeout = 10s;
  return c;
}
Config clientConfig() { return serverConfig(); }

// The delayed callbacks of the tests' Transports (retired connection IDs, closed-connection
// records, 0-RTT queue expiry) run on this clock, which each case moves past the 5 s lifetimes
// at its end, so that everything those callbacks hold is given back without waiting.
std::shared_ptr<fakeTimerScheduler>& timers() {
  static auto* t = new std::shared_ptr<fakeTimerScheduler>(std::make_shared<fakeTimerScheduler>());
  return *t;
}

std::shared_ptr<UDPConn> loopbackSocket() {
  auto s = ListenUDP(*platform::net::Addr::Parse("127.0.0.1:0"));
  if (!s.ok()) fatal("socket: {}", s.error().message());
  return *s;
}

std::shared_ptr<Transport> newTransport(std::shared_ptr<UDPConn> sock, size_t loops = 2) {
  auto t = std::make_shared<Transport>();
  t->Conn = std::move(sock);
  t->LoopThreads = loops;
  t->scheduler = timers();
  return t;
}

// A server on a socket and Transport of its own, serving the protocol; Close (or the
// destructor) ends the server, the Transport and the socket.
class testServer {
 public:
  explicit testServer(const Config& conf, std::shared_ptr<platform::tls::Config> tls = nullptr,
                      std::optional<StatelessResetKey> key = std::nullopt)
      : sock(loopbackSocket()), t(newTransport(sock)) {
    t->StatelessResetKey = key;
    auto l = t->ListenEarly(tls ? tls : e2eServerTLS(), &conf);
    if (!l.ok()) fatal("listen: {}", l.error().message());
    listener = *l;
    srv = std::make_unique<e2eServer>(listener);
  }
  ~testServer() { Close(); }
  void Close() {
    if (!t) return;
    srv->Close();
    (void)t->Close();
    (void)sock->Close();
    t.reset();
  }
  platform::net::Addr Addr() const { return sock->LocalAddr(); }
  e2eServer& operator*() { return *srv; }
  e2eServer* operator->() { return srv.get(); }

  std::shared_ptr<UDPConn> sock;
  std::shared_ptr<Transport> t;
  std::shared_ptr<EarlyListener> listener;
  std::unique_ptr<e2eServer> srv;
};

// A dial from a socket of its own, whose Transport lives as long as the connection.
Result<std::shared_ptr<EarlyConnection>> dialAddr(
    const platform::net::Addr& to, const Config& conf,
    std::shared_ptr<platform::tls::Config> tls = nullptr) {
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  return dialSingleUse(ctx, newTransport(loopbackSocket(), 1), to, "", tls ? tls : e2eClientTLS(),
                       &conf);
}

// Closes c and waits until it has finished closing.
void closeConn(const std::shared_ptr<EarlyConnection>& c) {
  if (c) (void)c->CloseWithError(0, "");
}

// n bytes that depend on seed.
std::vector<uint8_t> bytes(size_t n, uint64_t seed) { return pattern(n, seed); }

bool waitDone(const platform::task::Context& ctx, std::chrono::nanoseconds limit = 5s) {
  return ctx.WaitDone(Now() + limit);
}

class TransportE2ETest : public ::testing::Test {
 protected:
  // One connection first, so that the process-wide threads (the timer service, the qlog
  // writer) and pools exist before any case counts threads.
  static void SetUpTestSuite() {
    {
      testServer srv(serverConfig());
      auto c = dialAddr(srv.Addr(), clientConfig());
      ASSERT_TRUE(c.ok()) << c.error().message();
      auto [ctx, cancel] = WithTimeout(Background(), 5s);
      EXPECT_EQ(echo(**c, bytes(1000, 1), ctx), nullptr);
      closeConn(*c);
    }
    timers()->Advance(10s);
  }

  void SetUp() override {
    threads = threadCount();
    fds = fdCount();
  }
  void TearDown() override {
    // Threads that were joined may take a moment to leave the process's task list, and a
    // connection's last close may still be under way on a loop thread (its closed-connection
    // record, set after the first Advance, then holds its Transport's socket for 5 s of the
    // fake clock): the clock moves on while waiting.
    const auto until = Now() + 2s;
    timers()->Advance(10s);
    while ((threadCount() != threads || fdCount() != fds || !unbalanced(pools).empty()) &&
           Now() < until) {
      std::this_thread::sleep_for(2ms);
      timers()->Advance(10s);
    }
    EXPECT_EQ(threadCount(), threads) << "threads left running";
    EXPECT_EQ(fdCount(), fds) << "descriptors left open";
    EXPECT_EQ(unbalanced(pools), "");
  }

  int threads = 0, fds = 0;
  poolCounts pools = poolCounts::Now();
};

Config withTracer(Config c, std::shared_ptr<countingTracer> t) {
  c.Tracer = [t](const platform::task::Context&, protocol::Perspective,
                 const protocol::ConnectionID&) { return t; };
  return c;
}

bool greased(protocol::VersionNumber v) { return (uint32_t(v) & 0x0f0f0f0f) == 0x0a0a0a0a; }

TEST_F(TransportE2ETest, HandshakeAndDataBothWaysInBothVersions) {
  for (protocol::VersionNumber v : {Version1, Version2}) {
    SCOPED_TRACE(v.String());
    testServer srv(serverConfig());
    Config cc = clientConfig();
    cc.Versions = {v};
    auto c = dialAddr(srv.Addr(), cc);
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    EXPECT_EQ(echo(**c, bytes(300 * KiB, 7), ctx), nullptr);
    EXPECT_EQ(download(**c, 700 * KiB, ctx), nullptr);

    auto s = srv->WaitConn(0, 5s);
    ASSERT_NE(s, nullptr);
    for (Connection* conn :
         {static_cast<Connection*>(c->get()), static_cast<Connection*>(s.get())}) {
      EXPECT_EQ(conn->ConnectionState().Version, v);
      EXPECT_EQ(conn->ConnectionState().TLS.negotiatedProtocol, e2eALPN);
    }
    EXPECT_EQ(s->RemoteAddr(), (*c)->LocalAddr());
    EXPECT_EQ(srv->WaitServed(2, 5s), 2u);

    // The application's close reaches the server with its code and reason.
    (void)(*c)->CloseWithError(0x77, "done");
    ASSERT_TRUE(waitDone(s->Context()));
    const auto* appErr = As<qerr::ApplicationError>(s->Context().Err());
    ASSERT_NE(appErr, nullptr) << s->Context().Err().message();
    EXPECT_TRUE(appErr->Remote);
    EXPECT_EQ(appErr->ErrorCode, 0x77u);
    EXPECT_EQ(appErr->ErrorMessage, "done");
  }
}

TEST_F(TransportE2ETest, NoCommonVersionFailsAfterVersionNegotiation) {
  Config sc = serverConfig();
  sc.Versions = {Version1};
  testServer srv(sc);
  Config cc = clientConfig();
  cc.Versions = {Version2};
  auto tracer = std::make_shared<countingTracer>();
  auto c = dialAddr(srv.Addr(), withTracer(cc, tracer));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().message().starts_with("no compatible QUIC version found"))
      << c.error().message();
  const auto* vn = As<qerr::VersionNegotiationError>(c.error());
  ASSERT_NE(vn, nullptr);
  EXPECT_EQ(vn->Ours, std::vector<protocol::VersionNumber>{Version2});
  // The server offered its one version and a reserved one (0x?a?a?a?a), nothing else.
  ASSERT_EQ(vn->Theirs.size(), 2u);
  EXPECT_EQ(std::count(vn->Theirs.begin(), vn->Theirs.end(), Version1), 1);
  EXPECT_EQ(std::count_if(vn->Theirs.begin(), vn->Theirs.end(), greased), 1);
  EXPECT_EQ(tracer->receivedVersionNegotiation.load(), 1);
  EXPECT_TRUE(srv->Accepted() == 0);
}

// Address validation with a Retry: the token comes back from the address it was issued to, or
// from another one (the relay moves the client to 127.0.0.2 once the Retry passed), or too late.
TEST_F(TransportE2ETest, RetryTokensAreCheckedAgainstAddressAndAge) {
  struct tc {
    const char* name;
    const char* movedTo;  // the client's IP after the Retry; "" stays
    std::chrono::nanoseconds maxTokenAge;
    bool works;
  } cases[] = {
      {"same address", "", 0ns, true},
      {"another address", "127.0.0.2", 0ns, false},
      {"token too old", "", 1ns, false},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    Config sc = serverConfig();
    sc.RequireAddressValidation = [](const platform::net::Addr&) { return true; };
    sc.MaxRetryTokenAge = t.maxTokenAge;
    testServer srv(sc);
    udpRelay relay(srv.Addr(), t.movedTo);
    auto tracer = std::make_shared<countingTracer>();
    auto c = dialAddr(relay.Addr(), withTracer(clientConfig(), tracer));
    EXPECT_EQ(tracer->receivedRetry.load(), 1);
    if (t.works) {
      ASSERT_TRUE(c.ok()) << c.error().message();
      auto [ctx, cancel] = WithTimeout(Background(), 5s);
      EXPECT_EQ(echo(**c, bytes(10 * KiB, 3), ctx), nullptr);
      EXPECT_EQ(srv->Accepted(), 1u);
      closeConn(*c);
      continue;
    }
    ASSERT_FALSE(c.ok());
    const auto* te = As<qerr::TransportError>(c.error());
    ASSERT_NE(te, nullptr) << c.error().message();
    EXPECT_EQ(te->ErrorCode, qerr::InvalidToken) << c.error().message();
    EXPECT_TRUE(te->Remote);
    EXPECT_TRUE(srv->Accepted() == 0);
  }
}

// A session ticket from a first connection lets the second send its request in 0-RTT packets;
// a server that does not allow 0-RTT rejects them and the client sends again in 1-RTT. A relay
// holds the server's replies back until the client has sent 0-RTT packets, so that the early
// data cannot miss its chance on a fast round trip.
TEST_F(TransportE2ETest, ZeroRTTAcceptedAndRejected) {
  auto cache = platform::tls::NewLRUClientSessionCache(4);
  auto serverTLS = e2eServerTLS();  // one ticket key for both servers
  auto serverTracer = std::make_shared<countingTracer>();
  auto serverConf = [&](bool allow0RTT) {
    Config sc = withTracer(serverConfig(), serverTracer);
    sc.Allow0RTT = allow0RTT;
    return sc;
  };
  const std::vector<uint8_t> data = bytes(2000, 5);
  auto waitSent0RTT = [](const countingTracer& t) {
    const auto until = Now() + 5s;
    while (t.sent0RTT.load() == 0 && Now() < until)
      std::this_thread::sleep_for(1ms);
    return t.sent0RTT.load() > 0;
  };

  {
    testServer srv(serverConf(true), serverTLS);
    auto c = dialAddr(srv.Addr(), clientConfig(), e2eClientTLS(cache));
    ASSERT_TRUE(c.ok()) << c.error().message();
    const auto until = Now() + 2s;
    while (!cache->Get("localhost") && Now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_NE(cache->Get("localhost"), nullptr) << "no session ticket";
    EXPECT_FALSE((*c)->ConnectionState().Used0RTT);
    // Accepted before it closes, so that the next connection is the server's second.
    ASSERT_NE(srv->WaitConn(0, 5s), nullptr);
    closeConn(*c);
    EXPECT_EQ(serverTracer->received0RTT.load(), 0);

    // Accepted: the request and its data travel in 0-RTT packets.
    udpRelay relay(srv.Addr(), "");
    relay.hold();
    auto clientTracer = std::make_shared<countingTracer>();
    auto c2 = dialAddr(relay.Addr(), withTracer(clientConfig(), clientTracer), e2eClientTLS(cache));
    ASSERT_TRUE(c2.ok()) << c2.error().message();
    Error echoErr;
    std::jthread echoer([&] {
      auto [ctx, cancel] = WithTimeout(Background(), 5s);
      echoErr = echo(**c2, data, ctx);
    });
    EXPECT_TRUE(waitSent0RTT(*clientTracer));
    relay.release();
    echoer.join();
    EXPECT_EQ(echoErr, nullptr) << echoErr.message();
    ASSERT_TRUE((*c2)->HandshakeComplete().WaitDone(Now() + 5s));
    EXPECT_TRUE((*c2)->ConnectionState().TLS.didResume);
    EXPECT_TRUE((*c2)->ConnectionState().Used0RTT);
    auto s = srv->WaitConn(1, 5s);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->ConnectionState().Used0RTT);
    EXPECT_GT(serverTracer->received0RTTStream.load(), 0);
    closeConn(*c2);
  }

  // Rejected by a server that does not allow 0-RTT (same ticket key).
  const int accepted0RTT = serverTracer->received0RTTStream.load();
  testServer srv(serverConf(false), serverTLS);
  udpRelay relay(srv.Addr(), "");
  relay.hold();
  auto clientTracer = std::make_shared<countingTracer>();
  auto c = dialAddr(relay.Addr(), withTracer(clientConfig(), clientTracer), e2eClientTLS(cache));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto early = (*c)->OpenStream();
  ASSERT_TRUE(early.ok()) << early.error().message();
  const uint8_t req[requestLen] = {opEcho};
  ASSERT_EQ((*early)->Write(req).err, nullptr);
  EXPECT_TRUE(waitSent0RTT(*clientTracer));
  relay.release();
  ASSERT_TRUE((*c)->HandshakeComplete().WaitDone(Now() + 5s));
  EXPECT_TRUE((*c)->ConnectionState().TLS.didResume);
  EXPECT_FALSE((*c)->ConnectionState().Used0RTT);
  // The early stream is gone with the rejection.
  uint8_t b[1];
  EXPECT_EQ((*early)->Read(b).err, Err0RTTRejected);
  EXPECT_EQ(serverTracer->received0RTTStream.load(), accepted0RTT) << "0-RTT data read";
  // The application sends again once the handshake is done.
  std::shared_ptr<Connection> next = (*c)->NextConnection();
  ASSERT_NE(next, nullptr);
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  EXPECT_EQ(echo(*next, data, ctx), nullptr);
  auto s = srv->WaitConn(0, 5s);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->ConnectionState().Used0RTT);
  EXPECT_EQ(srv->WaitServed(1, 5s), 1u);
  closeConn(*c);
}

// The server forgets a connection (its Transport ends without a word to the client, and a new
// one serves the socket with the same reset key): the client's next packets get stateless
// resets, and the client ends with a reset error at once rather than after its idle time-out.
TEST_F(TransportE2ETest, AForgottenConnectionEndsWithAStatelessReset) {
  StatelessResetKey key;
  for (size_t i = 0; i < key.size(); i++)
    key[i] = uint8_t(i * 3 + 1);
  const Config sc = serverConfig();
  testServer srv(sc, nullptr, key);
  auto c = dialAddr(srv.Addr(), clientConfig());
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  ASSERT_EQ(echo(**c, bytes(10 * KiB, 9), ctx), nullptr);
  auto stream = (*c)->OpenStream();
  ASSERT_TRUE(stream.ok()) << stream.error().message();

  // Forgotten: the server's connections are destroyed, nothing is sent; the socket stays.
  ASSERT_EQ(srv.t->Close(), nullptr);
  srv->Close();
  auto second = newTransport(srv.sock, 1);
  second->StatelessResetKey = key;
  auto l2 = second->ListenEarly(e2eServerTLS(), &sc);
  ASSERT_TRUE(l2.ok()) << l2.error().message();

  // The client keeps sending.
  const auto start = Now();
  std::jthread writer([s = *stream](std::stop_token st) {
    const std::vector<uint8_t> chunk = bytes(500, 2);
    while (!st.stop_requested() && !s->Write(chunk).err)
      std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(waitDone((*c)->Context(), 5s));
  const auto took = Now() - start;
  writer.request_stop();
  writer.join();
  const Error err = (*c)->Context().Err();
  EXPECT_NE(As<qerr::StatelessResetError>(err), nullptr) << err.message();
  EXPECT_LT(took, 2s) << "took as long as a time-out";

  (void)(*l2)->Close();
  ASSERT_EQ(second->Close(), nullptr);
}

// Connections that are ready but not accepted are bounded: the 33rd client is refused with
// CONNECTION_REFUSED, and once the application accepts one, a new client gets in again.
TEST_F(TransportE2ETest, AFullAcceptQueueRefusesConnections) {
  auto sock = loopbackSocket();
  auto server = newTransport(sock);
  const Config sc = serverConfig();
  auto l = server->ListenEarly(e2eServerTLS(), &sc);  // nobody accepts
  ASSERT_TRUE(l.ok()) << l.error().message();
  const Config cc = clientConfig();
  auto client = newTransport(loopbackSocket());
  auto dial = [&]() {
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    return client->DialEarly(ctx, sock->LocalAddr(), e2eClientTLS(), &cc);
  };

  std::vector<std::shared_ptr<EarlyConnection>> conns(32);
  {
    std::vector<std::jthread> dialers;
    for (auto& c : conns)
      dialers.emplace_back([&] {
        auto r = dial();
        EXPECT_TRUE(r.ok()) << r.error().message();
        if (r.ok()) c = *r;
      });
  }
  auto refused = dial();
  ASSERT_FALSE(refused.ok());
  const auto* te = As<qerr::TransportError>(refused.error());
  ASSERT_NE(te, nullptr) << refused.error().message();
  EXPECT_EQ(te->ErrorCode, qerr::ConnectionRefused);
  EXPECT_TRUE(te->Remote);

  auto [ctx, cancel] = WithTimeout(Background(), 2s);
  auto accepted = (*l)->Accept(ctx);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  auto again = dial();
  EXPECT_TRUE(again.ok()) << again.error().message();

  (void)(*l)->Close();
  ASSERT_EQ(server->Close(), nullptr);
  (void)sock->Close();
  ASSERT_EQ(client->Close(), nullptr);
  (void)client->Conn->Close();
}

// More openers than the server allows streams: each OpenStreamSync waits for MAX_STREAMS from
// the server as earlier streams end, and every opener gets its turn.
TEST_F(TransportE2ETest, OpenersWaitForStreamCreditInTurn) {
  Config sc = serverConfig();
  sc.MaxIncomingStreams = 2;
  testServer srv(sc);
  auto c = dialAddr(srv.Addr(), clientConfig());
  ASSERT_TRUE(c.ok()) << c.error().message();
  constexpr int openers = 12;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < openers; i++)
      threads.emplace_back([&, i] {
        auto [ctx, cancel] = WithTimeout(Background(), 10s);
        Error e = echo(**c, bytes(64 * KiB, uint64_t(100 + i)), ctx);
        EXPECT_EQ(e, nullptr) << "opener " << i << ": " << e.message();
        if (!e) ok++;
      });
  }
  EXPECT_EQ(ok.load(), openers);
  EXPECT_EQ(srv->WaitServed(openers, 5s), uint64_t(openers));
  closeConn(*c);
}

// 100 clients at once over one client socket, each echoing 1 MiB: every byte comes back intact.
// All 100 are open before any moves data. The dials are paced by the server's accepts (at most
// 16 not yet accepted), so that a busy machine cannot fill its accept queue (32) and have
// clients refused.
TEST_F(TransportE2ETest, HundredConnectionsEachMoveAMegabyteIntact) {
  // 200 MB through one socket each way: under a sanitizer on a busy machine a connection may
  // lose many packets in a row and back off for seconds.
  Config sc = serverConfig();
  sc.MaxIdleTimeout = 30s;
  testServer srv(sc);
  const Config cc = sc;
  auto client = newTransport(loopbackSocket(), 4);
  constexpr int n = 100;
  constexpr int unaccepted = 16;
  std::atomic<int> ok{0};
  std::latch open(n);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < n; i++)
      clients.emplace_back([&, i] {
        auto [ctx, cancel] = WithTimeout(Background(), 60s);
        if (i >= unaccepted) (void)srv->WaitConn(size_t(i - unaccepted), 30s);
        auto c = client->DialEarly(ctx, srv.Addr(), e2eClientTLS(), &cc);
        open.arrive_and_wait();
        if (!c.ok()) {
          ADD_FAILURE() << "dial " << i << ": " << c.error().message();
          return;
        }
        Error e = echo(**c, bytes(MiB, uint64_t(i)), ctx);
        EXPECT_EQ(e, nullptr) << "connection " << i << ": " << e.message();
        if (!e) ok++;
        closeConn(*c);
      });
  }
  EXPECT_EQ(ok.load(), n);
  EXPECT_EQ(srv->WaitServed(n, 5s), uint64_t(n));
  srv.Close();
  ASSERT_EQ(client->Close(), nullptr);
  (void)client->Conn->Close();
}

}  // namespace
}  // namespace quic::testing
