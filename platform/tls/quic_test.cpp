/*
 * Runs client and server connections against each other in memory and checks the events they emit,
 * their secrets, final state and alerts. Tests typically build a Pair, put callbacks into its two
 * QUICConfigs and let Run create the connections and pump handshake bytes; the Endpoints then hold
 * the recorded events for expectEventContract and expectMatchingSecrets to examine. ZeroRTT
 * prepares a cached ticket for early-data tests, and rawPeer replaces one side where the peer has
 * to break the rules. Callbacks must be in place before Create or Run, which build the connections
 * from the configurations.
 */
#include "platform/tls/quic.h"

#include <gmock/gmock.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/base/text.h"
#include "platform/tls/handshake_message.h"
#include "platform/tls/testpump.h"

namespace platform::tls {
namespace {

using base::As;
using base::Error;
using base::Is;
using testing::ClientConfig;
using testing::Endpoint;
using testing::KeyKind;
using testing::RecordedEvent;
using testing::ServerConfig;
using Kind = QUICEventKind;
using Level = QUICEncryptionLevel;

// The two values differ in length and in bytes, so a side that reported its own parameters instead
// of the peer's would fail the comparison.
const std::vector<uint8_t> kClientParams = {0x01, 0x02, 0x03};
const std::vector<uint8_t> kServerParams = {0x04, 0x05, 0x06, 0x07};

// Makes a copy, so that what a callback was shown can still be compared after the callback has
// returned.
std::vector<uint8_t> bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// The checks every completed handshake must pass on one side: the orders the driver relies
// on, and WriteData that is still intact after all later events were taken (the pump never
// releases it; secrets and parameters are wiped by the next NextEvent and not looked at).
void expectEventContract(const Endpoint& ep, const char* side) {
  SCOPED_TRACE(side);
  // An ASSERT in this helper ends the helper alone; the calling test records the failure and
  // carries on with its next statement.
  ASSERT_FALSE(ep.err) << ep.err.message();
  int w = ep.IndexOf(Kind::SetWriteSecret, Level::Application);
  int d = ep.IndexOf(Kind::HandshakeDone);
  int r = ep.IndexOf(Kind::SetReadSecret, Level::Application);
  ASSERT_GE(w, 0);
  ASSERT_GE(d, 0);
  EXPECT_LT(w, d) << "1-RTT write secret before HandshakeDone";
  // Since d is not negative here, this also fails when the read secret is missing and r is
  // negative.
  EXPECT_EQ(r, d + 1) << "1-RTT read secret right after HandshakeDone";
  if (r == d + 1) {
    // Events with the same batch number came out of the same call on the connection, so the driver
    // gets the read secret without having to supply more input first.
    EXPECT_EQ(ep.events[size_t(r)].batch, ep.events[size_t(d)].batch);
  }
  // Optional, as it appears just on a client whose 0-RTT was refused. Where it does appear it has
  // to precede the 1-RTT write secret, so that the driver knows of the loss before it sends at the
  // new level.
  if (int rej = ep.IndexOf(Kind::RejectedEarlyData); rej >= 0) {
    EXPECT_LT(rej, w);
  }
  EXPECT_EQ(ep.Count(Kind::TransportParameters), 1);
  EXPECT_EQ(ep.Count(Kind::HandshakeDone), 1);
  // A server reports the client's parameters before asking for its own.
  if (int req = ep.IndexOf(Kind::TransportParametersRequired); req >= 0 && side[0] == 's') {
    // The first letter of side selects the role, so a server's label has to start with 's'. A
    // client is exempt because its own request comes out of Start, before it has heard anything
    // from the server.
    EXPECT_LT(ep.IndexOf(Kind::TransportParameters), req);
  }
  for (const auto& e : ep.events) {
    if (e.kind == Kind::WriteData) {
      // view still points at the connection's memory, while data is the copy recorded when the
      // event was taken. The four-iterator form of std::equal compares the lengths too, so a
      // shortened buffer fails as well.
      EXPECT_TRUE(std::equal(e.view.begin(), e.view.end(), e.data.begin(), e.data.end()))
          << "WriteData changed after it was taken";
    }
    if (e.kind == Kind::SetReadSecret || e.kind == Kind::SetWriteSecret) {
      EXPECT_NE(LookupCipherSuite(e.suite), nullptr) << e.suite;
    }
  }
}

// Client write secret = server read secret and the reverse, at every level both have.
void expectMatchingSecrets(const Endpoint& c, const Endpoint& s, std::vector<Level> levels) {
  for (Level l : levels) {
    SCOPED_TRACE(String(l));
    // The first pass compares the client's write secret with the server's read secret, the second
    // the server's write secret with the client's read secret. A listed level that either side
    // lacks is a failure, so callers name just the levels they expect to exist.
    for (auto [from, to] : {std::pair{&c, &s}, std::pair{&s, &c}}) {
      const auto* w = from->Find(Kind::SetWriteSecret, l);
      const auto* r = to->Find(Kind::SetReadSecret, l);
      if (l == Level::Early && from == &s) continue;  // 0-RTT goes one way
      ASSERT_NE(w, nullptr);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(w->data, r->data);
      EXPECT_EQ(w->suite, r->suite);
    }
  }
}

// A connected pair: endpoints first, so that callbacks can refer to them.
struct Pair {
  Endpoint c, s;
  // The constructor fills in tlsConfig alone. Tests add their callbacks here afterwards, and such
  // a callback may refer to c and s because they already exist, though still without connections.
  QUICConfig cq, sq;

  Pair(std::shared_ptr<const Config> client, std::shared_ptr<const Config> server) {
    cq.tlsConfig = std::move(client);
    sq.tlsConfig = std::move(server);
    c.params = kClientParams;
    s.params = kServerParams;
  }
  // Separate from the constructor so that a test can finish cq and sq first. Changing them after
  // this point is too late for the connections made here.
  void Create() {
    c.conn = QUICClient(cq);
    s.conn = QUICServer(sq);
  }
  // Calls Create itself, so a test that must act on a connection before the handshake calls Create
  // and then testing::Handshake instead; Run would replace the connection it had prepared. With
  // clientParamsFirst false the client starts without its parameters and has to ask for them.
  void Run(const HandshakeContext& ctx = {}, bool clientParamsFirst = true, size_t chunk = 0) {
    Create();
    testing::Handshake(c, s, ctx, clientParamsFirst, chunk);
  }
  // Server: one ticket, delivered to the client.
  void Ticket(bool allowEarly) {
    // Works once, and after the handshake is done: a second call on the same server is refused.
    // Going through Call records the ticket as an event of the server and queues it for Exchange
    // to deliver.
    s.Call([&] { return s.conn->SendSessionTicket(allowEarly); });
    testing::Exchange(c, s);
  }
};

class FullHandshake : public ::testing::TestWithParam<KeyKind> {};

TEST_P(FullHandshake, BothSidesGetParametersAndMatchingSecrets) {
  // Kept in a variable because the certificate that the client reports is compared with this
  // configuration's chain below.
  auto server = ServerConfig(GetParam());
  Pair p(ClientConfig(), server);
  p.Run();
  expectEventContract(p.c, "client");
  expectEventContract(p.s, "server");
  expectMatchingSecrets(p.c, p.s, {Level::Handshake, Level::Application});
  EXPECT_EQ(p.c.Find(Kind::TransportParameters)->data, kServerParams);
  EXPECT_EQ(p.s.Find(Kind::TransportParameters)->data, kClientParams);
  // There is no session cache here, so nothing can be resumed and neither side may derive a 0-RTT
  // secret.
  EXPECT_EQ(p.c.Find(Kind::SetWriteSecret, Level::Early), nullptr);
  EXPECT_EQ(p.s.Find(Kind::SetReadSecret, Level::Early), nullptr);

  ConnectionState cs = p.c.conn->State(), ss = p.s.conn->State();
  for (const auto& st : {cs, ss}) {
    EXPECT_EQ(st.version, 0x0304);
    EXPECT_TRUE(st.handshakeComplete);
    EXPECT_FALSE(st.didResume);
    EXPECT_FALSE(st.earlyDataAccepted);
    EXPECT_EQ(st.negotiatedProtocol, "h3");
    EXPECT_EQ(st.serverName, "localhost");
    // Both states are held against the suite of one client event, which also proves that the two
    // sides agree with each other.
    EXPECT_EQ(st.cipherSuite, p.c.Find(Kind::SetWriteSecret, Level::Handshake)->suite);
  }
  ASSERT_FALSE(cs.peerCertificates.empty());
  // Element 0 is the server's own certificate. The client presents none, which is why the server's
  // list has to be empty.
  EXPECT_EQ(cs.peerCertificates[0], server->certificate->Chain()[0]);
  EXPECT_TRUE(ss.peerCertificates.empty());
  // The default prefers AES-128-GCM.
  EXPECT_EQ(cs.cipherSuite, TLS_AES_128_GCM_SHA256);
}

INSTANTIATE_TEST_SUITE_P(Keys, FullHandshake,
                         ::testing::Values(KeyKind::ECDSAP256, KeyKind::RSA2048),
                         [](const auto& info) {
                           // Becomes the last part of the test name, as in
                           // Keys/FullHandshake.BothSidesGetParametersAndMatchingSecrets/ECDSA, in
                           // place of a bare index.
                           return info.param == KeyKind::ECDSAP256 ? "ECDSA" : "RSA";
                         });

// Handshake bytes may arrive in CRYPTO frames of any size.
TEST(QUICConn, HandshakeInOneByteChunks) {
  Pair p(ClientConfig(), ServerConfig());
  // With a chunk of 1 even the four-byte header of a handshake message is spread over several
  // HandleData calls, so the receiver has to keep partial input until a message is complete.
  p.Run({}, true, 1);
  expectEventContract(p.c, "client");
  expectEventContract(p.s, "server");
  expectMatchingSecrets(p.c, p.s, {Level::Handshake, Level::Application});
}

// Who provides transport parameters when: before the handshake, or when asked.
TEST(QUICConn, TransportParametersRequiredOnlyWhenNotSet) {
  struct row {
    bool clientFirst, serverFirst;
  };
  for (row r : {row{true, true}, row{true, false}, row{false, true}, row{false, false}}) {
    SCOPED_TRACE(fmt::format("client first {}, server first {}", r.clientFirst, r.serverFirst));
    Pair p(ClientConfig(), ServerConfig());
    // Create instead of Run, since the server's parameters have to be set between creating the
    // connection and starting the handshake.
    p.Create();
    // When this is skipped, the server asks during the handshake and the endpoint answers from its
    // params, which hold the same bytes. The client therefore sees kServerParams in all four rows,
    // and just the number of requests differs.
    if (r.serverFirst) p.s.Call([&] { return p.s.conn->SetTransportParameters(kServerParams); });
    testing::Handshake(p.c, p.s, {}, r.clientFirst);
    expectEventContract(p.c, "client");
    expectEventContract(p.s, "server");
    EXPECT_EQ(p.c.Count(Kind::TransportParametersRequired), r.clientFirst ? 0 : 1);
    EXPECT_EQ(p.s.Count(Kind::TransportParametersRequired), r.serverFirst ? 0 : 1);
    if (!r.clientFirst) {
      // The ClientHello waits for the parameters: Start produced only the request.
      EXPECT_EQ(p.c.events[0].kind, Kind::TransportParametersRequired);
      // Once the answer is in, the ClientHello follows directly, with no other event between the
      // two.
      EXPECT_EQ(p.c.events[1].kind, Kind::WriteData);
    }
    EXPECT_EQ(p.c.Find(Kind::TransportParameters)->data, kServerParams);
    EXPECT_EQ(p.s.Find(Kind::TransportParameters)->data, kClientParams);
  }
}

// A resumed connection with a ticket that does not allow early data.
TEST(QUICConn, ResumptionWithSessionTicket) {
  auto server = ServerConfig();
  auto client = ClientConfig();
  // The cache belongs to the configuration, not to a connection. That is how the ticket received
  // by the first pair reaches the second, which is built from the same client object.
  client->clientSessionCache = NewLRUClientSessionCache(4);
  const std::vector<uint8_t> state = {0xaa, 0xbb};
  std::vector<std::vector<uint8_t>> restored;

  Pair first(client, server);
  // The client's callback supplies application data to be stored next to the ticket in its cache.
  // The server's getTicketData bytes are a separate value that travels inside the ticket.
  first.cq.getSessionStateData = [&] { return state; };
  first.sq.getTicketData = [] { return std::vector<uint8_t>{1}; };
  first.Run();
  // Events of the handshake are already recorded, so the ticket is recognised by what is added
  // after this count.
  int before = int(first.s.events.size());
  first.Ticket(false);
  ASSERT_FALSE(first.s.err) << first.s.err.message();
  // Exactly one event: the ticket, at the application level.
  ASSERT_EQ(int(first.s.events.size()), before + 1);
  EXPECT_EQ(first.s.events.back().kind, Kind::WriteData);
  EXPECT_EQ(first.s.events.back().level, Level::Application);
  // The first byte of a handshake message is its type, so this shows that the event begins with a
  // NewSessionTicket.
  EXPECT_EQ(first.s.events.back().data[0], msgNewSessionTicket);
  ASSERT_FALSE(first.c.err) << first.c.err.message();
  auto cached = client->clientSessionCache->Get("localhost");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(bytes(cached->AppData()), state);
  EXPECT_FALSE(cached->EarlyDataAllowed());

  Pair second(client, server);
  second.cq.setSessionStateData = [&](std::span<const uint8_t> d) {
    restored.push_back(bytes(d));
    // Mark puts an entry of its own into the event list, which makes the moment of the callback
    // comparable with the events around it.
    second.c.Mark("restored");
  };
  second.Run();
  expectEventContract(second.c, "client");
  expectEventContract(second.s, "server");
  expectMatchingSecrets(second.c, second.s, {Level::Handshake, Level::Application});
  EXPECT_TRUE(second.c.conn->State().didResume);
  EXPECT_TRUE(second.s.conn->State().didResume);
  // One element exactly: the data has to come back unchanged, and once, not again when the server
  // confirms the resumption.
  EXPECT_THAT(restored, ::testing::ElementsAre(state));
  // Handed back inside Start, before the ClientHello.
  ASSERT_EQ(second.c.events[0].mark, "restored");
  ASSERT_NE(second.c.Find(Kind::WriteData, Level::Initial), nullptr);
  EXPECT_EQ(second.c.events[0].batch, second.c.Find(Kind::WriteData, Level::Initial)->batch);
  // The ticket forbids early data, so the client must not have tried it; hence there is no early
  // write secret and no rejection either.
  EXPECT_EQ(second.c.Find(Kind::SetWriteSecret, Level::Early), nullptr);
  EXPECT_EQ(second.c.Find(Kind::RejectedEarlyData), nullptr);
}

// Tickets resume on any connection of the configuration that issued them, including the
// copies a per-client callback hands out, and on no other.
TEST(QUICConn, TicketsResumeWithinTheIssuingConfiguration) {
  auto base = ServerConfig();
  // The HTTP/3 server's pattern: a fresh outer configuration whose callback returns copies of
  // the base with the ALPN chosen per connection.
  auto outer = std::make_shared<Config>();
  // The lambda holds base by value, which keeps that configuration alive for as long as outer has
  // the callback. outer itself has neither certificate nor protocols, so the handshake depends
  // entirely on the copy returned here.
  outer->getConfigForClient = [base](const ClientHelloInfo&) {
    auto c = std::make_shared<Config>(*base);
    c->nextProtos = {"h3"};
    return base::Result<std::shared_ptr<const Config>>(std::shared_ptr<const Config>(c));
  };
  auto other = ServerConfig();

  struct row {
    const char* name;
    // issuer hands out the ticket on the first connection, and resumer is the server that is
    // offered it on the second. In the row "copy of the issuer" the ticket comes from a per-client
    // copy of base and is then presented to base itself.
    std::shared_ptr<const Config> issuer, resumer;
    bool resumes;
  };
  for (const row& r :
       {row{"same configuration", base, base, true}, row{"per-client copies", outer, outer, true},
        row{"copy of the issuer", outer, base, true},
        row{"unrelated configuration", base, other, false}}) {
    SCOPED_TRACE(r.name);
    // A new client for each row, so that a ticket cached in one row cannot be offered in the next.
    auto client = ClientConfig();
    client->clientSessionCache = NewLRUClientSessionCache(1);
    Pair first(client, r.issuer);
    first.Run();
    first.Ticket(false);
    // Shows that a ticket was really stored. Without this the last row could report no resumption
    // merely because the client had nothing to offer.
    ASSERT_NE(client->clientSessionCache->Get("localhost"), nullptr);
    Pair second(client, r.resumer);
    second.Run();
    // Holds for the unrelated server too: a ticket it cannot use leads to a full handshake and not
    // to an error.
    expectEventContract(second.c, "client");
    expectEventContract(second.s, "server");
    EXPECT_EQ(second.c.conn->State().didResume, r.resumes);
    EXPECT_EQ(second.s.conn->State().didResume, r.resumes);
  }
}

// A resumption with 0-RTT: first a ticket that allows early data, then the attempt.
struct ZeroRTT {
  std::shared_ptr<Config> server = ServerConfig();
  std::shared_ptr<Config> client = ClientConfig();
  // Goes into the ticket through getTicketData; the server should see the same bytes again in
  // accept0RTT.
  std::vector<uint8_t> ticketData = {0x03, 0x11, 0x22};

  // Runs one complete connection so that the cache of client holds a usable ticket. Tests then
  // build a second pair from the same client and server, or from copies of them, which share the
  // cache and the ticket key.
  ZeroRTT() {
    client->clientSessionCache = NewLRUClientSessionCache(4);
    Pair first(client, server);
    first.sq.enableEarlyData = true;
    first.sq.getTicketData = [this] { return ticketData; };
    first.Run();
    first.Ticket(true);
    auto cached = client->clientSessionCache->Get("localhost");
    // ADD_FAILURE because the ASSERT macros return from the function they are used in, which a
    // constructor does not allow.
    if (!cached || !cached->EarlyDataAllowed()) ADD_FAILURE() << "no ticket allowing 0-RTT";
  }
};

TEST(QUICConn, ZeroRTTAccepted) {
  ZeroRTT z;
  Pair p(z.client, z.server);
  std::vector<std::vector<uint8_t>> seen;
  p.sq.enableEarlyData = true;
  // Asked whether to accept, with the data from the ticket. The bytes are copied for the
  // comparison below, and the mark records when the decision was taken.
  p.sq.accept0RTT = [&](std::span<const uint8_t> d) {
    seen.push_back(bytes(d));
    p.s.Mark("accept0RTT");
    return true;
  };
  p.Run();
  expectEventContract(p.c, "client");
  expectEventContract(p.s, "server");
  expectMatchingSecrets(p.c, p.s, {Level::Early, Level::Handshake, Level::Application});
  EXPECT_THAT(seen, ::testing::ElementsAre(z.ticketData));

  // Client: the 0-RTT write secret comes out of Start, together with the ClientHello.
  const auto* early = p.c.Find(Kind::SetWriteSecret, Level::Early);
  ASSERT_NE(early, nullptr);
  // The same batch means that the driver can send 0-RTT data right along with its first flight,
  // without waiting for the server.
  EXPECT_EQ(early->batch, p.c.Find(Kind::WriteData, Level::Initial)->batch);
  // Server: the decision comes before the early read secret.
  int decided = -1;
  // Marks are found by their text because they are not events of the connection. The check of seen
  // has already shown that the callback ran once, so there is one position to find.
  for (size_t i = 0; i < p.s.events.size(); i++) {
    if (p.s.events[i].mark == "accept0RTT") decided = int(i);
  }
  ASSERT_GE(decided, 0);
  EXPECT_LT(decided, p.s.IndexOf(Kind::SetReadSecret, Level::Early));
  EXPECT_EQ(p.c.Find(Kind::RejectedEarlyData), nullptr);
  for (auto* ep : {&p.c, &p.s}) {
    EXPECT_TRUE(ep->conn->State().didResume);
    EXPECT_TRUE(ep->conn->State().earlyDataAccepted);
  }
}

TEST(QUICConn, ZeroRTTRejected) {
  struct row {
    const char* name;
    // The second row has a callback that would accept but leaves early data off: the setting wins,
    // and the callback must not even be asked.
    bool serverEnables;
    bool callbackAccepts;
    bool callbackRuns;
  };
  for (const row& r : {row{"callback rejects", true, false, true},
                       row{"server has early data off", false, true, false}}) {
    SCOPED_TRACE(r.name);
    ZeroRTT z;
    Pair p(z.client, z.server);
    int calls = 0;
    p.sq.enableEarlyData = r.serverEnables;
    p.sq.accept0RTT = [&](std::span<const uint8_t>) {
      calls++;
      return r.callbackAccepts;
    };
    p.Run();
    expectEventContract(p.c, "client");
    expectEventContract(p.s, "server");
    // Early is left out on purpose. The client has a write secret for that level, but the server
    // never releases the matching read secret.
    expectMatchingSecrets(p.c, p.s, {Level::Handshake, Level::Application});
    EXPECT_EQ(calls, r.callbackRuns ? 1 : 0);
    // The client tried, and learns of the rejection before its 1-RTT write secret.
    EXPECT_NE(p.c.Find(Kind::SetWriteSecret, Level::Early), nullptr);
    int rejected = p.c.IndexOf(Kind::RejectedEarlyData);
    ASSERT_GE(rejected, 0);
    EXPECT_LT(rejected, p.c.IndexOf(Kind::SetWriteSecret, Level::Application));
    EXPECT_EQ(p.s.Find(Kind::SetReadSecret, Level::Early), nullptr);
    for (auto* ep : {&p.c, &p.s}) {
      // Refusing 0-RTT does not undo the resumption: the session is still resumed, and just the
      // early data is lost.
      EXPECT_TRUE(ep->conn->State().didResume);
      EXPECT_FALSE(ep->conn->State().earlyDataAccepted);
    }
  }
}

// A ticket that does not allow early data makes the client resume without offering 0-RTT.
TEST(QUICConn, NoZeroRTTOfferWithTicketThatForbidsIt) {
  auto server = ServerConfig();
  auto client = ClientConfig();
  client->clientSessionCache = NewLRUClientSessionCache(4);
  Pair first(client, server);
  // Early data is enabled on the server, so the limit comes from the false given to Ticket and not
  // from the configuration.
  first.sq.enableEarlyData = true;
  first.Run();
  first.Ticket(false);
  // The ticket on the wire has no early_data extension.
  auto nst = parseNewSessionTicket(std::span(first.s.events.back().data).subspan(4));
  // The subspan(4) above removes the message header, one type byte and three length bytes, because
  // the parser is given the body alone.
  ASSERT_TRUE(nst);
  EXPECT_FALSE(nst->maxEarlyDataSize.has_value());

  Pair p(client, server);
  p.sq.enableEarlyData = true;
  // The server would accept if asked. That makes the missing attempt the client's own decision,
  // and a call of this callback a failure.
  p.sq.accept0RTT = [](std::span<const uint8_t>) {
    ADD_FAILURE() << "no early data was offered";
    return true;
  };
  p.Run();
  expectEventContract(p.c, "client");
  EXPECT_TRUE(p.c.conn->State().didResume);
  EXPECT_EQ(p.c.Find(Kind::SetWriteSecret, Level::Early), nullptr);
  EXPECT_EQ(p.c.Find(Kind::RejectedEarlyData), nullptr);
}

// A cached session GnuTLS cannot use means a full handshake, and no data is handed back.
TEST(QUICConn, UnusableCachedSessionGivesFullHandshake) {
  auto client = ClientConfig();
  client->clientSessionCache = NewLRUClientSessionCache(1);
  // Stored under the name the client looks up. Three arbitrary bytes take the place of a GnuTLS
  // session, and the last argument allows early data, so neither the entry's presence nor its flag
  // may lead the client to resume.
  client->clientSessionCache->Put(
      "localhost", std::make_shared<ClientSessionState>(std::vector<uint8_t>{1, 2, 3},
                                                        std::vector<uint8_t>{9}, true));
  Pair p(client, ServerConfig());
  bool restored = false;
  p.cq.setSessionStateData = [&](std::span<const uint8_t>) { restored = true; };
  p.Run();
  expectEventContract(p.c, "client");
  // Application data belongs to a session that is being resumed; handing it over for one that was
  // dropped would restore state for the wrong connection.
  EXPECT_FALSE(restored);
  EXPECT_FALSE(p.c.conn->State().didResume);
}

class PinnedSuite : public ::testing::TestWithParam<uint16_t> {
 protected:
  // The pin applies to the whole process and not to a connection. TearDown runs even if an ASSERT
  // ended the test early, so the pin does not leak into the tests that follow.
  void TearDown() override { ResetCipherSuites(); }
};

TEST_P(PinnedSuite, BothSidesUseThePinnedSuite) {
  // These calls return an error value that is false on success, which is why success is written as
  // ASSERT_FALSE here and elsewhere.
  ASSERT_FALSE(PinCipherSuite(GetParam()));
  Pair p(ClientConfig(), ServerConfig());
  p.Run();
  expectEventContract(p.c, "client");
  expectEventContract(p.s, "server");
  for (auto* ep : {&p.c, &p.s}) {
    EXPECT_EQ(ep->conn->State().cipherSuite, GetParam());
    for (const auto& e : ep->events) {
      if (e.kind == Kind::SetReadSecret || e.kind == Kind::SetWriteSecret) {
        EXPECT_EQ(e.suite, GetParam());
        // The length follows the hash of the suite: 32 bytes with SHA-256 and 48 with SHA-384. The
        // AES-256 suite is therefore the one that reveals a fixed length of 32.
        EXPECT_EQ(e.data.size(), LookupCipherSuite(GetParam())->secretLen);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, PinnedSuite,
                         ::testing::Values(TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384,
                                           TLS_CHACHA20_POLY1305_SHA256),
                         [](const auto& info) { return CipherSuiteName(info.param); });

// One side pinned to a suite the other does not offer: no common suite.
TEST(QUICConn, PinnedSuiteAgainstAnotherSuiteFails) {
  Pair p(ClientConfig(), ServerConfig());
  ASSERT_FALSE(PinCipherSuite(TLS_CHACHA20_POLY1305_SHA256));
  p.c.conn = QUICClient(p.cq);
  ASSERT_FALSE(PinCipherSuite(TLS_AES_128_GCM_SHA256));
  p.s.conn = QUICServer(p.sq);
  p.s.Call([&] { return p.s.conn->Start({}); });  // the server's priority is taken here
  // The server's pin replaced the client's, so it is set once more before the client starts. The
  // client has then seen the ChaCha20 suite both when it was created and when it started, and the
  // server AES-128 both times.
  ASSERT_FALSE(PinCipherSuite(TLS_CHACHA20_POLY1305_SHA256));
  p.c.Call([&] { return p.c.conn->SetTransportParameters(kClientParams); });
  p.c.Call([&] { return p.c.conn->Start({}); });
  // Both sides have started by now. The reset comes ahead of the assertion below, which could
  // leave the test and keep the pin set for others.
  ResetCipherSuites();
  testing::Exchange(p.c, p.s);
  // The server is the side that compares the offer with its own suites, so the failure is looked
  // for there.
  const auto* e = As<AlertError>(p.s.err);
  ASSERT_NE(e, nullptr) << p.s.err.message();
  EXPECT_EQ(e->alert, AlertHandshakeFailure);
}

TEST(QUICConn, KeyLogHasEveryLabelWithTheEventSecrets) {
  ZeroRTT z;
  std::vector<std::string> clientLines, serverLines;
  // A copy shares the session cache with the original, so the ticket obtained by ZeroRTT is still
  // found. It also keeps the log callback, which refers to local variables, out of the original
  // configuration.
  auto client = std::make_shared<Config>(*z.client);
  client->keyLogWriter = [&](std::string_view l) { clientLines.emplace_back(l); };
  auto server = std::make_shared<Config>(*z.server);  // a copy: the same ticket key
  server->keyLogWriter = [&](std::string_view l) { serverLines.emplace_back(l); };
  Pair p(client, server);
  // accept0RTT stays unset, and early data is accepted without it. The early secret has to exist,
  // since its label is among the expected lines.
  p.sq.enableEarlyData = true;
  p.Run();
  ASSERT_FALSE(p.c.err);
  ASSERT_FALSE(p.s.err);
  ASSERT_TRUE(p.c.conn->State().earlyDataAccepted);

  // "LABEL <64 hex digits> <hex digits>\n"
  auto isHex = [](std::string_view h) {
    return !h.empty() && h.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  auto parse = [&](const std::vector<std::string>& lines) {
    std::map<std::string, std::string> secrets;
    std::set<std::string> randoms;
    for (std::string_view l : lines) {
      // For "L <64 digits> ab\n", a is 1, b is 66 and the size is 70: b - a - 1 gives 64, and size
      // - b - 2 leaves the two characters "ab" without the newline. If there is no space, a + 1
      // wraps to 0 and b is npos as well.
      size_t a = l.find(' '), b = l.find(' ', a + 1);
      // The order matters: the newline and both spaces are established before substr is called, so
      // its start positions lie within the line.
      bool ok = l.ends_with('\n') && a != l.npos && b != l.npos && b - a - 1 == 64 &&
                isHex(l.substr(a + 1, 64)) && isHex(l.substr(b + 1, l.size() - b - 2));
      EXPECT_TRUE(ok) << l;
      if (!ok) continue;
      randoms.emplace(l.substr(a + 1, 64));
      // Keyed by label, so the comparison with want catches a missing label, an unknown one and a
      // wrong secret at once.
      secrets[std::string(l.substr(0, a))] = l.substr(b + 1, l.size() - b - 2);
    }
    EXPECT_EQ(randoms.size(), 1u) << "one client random per connection";
    return secrets;
  };
  // An absent event yields "-", which parse would never let through as a secret. The comparison
  // then fails and prints the label concerned, instead of a null pointer being read.
  auto hex = [](const RecordedEvent* e) { return e ? base::Hex(e->data) : std::string("-"); };
  // Taken from the client's events alone: what it writes with is the client's secret, what it
  // reads with is the server's. Comparing the server's log with the same map shows that both sides
  // log identical values.
  std::map<std::string, std::string> want = {
      {"CLIENT_EARLY_TRAFFIC_SECRET", hex(p.c.Find(Kind::SetWriteSecret, Level::Early))},
      {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", hex(p.c.Find(Kind::SetWriteSecret, Level::Handshake))},
      {"SERVER_HANDSHAKE_TRAFFIC_SECRET", hex(p.c.Find(Kind::SetReadSecret, Level::Handshake))},
      {"CLIENT_TRAFFIC_SECRET_0", hex(p.c.Find(Kind::SetWriteSecret, Level::Application))},
      {"SERVER_TRAFFIC_SECRET_0", hex(p.c.Find(Kind::SetReadSecret, Level::Application))},
  };
  EXPECT_EQ(parse(clientLines), want);
  EXPECT_EQ(parse(serverLines), want);
}

// Per-client configuration: what the callback sees, and what its answer does.
TEST(QUICConn, ConfigForClient) {
  std::vector<ClientHelloInfo> seen;
  auto base = ServerConfig();
  // Cleared so that the h3 negotiated below can come from nowhere but the callback's answer.
  base->nextProtos = {};
  auto server = std::make_shared<Config>();
  server->getConfigForClient = [&](const ClientHelloInfo& info) {
    seen.push_back(info);
    auto c = std::make_shared<Config>(*base);
    // The version comes from the HandshakeContext given to Run. If it did not reach the callback,
    // the answer would be "other", which the client does not offer, and the handshake would fail.
    c->nextProtos = {info.context.quicVersion == 1u ? "h3" : "other"};
    return base::Result<std::shared_ptr<const Config>>(std::shared_ptr<const Config>(c));
  };
  auto client = ClientConfig();
  // h3 is second in the client's list. The callback has to see both names in this order, and the
  // result is still h3 because the server's copy has nothing else.
  client->nextProtos = {"hq-interop", "h3"};
  Pair p(client, server);
  p.Run(HandshakeContext{1u});
  expectEventContract(p.s, "server");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].serverName, "localhost");
  EXPECT_THAT(seen[0].supportedProtos, ::testing::ElementsAre("hq-interop", "h3"));
  EXPECT_FALSE(seen[0].conn.has_value());
  EXPECT_EQ(p.s.conn->State().negotiatedProtocol, "h3");
  EXPECT_EQ(p.c.conn->State().negotiatedProtocol, "h3");

  // Replaces the callback in the same configuration object. The first pair has finished its
  // handshake by now, and q, created afterwards, gets the new one.
  server->getConfigForClient = [](const ClientHelloInfo&) {
    return base::Result<std::shared_ptr<const Config>>(base::NewError("no config for you"));
  };
  Pair q(ClientConfig(), server);
  q.Run();
  const auto* e = As<AlertError>(q.s.err);
  ASSERT_NE(e, nullptr) << q.s.err.message();
  EXPECT_EQ(e->alert, AlertInternalError);
  // The callback's own text has to survive in the alert error, since the alert code by itself does
  // not tell why no configuration was given.
  EXPECT_THAT(e->message(), ::testing::HasSubstr("no config for you"));
}

// Handshakes between the engine's endpoints that must fail, with the alert each side reports.
TEST(QUICConn, HandshakeFailures) {
  struct row {
    const char* name;
    // Changes the two configurations before the Pair takes them. Both are created anew for each
    // row, so one row's change does not carry over.
    std::function<void(Config& client, Config& server)> setup;
    bool serverFails;  // else the client fails
    uint8_t alert;
  };
  const std::vector<row> rows = {
      {"no common application protocol", [](Config& c, Config&) { c.nextProtos = {"hq-interop"}; },
       true, AlertNoApplicationProtocol},
      {"server without application protocols", [](Config&, Config& s) { s.nextProtos = {}; }, true,
       AlertNoApplicationProtocol},
      {"client verifies a self-signed certificate",
       [](Config& c, Config&) { c.insecureSkipVerify = false; }, false, AlertBadCertificate},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto client = ClientConfig();
    auto server = ServerConfig();
    r.setup(*client, *server);
    Pair p(client, server);
    p.Run();
    const Endpoint& failed = r.serverFails ? p.s : p.c;
    const auto* e = As<AlertError>(failed.err);
    ASSERT_NE(e, nullptr) << failed.err.message();
    EXPECT_EQ(e->alert, r.alert) << e->message();
    EXPECT_FALSE(failed.done);
    // Sticky, and reported by Close.
    EXPECT_EQ(failed.conn->HandleData(Level::Initial, std::vector<uint8_t>{1}), failed.err);
    EXPECT_EQ(failed.conn->Close(), failed.err);
  }
}

// A GnuTLS session driven directly, without the engine, to play a peer that breaks QUIC's
// rules: no transport parameters, no ALPN, or an unwelcome key share.
class rawPeer {
 public:
  // The defaults describe a well-behaved client, and a test overrides just the field it wants to
  // be wrong.
  struct options {
    bool server = false;
    bool sendParams = true;
    std::vector<std::string> alpn = {"h3"};
    // TLS 1.3 alone, as QUIC requires. The compatibility mode is switched off because its
    // change_cipher_spec records and filled-in session ID have no place in QUIC.
    std::string priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
  };

  explicit rawPeer(const options& o) : server_(o.server) {
    check(gnutls_init(&s_, o.server ? GNUTLS_SERVER : GNUTLS_CLIENT));
    // The callbacks below are plain function pointers without captures and find their object
    // through this pointer, so a rawPeer has to stay at one address while its session lives.
    gnutls_session_set_ptr(s_, this);
    check(gnutls_priority_set_direct(s_, o.priority.c_str(), nullptr));
    // The secrets are dropped: bare handshake messages are passed around here, with no record or
    // packet protection that would need them.
    gnutls_handshake_set_secret_function(
        s_, +[](gnutls_session_t, gnutls_record_encryption_level_t, const void*, const void*,
                size_t) { return 0; });
    // Named from the application's side: GnuTLS calls this with handshake bytes it wants to send.
    // They are copied into out, because the buffer is only valid during the call.
    gnutls_handshake_set_read_function(
        s_, +[](gnutls_session_t s, gnutls_record_encryption_level_t level,
                gnutls_handshake_description_t, const void* data, size_t n) {
          auto* p = static_cast<rawPeer*>(gnutls_session_get_ptr(s));
          auto* d = static_cast<const uint8_t*>(data);
          // Casting the level, here and back again in Feed, relies on QUICEncryptionLevel having
          // the same numeric values as GnuTLS's levels.
          p->out.emplace_back(Level(level), std::vector<uint8_t>(d, d + n));
          return 0;
        });
    if (o.sendParams) {
      // The extension goes out in the ClientHello or in EncryptedExtensions, depending on the
      // role. The receiving callback accepts any content, and the sending one appends two bytes
      // and returns that count. With sendParams false nothing is registered, so the extension is
      // absent and not merely empty.
      check(gnutls_session_ext_register(
          s_, "quic_transport_parameters", extQUICTransportParameters, GNUTLS_EXT_TLS,
          +[](gnutls_session_t, const unsigned char*, size_t) { return 0; },
          +[](gnutls_session_t, gnutls_buffer_t b) {
            return gnutls_buffer_append_data(b, "\x01\x02", 2) < 0 ? -1 : 2;
          },
          nullptr, nullptr, nullptr,
          GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE));
    }
    alpn_ = o.alpn;
    std::vector<gnutls_datum_t> protos;
    // The entries point into the strings of alpn_ and do not own their bytes.
    for (auto& a : alpn_) {
      protos.push_back({reinterpret_cast<unsigned char*>(a.data()), unsigned(a.size())});
    }
    // With an empty list the call is left out, so the peer does not use the ALPN extension at all.
    if (!protos.empty())
      check(gnutls_alpn_set_protocols(s_, protos.data(), unsigned(protos.size()), 0));
    if (o.server) {
      // Held as a member because the session refers to the credentials and does not copy them.
      cert_ = testing::SelfSignedCertificate(KeyKind::ECDSAP256);
      check(gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, cert_->credentials()));
    } else {
      check(gnutls_certificate_allocate_credentials(&clientCreds_));
      check(gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, clientCreds_));
      // A client speaks first, so its ClientHello is in out as soon as the object exists. A server
      // has nothing to say until Feed brings one.
      step();
    }
  }
  ~rawPeer() {
    // The session goes first, as it still refers to the credentials. In the server role
    // clientCreds_ is null, and cert_ is released after this body has run.
    gnutls_deinit(s_);
    if (clientCreds_) gnutls_certificate_free_credentials(clientCreds_);
  }

  // The level has to be the one the bytes were sent at. Writing only hands them to GnuTLS; the
  // step that follows processes them and fills out with the reply.
  void Feed(Level level, std::span<const uint8_t> data) {
    check(gnutls_handshake_write(s_, gnutls_record_encryption_level_t(level), data.data(),
                                 data.size()));
    step();
  }

  std::vector<std::pair<Level, std::vector<uint8_t>>> out;
  // What the latest handshake step returned: 0 once the handshake is complete, negative otherwise.
  // GNUTLS_E_AGAIN is the normal value between flights and just means that more input is needed.
  int result = GNUTLS_E_AGAIN;

 private:
  static void check(int r) {
    if (r < 0) ADD_FAILURE() << gnutls_strerror(r);
  }
  // Keeps the result without checking it, because waiting for input and failing against the engine
  // are both expected outcomes here.
  void step() { result = gnutls_handshake(s_); }

  bool server_;
  gnutls_session_t s_ = nullptr;
  gnutls_certificate_credentials_t clientCreds_ = nullptr;
  std::shared_ptr<const Certificate> cert_;
  std::vector<std::string> alpn_;
};

// Hands bytes between an engine endpoint and a raw peer until neither has any or one failed.
void exchangeRaw(Endpoint& ep, rawPeer& raw) {
  // A round in which neither side had output ends the loop, so two sides that wait for each other
  // do not spin.
  for (bool moved = true; moved && !ep.err;) {
    moved = false;
    // The list is moved out before it is walked, so that output added in the meantime lands in a
    // fresh list and is sent in the next round.
    auto toRaw = std::move(ep.outbox);
    ep.outbox.clear();
    for (auto& [level, b] : toRaw) {
      moved = true;
      raw.Feed(level, b);
    }
    auto toEp = std::move(raw.out);
    raw.out.clear();
    for (auto& [level, b] : toEp) {
      moved = true;
      ep.Call([&, level = level] { return ep.conn->HandleData(level, b); });
      // Messages left over from this flight are dropped, since the endpoint has already failed and
      // the test wants its first error.
      if (ep.err) return;
    }
  }
}

// Peers that leave out what QUIC requires are refused with the alert RFC 9001 names.
TEST(QUICConn, PeerWithoutQUICExtensionsIsRefused) {
  struct row {
    const char* name;
    rawPeer::options peer;
    uint8_t alert;
  };
  const std::vector<row> rows = {
      {"client without ALPN", {.server = false, .alpn = {}}, AlertNoApplicationProtocol},
      {"client without transport parameters",
       {.server = false, .sendParams = false},
       AlertMissingExtension},
      {"server without transport parameters",
       {.server = true, .sendParams = false},
       AlertMissingExtension},
      {"server that selects no ALPN", {.server = true, .alpn = {}}, AlertNoApplicationProtocol},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Endpoint ep;
    ep.params = kClientParams;
    QUICConfig qc;
    // The engine takes the role opposite to the peer's. As a client it is given its parameters and
    // started here, so its ClientHello is already waiting when exchangeRaw begins; as a server it
    // waits for the one made by the rawPeer constructor.
    if (r.peer.server) {
      qc.tlsConfig = ClientConfig();
      ep.conn = QUICClient(qc);
      ep.Call([&] { return ep.conn->SetTransportParameters(kClientParams); });
      ep.Call([&] { return ep.conn->Start({}); });
    } else {
      qc.tlsConfig = ServerConfig();
      ep.conn = QUICServer(qc);
      ep.Call([&] { return ep.conn->Start({}); });
    }
    rawPeer raw(r.peer);
    exchangeRaw(ep, raw);
    const auto* e = As<AlertError>(ep.err);
    ASSERT_NE(e, nullptr) << "handshake did not fail";
    EXPECT_EQ(e->alert, r.alert) << e->message();
    EXPECT_FALSE(ep.done);
    // A refused ClientHello needs no parameters: the server never asked.
    EXPECT_EQ(ep.Count(Kind::TransportParametersRequired), 0);
  }
}

// After a HelloRetryRequest GnuTLS parses the client's parameters twice: reported once.
TEST(QUICConn, HelloRetryRequestReportsParametersOnce) {
  Endpoint ep;
  ep.params = kServerParams;
  QUICConfig qc;
  qc.tlsConfig = ServerConfig();
  ep.conn = QUICServer(qc);
  // Parameters set first: GnuTLS's extension callback is the only reporter.
  ep.Call([&] { return ep.conn->SetTransportParameters(kServerParams); });
  ep.Call([&] { return ep.conn->Start({}); });
  // The client's key share is for a group the server does not offer.
  rawPeer raw({.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:"
                           "-GROUP-ALL:+GROUP-SECP521R1:+GROUP-SECP256R1"});
  // The client lists P-521 first and sends its share for that group. The server asks for P-256,
  // the other group on offer, and the second ClientHello carries the transport parameters once
  // more.
  exchangeRaw(ep, raw);
  ASSERT_FALSE(ep.err) << ep.err.message();
  // The raw client has to finish as well, which shows that its second ClientHello was answered
  // properly.
  EXPECT_EQ(raw.result, 0) << gnutls_strerror(raw.result);
  EXPECT_TRUE(ep.done);
  EXPECT_EQ(ep.Count(Kind::TransportParameters), 1);
  // Two ServerHellos (the retry request and the real one) went out at the Initial level.
  int initialWrites = 0;
  for (const auto& e : ep.events)
    initialWrites += e.kind == Kind::WriteData && e.level == Level::Initial;
  EXPECT_GE(initialWrites, 2);
  expectEventContract(ep, "server");
}

TEST(QUICConn, DataAtTheWrongLevelFails) {
  Pair p(ClientConfig(), ServerConfig());
  p.Create();
  p.c.Call([&] { return p.c.conn->SetTransportParameters(kClientParams); });
  p.c.Call([&] { return p.c.conn->Start({}); });
  p.s.Call([&] { return p.s.conn->Start({}); });
  // The bytes are a valid ClientHello, so the level is the one thing wrong with the call below.
  auto hello = p.c.outbox.at(0).second;
  // Called directly and not through Call, to have the returned error at hand. Even the correct
  // level then gives that same error again.
  Error err = p.s.conn->HandleData(Level::Handshake, hello);
  const auto* e = As<AlertError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->alert, AlertUnexpectedMessage);
  EXPECT_EQ(p.s.conn->HandleData(Level::Initial, hello), err) << "the failure is sticky";
}

// Post-handshake: a client takes NewSessionTickets in pieces and refuses anything else.
TEST(QUICConn, PostHandshakeMessages) {
  auto client = ClientConfig();
  // With a cache the client keeps its session and stores the ticket, which makes the arrival of
  // the last byte visible.
  client->clientSessionCache = NewLRUClientSessionCache(1);
  Pair p(client, ServerConfig());
  p.Run();
  p.s.Call([&] { return p.s.conn->SendSessionTicket(false); });
  // Run has delivered everything else, so the first entry is the ticket. It is taken out of the
  // outbox and fed by hand to control the size of the pieces.
  auto ticket = p.s.outbox.at(0).second;
  p.s.outbox.clear();
  for (uint8_t b : ticket) {
    // An incomplete message is not an error: the calls before the last byte succeed and merely
    // collect input.
    ASSERT_FALSE(p.c.conn->HandleData(Level::Application, std::span(&b, 1)));
  }
  EXPECT_NE(client->clientSessionCache->Get("localhost"), nullptr);

  // Message type 24, a length of 1 and the body 0. QUIC renews its keys by other means, so a TLS
  // KeyUpdate is refused although it is well formed.
  const std::vector<uint8_t> keyUpdate = {24, 0, 0, 1, 0};
  Error err = p.c.conn->HandleData(Level::Application, keyUpdate);
  const auto* e = As<AlertError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->alert, AlertUnexpectedMessage);
  // Servers accept no post-handshake message at all.
  Error serr = p.s.conn->HandleData(Level::Application, ticket);
  // The same bytes the client accepted, so it is the receiving role that makes them unexpected.
  ASSERT_NE(As<AlertError>(serr), nullptr);
  EXPECT_EQ(As<AlertError>(serr)->alert, AlertUnexpectedMessage);
}

// Nothing outlives its use: secrets and parameters go with the next event, WriteData when the
// driver releases it (untaken events keep theirs), buffers and the event queue when emptied.
TEST(QUICConn, EventDataIsReleasedOnceConsumed) {
  using testing::Holdings;
  Pair p(ClientConfig(), ServerConfig());
  p.Create();
  p.c.Call([&] { return p.c.conn->SetTransportParameters(kClientParams); });
  p.c.Call([&] { return p.c.conn->Start({}); });
  auto hello = p.c.outbox.at(0).second;

  // The server, driven by hand: parameters set, the ClientHello in.
  QUICConn& s = *p.s.conn;
  // Set before Start, so the server does not stop to ask, and its first output is complete after
  // the single HandleData call below.
  ASSERT_FALSE(s.SetTransportParameters(kServerParams));
  ASSERT_FALSE(s.Start({}));
  ASSERT_FALSE(s.HandleData(Level::Initial, hello));
  size_t queued = Holdings(s).eventDataBytes;
  ASSERT_GT(queued, 0u);
  std::vector<QUICEvent> taken;
  size_t writeBytes = 0;
  std::span<const uint8_t> firstWrite;
  for (QUICEvent e = s.NextEvent(); e.kind != Kind::NoEvent; e = s.NextEvent()) {
    // The stored events still point into the connection's memory. Later code may read the data of
    // WriteData that has not been released, but not that of secrets, which are wiped by the next
    // NextEvent.
    taken.push_back(e);
    if (e.kind != Kind::WriteData) continue;
    writeBytes += e.data.size();
    if (firstWrite.empty()) {
      firstWrite = e.data;
      // Released at once: later events are not taken yet and keep their data.
      s.ReleaseEventData();
      // The first write has just been released, so counting starts again with the writes that
      // follow it.
      writeBytes = 0;
    }
  }
  ASSERT_GE(taken.size(), 5u);
  EXPECT_EQ(taken[0].kind, Kind::TransportParameters);
  // Only the WriteData taken after the release is left: the secrets and the client's
  // parameters were wiped as the next events were taken.
  EXPECT_EQ(Holdings(s).eventDataBytes, writeBytes);
  EXPECT_GT(writeBytes, 0u);
  // The second flight (EncryptedExtensions first) is intact although the first was released.
  const QUICEvent* second = nullptr;
  for (const auto& e : taken) {
    // Just the address of firstWrite is compared, since its bytes are gone. What remains is the
    // last WriteData that is not the first one.
    if (e.kind == Kind::WriteData && e.data.data() != firstWrite.data()) second = &e;
  }
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->level, Level::Handshake);
  EXPECT_EQ(second->data[0], 8) << "EncryptedExtensions";
  s.ReleaseEventData();
  auto h = Holdings(s);
  EXPECT_EQ(h.eventDataBytes, 0u);
  EXPECT_EQ(h.queuedEvents, 0u);
  // That is four bytes. The client's Finished has not arrived, so the handshake is still open, and
  // both the parameters and the session have to remain.
  EXPECT_EQ(h.bufferedBytes, kServerParams.size()) << "own parameters only, until completion";
  EXPECT_TRUE(h.session);
}

// After the handshake: a server keeps its GnuTLS session only for its one ticket; a client
// without a session cache keeps none and checks, then ignores, NewSessionTickets; one with a
// cache keeps it to store sessions.
TEST(QUICConn, SessionReleasedWhenNoLongerNeeded) {
  using testing::Holdings;
  auto cached = ClientConfig();
  cached->clientSessionCache = NewLRUClientSessionCache(1);
  // The order counts: the pass without a cache comes first, so the last lookup in cached finds
  // nothing there, and the second pass then stores the ticket.
  for (bool withCache : {false, true}) {
    SCOPED_TRACE(withCache ? "client with a session cache" : "client without a cache");
    Pair p(withCache ? cached : ClientConfig(), ServerConfig());
    p.Run();
    ASSERT_TRUE(p.c.done && p.s.done);
    EXPECT_EQ(Holdings(*p.c.conn).session, withCache);
    EXPECT_EQ(Holdings(*p.c.conn).bufferedBytes, 0u) << "own parameters dropped";
    EXPECT_TRUE(Holdings(*p.s.conn).session) << "kept for the ticket";
    p.Ticket(true);
    ASSERT_FALSE(p.c.err) << p.c.err.message();
    EXPECT_FALSE(Holdings(*p.s.conn).session);
    EXPECT_EQ(p.s.conn->State().negotiatedProtocol, "h3") << "the state outlives the session";
    // The first ticket released the session, so a second request has nothing left to work with and
    // is refused with internal_error.
    Error again = p.s.conn->SendSessionTicket(true);
    const auto* a = As<AlertError>(again);
    ASSERT_NE(a, nullptr) << "one ticket only";
    EXPECT_EQ(a->alert, AlertInternalError);
    EXPECT_EQ(cached->clientSessionCache->Get("localhost") != nullptr, withCache);

    // Post-handshake messages to the client are still checked (GnuTLS, where it parses the
    // ticket, reports internal_error).
    const std::vector<uint8_t> truncatedTicket = {msgNewSessionTicket, 0, 0, 2, 0, 0};
    Error err = p.c.conn->HandleData(Level::Application, truncatedTicket);
    const auto* bad = As<AlertError>(err);
    ASSERT_NE(bad, nullptr);
    if (!withCache) {
      EXPECT_EQ(bad->alert, AlertDecodeError);
    }
  }
}

TEST(QUICConn, CallsOutOfOrder) {
  // Also false when the error is empty or is not an alert, so a call that wrongly succeeds fails
  // the expectation.
  auto internal = [](const Error& e) {
    const auto* a = As<AlertError>(e);
    return a && a->alert == AlertInternalError;
  };
  QUICConfig cq;
  cq.tlsConfig = ClientConfig();
  auto c = QUICClient(cq);
  EXPECT_TRUE(internal(c->HandleData(Level::Initial, std::vector<uint8_t>{1})));
  EXPECT_TRUE(internal(c->SendSessionTicket(false)));
  // The two refused calls above do not count as a handshake failure, so Close still returns no
  // error. Afterwards the connection cannot be started any more.
  EXPECT_FALSE(c->Close()) << "never started: nothing to report";
  EXPECT_TRUE(internal(c->Start({})));

  QUICConfig sq;
  sq.tlsConfig = ServerConfig();
  auto s = QUICServer(sq);
  // Starting without transport parameters is allowed for a server, which can ask for them later.
  // It is the second Start that is wrong.
  ASSERT_FALSE(s->Start({}));
  EXPECT_TRUE(internal(s->Start({})));
  EXPECT_TRUE(internal(s->SendSessionTicket(false))) << "before the handshake is done";

  auto noName = ClientConfig();
  // Verification is on, but there is no name to check the certificate against, so Start refuses
  // before anything is sent.
  noName->insecureSkipVerify = false;
  noName->serverName.clear();
  cq.tlsConfig = noName;
  EXPECT_TRUE(internal(QUICClient(cq)->Start({})));

  // Neither a certificate nor a callback that could provide one, so this server could not complete
  // a handshake with anybody and Start says so at once.
  auto noCert = std::make_shared<Config>();
  sq.tlsConfig = noCert;
  EXPECT_TRUE(internal(QUICServer(sq)->Start({})));
}

TEST(QUICConn, TicketsDisabled) {
  auto server = ServerConfig();
  server->sessionTicketsDisabled = true;
  Pair p(ClientConfig(), server);
  p.Run();
  ASSERT_TRUE(p.s.done);
  Error err = p.s.conn->SendSessionTicket(true);
  // A distinct error and not an alert, so a caller can tell disabled tickets from a broken
  // connection and carry on. Close confirms that the connection did not take it as a failure.
  EXPECT_TRUE(Is(err, ErrSessionTicketKeysUnavailable)) << err.message();
  EXPECT_THAT(err.message(), ::testing::HasSubstr("session ticket keys unavailable"));
  EXPECT_FALSE(p.s.conn->Close()) << "not a handshake failure";
  Pair q(ClientConfig(), ServerConfig());
  q.Run();
  // Sending tickets is the server's part: a client is refused even though its handshake is
  // complete.
  EXPECT_TRUE(As<AlertError>(q.c.conn->SendSessionTicket(false)));
}

}  // namespace
}  // namespace platform::tls
