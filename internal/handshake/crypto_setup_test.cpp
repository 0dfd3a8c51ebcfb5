/*
 * Runs a client and a server crypto setup against each other in memory and checks the events,
 * keys, connection state and errors that come out. A Pair holds both sides: Create builds them,
 * Start begins the handshake, Deliver or Exchange carries outbox bytes across, then Confirm and
 * Ticket finish the connection, while Run covers the path up to completion. Tests that need a
 * moment in between call the steps one by one. Resumption tests hand the configurations of a first
 * pair to a second, so the session cache inside them carries the ticket. Keys are mostly proven by
 * sealing on one side and opening on the other.
 */
#include "internal/handshake/crypto_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/handshake/crypto_setup_impl.h"
#include "internal/handshake/session_ticket.h"
#include "internal/handshake/testpump.h"
#include "internal/handshake/updatable_aead.h"
#include "internal/pellix/cipher_suite.h"
#include "internal/qerr/errors.h"
#include "logging/mock_tracer.h"
#include "platform/base/bigendian.h"
#include "platform/tls/alert.h"
#include "platform/tls/session_cache.h"
#include "platform/tls/testpump.h"

namespace quic::handshake {
namespace {

using namespace std::chrono_literals;
using platform::tls::testing::KeyKind;
using protocol::EncryptionLevel;
using protocol::KeyPhaseOne;
using protocol::KeyPhaseZero;
using protocol::PacketNumber;
using ::testing::Contains;
using testing::intervalOverride;
using ::testing::NiceMock;
using ::testing::Not;
using testing::Pair;
using testing::Side;
using testing::transportError;

const std::vector<uint8_t> payload = {'s', 't', 'r', 'e', 'a', 'm', ' ', 'd', 'a', 't', 'a', '!'};

// A 1-RTT packet from one side, opened by the other; returns its key phase.
protocol::KeyPhaseBit send1RTT(Side& from, Side& to, PacketNumber pn) {
  // The receiver's opener is requested with the current time, and on a server that request can
  // also drop 0-RTT keys, so this helper is more than a read of the key state.
  auto sealer = from.cs->Get1RTTSealer();
  auto opener = to.cs->Get1RTTOpener(platform::base::Now());
  // ASSERT macros return without a value and do not compile in a function that returns one, hence
  // ADD_FAILURE. KeyPhaseUndefined then makes the caller's phase comparison fail as well.
  if (!sealer.ok() || !opener.ok()) {
    ADD_FAILURE() << "no 1-RTT keys";
    return protocol::KeyPhaseUndefined;
  }
  // The sealer picks the key phase, so the returned phase tells whether the sender has updated its
  // keys. It is returned even when opening the packet fails.
  testing::ShortPacket p = testing::Seal1RTT(**sealer, pn, payload);
  auto r = testing::Open1RTT(**opener, p, platform::base::Now());
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (r.ok()) {
    EXPECT_EQ(*r, payload);
  }
  return p.keyPhase;
}

// A packet of a long-header level sealed by one side's sealer and opened by the other's.
void sendLong(Result<LongHeaderSealer*> sealer, Result<LongHeaderOpener*> opener, PacketNumber pn) {
  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes on
  // with its next statement.
  ASSERT_TRUE(sealer.ok()) << sealer.error().message();
  ASSERT_TRUE(opener.ok()) << opener.error().message();
  auto r = testing::OpenLong(**opener, testing::SealLong(**sealer, pn, payload), pn);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, payload);
}

// The parameter is the kind of key that Pair is built with for the server's certificate.
class FullHandshake : public ::testing::TestWithParam<KeyKind> {};

// A handshake without a session cache, so nothing about resumption or 0-RTT may show up, followed
// by packets through two key updates. The packet counters cpn and spn run through the whole test
// because the update points depend on how many packets each side has sent.
TEST_P(FullHandshake, KeysAndTransportParametersOnBothSides) {
  Pair p(GetParam());
  p.Run();
  ASSERT_FALSE(p.client.err) << p.client.err.message();
  ASSERT_FALSE(p.server.err) << p.server.err.message();
  ASSERT_TRUE(p.client.complete);
  ASSERT_TRUE(p.server.complete);

  // The expected parameters are crossed: the client must receive what the server sent and the
  // reverse.
  for (auto [side, want] :
       {std::pair{&p.client, &p.serverParams}, std::pair{&p.server, &p.clientParams}}) {
    EXPECT_EQ(side->Count(EventReceivedTransportParameters), 1);
    const auto* e = side->Find(EventReceivedTransportParameters);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e->params, *want);
    EXPECT_EQ(side->Count(EventHandshakeComplete), 1);
    // Initial keys exist before the handshake starts and raise no such event; a third event here
    // would mean 0-RTT keys.
    EXPECT_EQ(side->Count(EventReceivedReadKeys), 2) << "Handshake and 1-RTT";
    EXPECT_EQ(side->Count(EventRestoredTransportParameters), 0);
    EXPECT_EQ(side->Count(EventDiscard0RTTKeys), 0);
    ConnectionState st = side->cs->ConnectionState();
    EXPECT_EQ(st.version, 0x0304);
    EXPECT_TRUE(st.handshakeComplete);
    EXPECT_FALSE(st.didResume);
    EXPECT_FALSE(st.Used0RTT);
    EXPECT_EQ(st.negotiatedProtocol, "h3");
    EXPECT_EQ(st.cipherSuite, platform::tls::TLS_AES_128_GCM_SHA256);
  }
  EXPECT_FALSE(p.client.cs->ConnectionState().peerCertificates.empty());

  sendLong(p.client.cs->GetHandshakeSealer(), p.server.cs->GetHandshakeOpener(), 0);
  sendLong(p.server.cs->GetHandshakeSealer(), p.client.cs->GetHandshakeOpener(), 0);
  PacketNumber cpn = 0, spn = 0;
  EXPECT_EQ(send1RTT(p.client, p.server, cpn++), KeyPhaseZero);
  EXPECT_EQ(send1RTT(p.server, p.client, spn++), KeyPhaseZero);

  // A key update initiated by the client, then one initiated by the server.
  intervalOverride first(FirstKeyUpdateInterval, 3);
  // Key updates are allowed only after the handshake is confirmed. With the interval at 3, client
  // packets 0, 1 and 2 stay in phase zero, and packet 3 is the first one in phase one.
  p.Confirm();
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(send1RTT(p.client, p.server, cpn++), KeyPhaseZero);
  EXPECT_EQ(send1RTT(p.client, p.server, cpn++), KeyPhaseOne) << "client initiated";
  // This is packet number 1, the first the server seals after following the client's update. Its
  // number is needed below as the acknowledged one.
  PacketNumber serverFirstOfPhase1 = spn;
  EXPECT_EQ(send1RTT(p.server, p.client, spn++), KeyPhaseOne) << "server followed";
  EXPECT_EQ(send1RTT(p.client, p.server, cpn++), KeyPhaseOne);  // carries the ACK
  // FirstKeyUpdateInterval governs the step out of phase 0, this one the later steps. Server
  // packets 1, 2 and 3 use up the three of phase one, so packet 4 starts the next phase, whose
  // single bit reads zero again.
  intervalOverride later(KeyUpdateInterval, 3);
  // A side may start another update only after a packet of its current phase was acknowledged.
  // Without this call the server would have to stay in phase one, however many packets it sends.
  ASSERT_FALSE(p.server.cs->SetLargest1RTTAcked(serverFirstOfPhase1));
  EXPECT_EQ(send1RTT(p.server, p.client, spn++), KeyPhaseOne);
  EXPECT_EQ(send1RTT(p.server, p.client, spn++), KeyPhaseOne);
  EXPECT_EQ(send1RTT(p.server, p.client, spn++), KeyPhaseZero) << "server initiated phase 2";
  EXPECT_EQ(send1RTT(p.client, p.server, cpn++), KeyPhaseZero) << "client followed";
}

// Without the name function gtest would number the two instances; with it a failure names the key
// kind.
INSTANTIATE_TEST_SUITE_P(Certificates, FullHandshake,
                         ::testing::Values(KeyKind::ECDSAP256, KeyKind::RSA2048),
                         [](const auto& info) {
                           return info.param == KeyKind::ECDSAP256 ? "ECDSA" : "RSA";
                         });

// The first connection of a resumption: the server issues a ticket (allowing 0-RTT when
// allow0RTT), measured RTTs of 20 ms (client) and 30 ms (server) go into the session data.
struct FirstConnection {
  Pair p;
  explicit FirstConnection(bool allow0RTT) {
    // The cache has to be in place before Run: the ticket of this connection is stored there, and
    // Next passes on the same configuration object, cache included.
    p.clientConf->clientSessionCache = platform::tls::NewLRUClientSessionCache(4);
    p.allow0RTT = allow0RTT;
    p.Run();
    // A first sample becomes the smoothed RTT as it is. Both samples must be taken before the
    // ticket is issued, because the server copies its smoothed RTT into the ticket data at that
    // moment. The two values differ so that a test can tell which side's data was restored.
    p.client.rtt.UpdateRTT(20ms, 0ms, monotime{});
    p.server.rtt.UpdateRTT(30ms, 0ms, monotime{});
    p.Confirm();
    // A constructor cannot use ASSERT macros, so a failure is only recorded here and the test body
    // still runs.
    if (p.Ticket().empty()) ADD_FAILURE() << "no ticket";
    if (p.client.err || p.server.err) ADD_FAILURE() << "first connection failed";
  }
  // A second pair with the same configurations.
  void Next(Pair& q) const {
    // The pointers are shared, not the contents copied: a change made through the second pair's
    // configuration also shows in the first pair's. Transport parameters are not passed on, so the
    // second pair uses its own.
    q.clientConf = p.clientConf;
    q.serverConf = p.serverConf;
    q.allow0RTT = p.allow0RTT;
  }
};

// Resumption and 0-RTT are separate: a ticket issued without permission for early data still
// shortens the handshake, yet neither side may report 0-RTT.
TEST(CryptoSetup, ResumptionWithSessionTicket) {
  FirstConnection first(false);
  Pair p;
  first.Next(p);
  p.Run();
  ASSERT_TRUE(p.client.complete && p.server.complete);
  for (Side* s : {&p.client, &p.server}) {
    ConnectionState st = s->cs->ConnectionState();
    EXPECT_TRUE(st.didResume);
    EXPECT_FALSE(st.Used0RTT);
  }
  // The event announces remembered parameters for use with early data, so a plain resumption must
  // not raise it.
  EXPECT_EQ(p.client.Count(EventRestoredTransportParameters), 0) << "ticket without 0-RTT";
  EXPECT_EQ(send1RTT(p.client, p.server, 0), KeyPhaseZero);
  EXPECT_EQ(send1RTT(p.server, p.client, 0), KeyPhaseZero);
}

TEST(CryptoSetup, ZeroRTTAccepted) {
  FirstConnection first(true);
  testing::LogCapture log;
  Pair p;
  first.Next(p);
  p.serverLogger = log.logger;
  auto serverTracer = std::make_shared<NiceMock<logging::MockConnectionTracer>>();
  p.serverTracer = serverTracer;
  // Create and Start are called separately, instead of Run, to stop at the point where the client
  // has its 0-RTT keys and the server has not yet seen the ClientHello.
  p.Create();
  p.Start();
  // The client restored what it remembers of the server: its parameters (the server's own
  // initial_max_data, not the client's) and the 20 ms RTT.
  const auto* restored = p.client.Find(EventRestoredTransportParameters);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->params->InitialMaxData, first.p.serverParams.InitialMaxData);
  EXPECT_NE(first.p.serverParams.InitialMaxData, first.p.clientParams.InitialMaxData);
  // Nothing has been measured on this connection yet, so 20 ms can only come from the client's
  // session data. A value of 30 ms would mean the server's measurement had been picked up.
  EXPECT_EQ(p.client.rtt.SmoothedRTT(), 20ms);
  EXPECT_EQ(p.client.rtt.LatestRTT(), 20ms);
  auto sealer = p.client.cs->Get0RTTSealer();
  ASSERT_TRUE(sealer.ok());
  // The packet is sealed now and kept for later, since the 0-RTT sealer is gone once the client
  // has 1-RTT keys, as checked further down.
  std::vector<uint8_t> early = testing::SealLong(**sealer, 0, payload);

  // Only the client's outbox is carried over. The server takes its 0-RTT decision while handling
  // this message, so its log, its RTT and its 0-RTT opener can be checked before the handshake
  // completes.
  Pair::Deliver(p.client, p.server);  // the ClientHello
  ASSERT_FALSE(p.server.err) << p.server.err.message();
  EXPECT_THAT(log.Lines(), Contains("Accepting 0-RTT. Restoring RTT from session ticket: 30ms"));
  EXPECT_EQ(p.server.rtt.SmoothedRTT(), 30ms) << "the decision read the ticket's data";
  auto opener = p.server.cs->Get0RTTOpener();
  ASSERT_TRUE(opener.ok()) << opener.error().message();
  auto opened = testing::OpenLong(**opener, early, 0);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, payload);

  p.Exchange();
  ASSERT_TRUE(p.client.complete && p.server.complete);
  EXPECT_EQ(p.client.Count(EventDiscard0RTTKeys), 0);
  EXPECT_TRUE(p.client.cs->ConnectionState().Used0RTT);
  EXPECT_TRUE(p.server.cs->ConnectionState().Used0RTT);
  EXPECT_EQ(p.client.cs->Get0RTTSealer().error(), ErrKeysDropped) << "1-RTT took over";

  // The server keeps its 0-RTT keys for three PTOs (3 x 30 ms + ...) after completion.
  p.server.cs->DiscardInitialKeys();
  // The request for the 1-RTT opener brings the clock that the expiry is measured with. Asked with
  // the present time the server keeps its 0-RTT keys; asked with a time one second ahead it drops
  // them, so the test needs no sleep.
  ASSERT_TRUE(p.server.cs->Get1RTTOpener(platform::base::Now()).ok());
  EXPECT_TRUE(p.server.cs->Get0RTTOpener().ok());
  // Set just before the call that must cause the drop: gmock needs the expectation first, and it
  // asks for exactly one report. An earlier report would not count, as a NiceMock lets unexpected
  // calls pass silently.
  EXPECT_CALL(*serverTracer, DroppedEncryptionLevel(protocol::Encryption0RTT));
  ASSERT_TRUE(p.server.cs->Get1RTTOpener(platform::base::Now() + 1s).ok());
  EXPECT_EQ(p.server.cs->Get0RTTOpener().error(), ErrKeysDropped);
}

// A 1-RTT packet that arrives before the handshake completed ends 0-RTT on the server at once.
TEST(CryptoSetup, EarlyOneRTTPacketDropsZeroRTTKeys) {
  FirstConnection first(true);
  Pair p;
  first.Next(p);
  p.Create();
  p.Start();
  Pair::Deliver(p.client, p.server);
  ASSERT_TRUE(p.server.cs->Get0RTTOpener().ok());
  // The request fails for lack of 1-RTT keys, but it has an effect all the same: the server takes
  // it as a sign that the client has moved on and gives up its 0-RTT opener.
  EXPECT_EQ(p.server.cs->Get1RTTOpener(platform::base::Now()).error(), ErrKeysNotYetAvailable);
  // A missing 0-RTT opener is reported as not yet available while Initial keys are held and as
  // dropped afterwards. The two checks around DiscardInitialKeys show the same missing key under
  // both errors.
  EXPECT_EQ(p.server.cs->Get0RTTOpener().error(), ErrKeysNotYetAvailable) << "Initial still held";
  p.server.cs->DiscardInitialKeys();
  EXPECT_EQ(p.server.cs->Get0RTTOpener().error(), ErrKeysDropped);
}

// Drives a client crypto setup against the engine's own server, whose ticket data is raw bytes.
void connectToRawServer(Pair& p, std::vector<uint8_t> ticketData) {
  // A server crypto setup writes ticket data in its own revision only. Using the engine directly
  // lets the caller choose the bytes, while the client side is a real crypto setup that stores the
  // ticket in its cache.
  platform::tls::testing::Endpoint raw;
  raw.params = p.serverParams.Marshal(protocol::PerspectiveServer);
  platform::tls::QUICConfig qc{.tlsConfig = p.serverConf,
                               .enableEarlyData = true,
                               .getTicketData = [ticketData] { return ticketData; }};
  raw.conn = platform::tls::QUICServer(qc);
  raw.Call([&] { return raw.conn->Start({}); });
  // The client is built by hand because Pair::Create would also build a server crypto setup, whose
  // place the raw engine takes here.
  p.client.cs = NewCryptoSetupClient(p.connID, p.clientParams, p.clientConf, p.client.rtt, nullptr,
                                     {}, p.version);
  p.client.Call(p.client.cs->StartHandshake());
  auto toClient = [&] {
    auto out = std::move(raw.outbox);
    // Moving from a vector leaves its content unspecified, so it is cleared before new messages
    // can be added.
    raw.outbox.clear();
    for (auto& [level, bytes] : out)
      p.client.Call(p.client.cs->HandleMessage(bytes, pellix::FromTLSEncryptionLevel(level)));
  };
  // Messages go back and forth until both outboxes are empty. The client's outbox is emptied
  // before its messages are handled, as the replies delivered by toClient may fill it again for
  // the next round. An error on either side ends the loop through the asserts.
  while (!p.client.outbox.empty() || !raw.outbox.empty()) {
    auto out = std::move(p.client.outbox);
    p.client.outbox.clear();
    for (auto& [level, bytes] : out) {
      raw.Call([&, level = level] {
        return raw.conn->HandleData(pellix::ToTLSEncryptionLevel(level), bytes);
      });
    }
    toClient();
    ASSERT_FALSE(raw.err) << raw.err.message();
    ASSERT_FALSE(p.client.err) << p.client.err.message();
  }
  // The ticket is sent after the handshake and needs one more delivery; only then does the
  // client's session cache hold what the second connection resumes from.
  raw.Call([&] { return raw.conn->SendSessionTicket(true); });
  toClient();
  ASSERT_TRUE(p.client.complete);
}

TEST(CryptoSetup, ZeroRTTRejected) {
  // Each row makes the server refuse early data for another reason. A row without serverLog
  // expects no particular line, since the refusal happens before accept0RTT is asked.
  struct row {
    const char* name;
    std::function<void(Pair&)> change;  // the second connection's server
    bool revision2Ticket;
    std::optional<std::string> serverLog;
  };
  // Halving InitialMaxData lowers a limit the client remembers and may already use for early data,
  // so ValidFor0RTT refuses the ticket's parameters.
  const row rows[] = {
      {"transport parameters no longer valid", [](Pair& p) { p.serverParams.InitialMaxData /= 2; },
       false, "Transport parameters changed. Rejecting 0-RTT."},
      // The engine asks the crypto setup only when early data is enabled at all.
      {"0-RTT disabled on the server", [](Pair& p) { p.allow0RTT = false; }, false, std::nullopt},
      {"ticket data of revision 2", [](Pair&) {}, true,
       "Unmarshalling transport parameters from session ticket failed: unknown session ticket "
       "revision: 2"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // This pair is run only for the row with foreign ticket data. In the other rows it stays idle
    // and issuer points into first, whose constructor runs a whole connection and is therefore
    // delayed by the optional.
    Pair firstPair;
    Pair* issuer = &firstPair;
    std::optional<FirstConnection> first;
    if (r.revision2Ticket) {
      firstPair.clientConf->clientSessionCache = platform::tls::NewLRUClientSessionCache(4);
      std::vector<uint8_t> data;
      // Apart from the revision the data is well formed, so the refusal can be pinned on that
      // number. The client keeps its own session data in the right form and still tries 0-RTT.
      appendSessionData(data, 2, 30ms, firstPair.serverParams);
      connectToRawServer(firstPair, data);
    } else {
      first.emplace(true);
      issuer = &first->p;
    }
    testing::LogCapture log;
    Pair p;
    p.clientConf = issuer->clientConf;
    p.serverConf = issuer->serverConf;
    p.allow0RTT = true;
    p.serverLogger = log.logger;
    // The change comes after allow0RTT is set, because one row sets it back to false, and before
    // Create, because the crypto setups take their parameters there.
    r.change(p);
    p.Create();
    p.Start();
    // Proves that the client really offered early data; otherwise the checks below would pass
    // without the server having refused anything.
    ASSERT_EQ(p.client.Count(EventRestoredTransportParameters), 1) << "the client tries 0-RTT";
    ASSERT_TRUE(p.client.cs->Get0RTTSealer().ok());
    p.Exchange();
    ASSERT_TRUE(p.client.complete && p.server.complete);
    // The discard event tells the connection that what it sent as 0-RTT is lost. It must come
    // once, and the sealer must be gone with it.
    EXPECT_EQ(p.client.Count(EventDiscard0RTTKeys), 1);
    EXPECT_EQ(p.client.cs->Get0RTTSealer().error(), ErrKeysDropped);
    EXPECT_FALSE(p.client.cs->ConnectionState().Used0RTT);
    EXPECT_FALSE(p.server.cs->ConnectionState().Used0RTT);
    EXPECT_TRUE(p.client.cs->ConnectionState().didResume) << "a resumption nonetheless";
    std::vector<std::string> lines = log.Lines();
    if (r.serverLog) {
      EXPECT_THAT(lines, Contains(*r.serverLog));
    }
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("Accepting 0-RTT"))));
    EXPECT_EQ(send1RTT(p.client, p.server, 0), KeyPhaseZero);
  }
}

// Session-state data the client cannot read: the client sends no 0-RTT although its engine
// offered early data, and does not claim to have used 0-RTT.
TEST(CryptoSetup, UnreadableSessionStateDisablesClientZeroRTT) {
  FirstConnection first(true);
  auto cache = first.p.clientConf->clientSessionCache;
  auto state = cache->Get("localhost");
  ASSERT_NE(state, nullptr);
  // The stored bytes are copied and a new session state is built from them, leaving the cached
  // object itself unchanged.
  std::vector<uint8_t> app(state->AppData().begin(), state->AppData().end());
  // The revision is the first byte. Changing it from 3 to 4 yields the logged "Got 4, expected 3".
  app[0] = 4;  // revision
  // Storing under the same server name replaces the entry. The engine's part and the early data
  // permission are kept, so the engine still resumes and offers early data, and only the crypto
  // setup's part is unreadable.
  cache->Put("localhost",
             std::make_shared<platform::tls::ClientSessionState>(
                 std::vector<uint8_t>(state->EngineSession().begin(), state->EngineSession().end()),
                 app, state->EarlyDataAllowed()));
  testing::LogCapture log;
  Pair p;
  first.Next(p);
  p.clientLogger = log.logger;
  p.Create();
  p.Start();
  std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines, Contains("Restoring of transport parameters from session ticket failed: "
                              "mismatching version. Got 4, expected 3"));
  // Two things are needed for 0-RTT, the engine's key and the remembered parameters. The key alone
  // is not enough, as the client would not know the limits the server set for early data.
  EXPECT_THAT(lines, Contains("Not doing 0-RTT. Has sealer: true, has params: false"));
  EXPECT_EQ(p.client.Count(EventRestoredTransportParameters), 0);
  EXPECT_EQ(p.client.cs->Get0RTTSealer().error(), ErrKeysDropped);
  p.Exchange();
  ASSERT_TRUE(p.client.complete && p.server.complete);
  EXPECT_FALSE(p.client.cs->ConnectionState().Used0RTT);
  // The connection was never told that 0-RTT had begun, so there is nothing for it to discard.
  EXPECT_EQ(p.client.Count(EventDiscard0RTTKeys), 0);
}

TEST(CryptoSetup, ChaCha20PinnedOnBothSides) {
  {
    auto reset = pellix::SetCipherSuite(platform::tls::TLS_CHACHA20_POLY1305_SHA256);
    Pair p;
    p.Run();
    // The pin is global to the process. It is lifted right after the handshake and before the
    // first ASSERT, since an early return would otherwise leave it in force for later tests.
    reset();
    ASSERT_TRUE(p.client.complete && p.server.complete);
    EXPECT_EQ(p.client.cs->ConnectionState().cipherSuite,
              platform::tls::TLS_CHACHA20_POLY1305_SHA256);
    EXPECT_EQ(p.server.cs->ConnectionState().cipherSuite,
              platform::tls::TLS_CHACHA20_POLY1305_SHA256);
    sendLong(p.client.cs->GetHandshakeSealer(), p.server.cs->GetHandshakeOpener(), 1);
    EXPECT_EQ(send1RTT(p.client, p.server, 0), KeyPhaseZero);
    EXPECT_EQ(send1RTT(p.server, p.client, 0), KeyPhaseZero);
  }
  Pair p;
  p.Run();
  EXPECT_EQ(p.client.cs->ConnectionState().cipherSuite, platform::tls::TLS_AES_128_GCM_SHA256)
      << "the reset lifted the pin";
}

// The ClientHello with one extension replaced (or removed, without content).
std::vector<uint8_t> withExtension(std::span<const uint8_t> msg, uint16_t type,
                                   std::optional<std::vector<uint8_t>> content) {
  // type(1) length(3) version(2) random(32) session_id(1+n) cipher_suites(2+n)
  // compression(1+n) extensions(2+n)
  size_t off = 4 + 2 + 32;
  // Offset 38 holds the session ID length. With an empty session ID, 6 bytes of cipher suites and
  // one compression method, off moves from 38 to 39, 47 and 49, where the length of the extensions
  // stands, and the first extension begins at 51. The lengths are read from the message itself, so
  // msg must be a complete ClientHello.
  off += 1 + msg[off];
  off += 2 + platform::base::LoadBE16(msg.data() + off);
  off += 1 + msg[off];
  size_t extStart = off + 2, extEnd = extStart + platform::base::LoadBE16(msg.data() + off);
  std::vector<uint8_t> exts;
  for (size_t p = extStart; p < extEnd;) {
    uint16_t t = platform::base::LoadBE16(msg.data() + p);
    size_t len = platform::base::LoadBE16(msg.data() + p + 2);
    // Other extensions are copied with their 4-byte header and in their old order. A type the
    // message does not contain is not added.
    if (t != type) {
      exts.insert(exts.end(), msg.begin() + ptrdiff_t(p), msg.begin() + ptrdiff_t(p + 4 + len));
    } else if (content) {
      platform::base::AppendBE16(exts, t);
      platform::base::AppendBE16(exts, uint16_t(content->size()));
      exts.insert(exts.end(), content->begin(), content->end());
    }
    p += 4 + len;
  }
  std::vector<uint8_t> out(msg.begin(), msg.begin() + ptrdiff_t(off));
  platform::base::AppendBE16(out, uint16_t(exts.size()));
  out.insert(out.end(), exts.begin(), exts.end());
  // The three length bytes are big-endian and leave out the 4-byte message header. A result of 300
  // bytes has a body of 296, written as 00 01 28. Left at the old value, the length would no
  // longer match the edited message.
  size_t bodyLen = out.size() - 4;
  out[1] = uint8_t(bodyLen >> 16);
  out[2] = uint8_t(bodyLen >> 8);
  out[3] = uint8_t(bodyLen);
  return out;
}

TEST(CryptoSetup, HandshakeFailuresBecomeTransportErrors) {
  struct row {
    const char* name;
    std::function<void(Pair&)> configure;
    std::function<void(std::vector<uint8_t>&)> editClientHello;
    bool clientFails;  // else the server
    uint64_t code;
  };
  // Codes from 0x100 on carry a TLS alert in the low byte: 0x178 is alert 120, 0x16d alert 109 and
  // 0x12a alert 42. Malformed parameters give the plain QUIC code 0x8 instead; the single byte
  // 0x40 announces a two-byte integer whose second byte is absent.
  const row rows[] = {
      {"no common application protocol", [](Pair& p) { p.clientConf->nextProtos = {"hq-interop"}; },
       nullptr, false, 0x178},
      {"no transport parameters", nullptr,
       [](std::vector<uint8_t>& ch) { ch = withExtension(ch, 0x39, std::nullopt); }, false, 0x16d},
      {"malformed transport parameters", nullptr,
       [](std::vector<uint8_t>& ch) { ch = withExtension(ch, 0x39, std::vector<uint8_t>{0x40}); },
       false, 0x8},
      {"untrusted server certificate", [](Pair& p) { p.clientConf->insecureSkipVerify = false; },
       nullptr, true, 0x12a},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Pair p;
    if (r.configure) r.configure(p);
    p.Create();
    p.Start();
    // The ClientHello exists only after Start and is delivered by Exchange, so this is the one
    // place to edit it.
    if (r.editClientHello) {
      ASSERT_EQ(p.client.outbox.size(), 1u);
      r.editClientHello(p.client.outbox[0].second);
    }
    p.Exchange();
    Side& failed = r.clientFails ? p.client : p.server;
    const auto* te = transportError(failed.err);
    ASSERT_NE(te, nullptr) << failed.err.message();
    EXPECT_EQ(te->ErrorCode, r.code) << failed.err.message();
    EXPECT_FALSE(te->Remote);
    // Code 0x8 has no alert behind it, so only the crypto codes are traced back to the engine's
    // error. For 0x178 the alert is 0x178 - 0x100 = 120.
    if (te->ErrorCode.IsCryptoError()) {
      const auto* alert = As<platform::tls::AlertError>(failed.err);
      ASSERT_NE(alert, nullptr) << "the engine's error is wrapped";
      EXPECT_EQ(alert->alert, r.code - 0x100);
    }
    EXPECT_FALSE(failed.complete);
  }
}

TEST(CryptoSetup, WrapError) {
  Error tp = qerr::TransportError{.ErrorCode = qerr::TransportParameterError};
  Error alert42 = platform::tls::AlertError{42, "bad certificate"};
  Error alert80 = platform::tls::AlertError{80, "something broke"};
  Error plain = NewError("unexpected event: 9");
  EXPECT_EQ(wrapError(tp), tp) << "a transport error stays as it is";
  EXPECT_FALSE(wrapError(nullptr));

  Error crypto = wrapError(alert42);
  const auto* c = transportError(crypto);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ErrorCode, 0x12a);
  EXPECT_EQ(c->wrapped, alert42);
  // Alert 80 would be 0x150 by the rule for alerts, but it is reported as InternalError, the same
  // as an error that is no alert. In both cases the text is kept as the message.
  for (auto [err, text] :
       {std::pair{alert80, "tls: something broke"}, std::pair{plain, "unexpected event: 9"}}) {
    Error wrapped = wrapError(err);
    const auto* i = transportError(wrapped);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->ErrorCode, qerr::InternalError);
    EXPECT_EQ(i->ErrorMessage, text);
  }
}

// Events the engine never produces: an unknown kind is an error, the impossible ones end the
// process.
TEST(CryptoSetup, OutOfContractEngineEvents) {
  // The setups come from newCryptoSetup directly and events are handed to handleEvent by hand, so
  // no handshake runs and the engine is not involved.
  utils::RTTStats rtt;
  auto client = newCryptoSetup(Pair().connID, testing::ClientParams(), rtt, nullptr, {},
                               protocol::PerspectiveClient, protocol::Version1);
  auto server = newCryptoSetup(Pair().connID, testing::ServerParams(Pair().connID), rtt, nullptr,
                               {}, protocol::PerspectiveServer, protocol::Version1);
  // Starts as true so that the check below proves handleEvent wrote to it.
  bool done = true;
  Error err = client->handleEvent(pellix::QUICEvent{.kind = pellix::QUICEventKind(42)}, done);
  EXPECT_FALSE(done);
  Error wrapped = wrapError(err);
  const auto* te = transportError(wrapped);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::InternalError);
  EXPECT_EQ(te->ErrorMessage, "unexpected event: 42");

  std::vector<uint8_t> secret(32, 1);
  auto secretEvent = [&](pellix::QUICEventKind k) {
    return pellix::QUICEvent{k, pellix::QUICEncryptionLevelEarly, secret, 0x1301};
  };
  // EXPECT_DEATH runs its statement in a child process, so the process ending there leaves client
  // and server usable for the next check.
  EXPECT_DEATH((void)client->handleEvent(secretEvent(pellix::QUICSetReadSecret), done),
               "Received 0-RTT read key for the client");
  EXPECT_DEATH((void)server->handleEvent(secretEvent(pellix::QUICSetWriteSecret), done),
               "Received 0-RTT write key for the server");
  EXPECT_DEATH((void)server->handleEvent(
                   pellix::QUICEvent{pellix::QUICWriteData, pellix::QUICEncryptionLevelApplication,
                                     secret, 0},
                   done),
               "unexpected write");
}

TEST(CryptoSetup, KeyGettersBeforeDuringAndAfterTheHandshake) {
  testing::LogCapture log;
  Pair p;
  p.clientLogger = log.logger;
  p.Create();
  Side& c = p.client;
  auto expect = [](const char* what, const Error& got, const Error& want) {
    EXPECT_EQ(got, want) << what << ": " << got.message();
  };
  // Before the handshake: only Initial keys.
  EXPECT_TRUE(c.cs->GetInitialSealer().ok());
  EXPECT_TRUE(c.cs->GetInitialOpener().ok());
  // Without a session to resume there will be no 0-RTT sealer, which counts as dropped from the
  // start. The missing opener is judged by the Initial keys instead and turns to dropped only
  // after they are discarded.
  expect("0-RTT sealer", c.cs->Get0RTTSealer().error(), ErrKeysDropped);
  expect("0-RTT opener", c.cs->Get0RTTOpener().error(), ErrKeysNotYetAvailable);
  expect("Handshake sealer", c.cs->GetHandshakeSealer().error(), ErrKeysNotYetAvailable);
  expect("Handshake opener", c.cs->GetHandshakeOpener().error(), ErrKeysNotYetAvailable);
  expect("1-RTT sealer", c.cs->Get1RTTSealer().error(), ErrKeysNotYetAvailable);
  expect("1-RTT opener", c.cs->Get1RTTOpener(platform::base::Now()).error(),
         ErrKeysNotYetAvailable);
  // Initial keys of both sides match.
  sendLong(c.cs->GetInitialSealer(), p.server.cs->GetInitialOpener(), 0);
  sendLong(p.server.cs->GetInitialSealer(), c.cs->GetInitialOpener(), 0);

  p.Start();
  p.Exchange();
  ASSERT_TRUE(c.complete);
  EXPECT_TRUE(c.cs->GetHandshakeSealer().ok());
  EXPECT_TRUE(c.cs->GetHandshakeOpener().ok());
  // Discarding twice must be harmless, here and for the confirmation below. The log checks at the
  // end count one line for each kind of key.
  c.cs->DiscardInitialKeys();
  c.cs->DiscardInitialKeys();
  expect("Initial sealer", c.cs->GetInitialSealer().error(), ErrKeysDropped);
  expect("Initial opener", c.cs->GetInitialOpener().error(), ErrKeysDropped);
  expect("0-RTT opener", c.cs->Get0RTTOpener().error(), ErrKeysDropped);
  EXPECT_TRUE(c.cs->GetHandshakeOpener().ok());
  // Confirming the handshake is what drops the Handshake keys; the 1-RTT keys must stay usable.
  c.cs->SetHandshakeConfirmed();
  c.cs->SetHandshakeConfirmed();
  expect("Handshake sealer", c.cs->GetHandshakeSealer().error(), ErrKeysDropped);
  expect("Handshake opener", c.cs->GetHandshakeOpener().error(), ErrKeysDropped);
  EXPECT_TRUE(c.cs->Get1RTTSealer().ok());
  EXPECT_TRUE(c.cs->Get1RTTOpener(platform::base::Now()).ok());

  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Dropping Initial keys."), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Dropping Handshake keys."), 1);
  EXPECT_THAT(lines, Contains("Installed Handshake Write keys (using TLS_AES_128_GCM_SHA256)"));
  EXPECT_THAT(lines, Contains("Installed 1-RTT Read keys (using TLS_AES_128_GCM_SHA256)"));
}

// The engine's bytes stay valid while the connection drains the queue and are wiped and freed
// by the NextEvent that finds it empty; after the handshake and the ticket neither side holds
// event data, and neither holds a GnuTLS session (the client has no session cache).
TEST(CryptoSetup, EngineDataLivesUntilTheQueueIsDrained) {
  using platform::tls::testing::Holdings;
  Pair p;
  p.Create();
  p.server.Call(p.server.cs->StartHandshake());
  p.client.Call(p.client.cs->StartHandshake());
  ASSERT_EQ(p.client.outbox.size(), 1u);
  auto& server = static_cast<cryptoSetup&>(*p.server.cs);
  // HandleMessage is called directly, not through Side::Call, which would collect the events
  // itself and leave none to watch here.
  ASSERT_FALSE(server.HandleMessage(p.client.outbox[0].second, protocol::EncryptionInitial));
  p.client.outbox.clear();
  // The crypto setup took both flights from the engine inside HandleMessage; the engine keeps
  // them until the connection has drained the queue.
  const size_t flights = platform::tls::testing::Holdings(*server.conn).eventDataBytes;
  std::vector<std::pair<std::span<const uint8_t>, std::vector<uint8_t>>> writes;
  for (Event ev = server.NextEvent(); ev.Kind != EventNoEvent; ev = server.NextEvent()) {
    if (ev.Kind == EventWriteInitialData || ev.Kind == EventWriteHandshakeData) {
      // The view points into the engine's memory and the copy records what it held. The loop
      // compares all views so far after each event, so a buffer freed or wiped too early is
      // noticed even if it belongs to an earlier event.
      writes.emplace_back(ev.Data, std::vector<uint8_t>(ev.Data.begin(), ev.Data.end()));
      p.server.outbox.emplace_back(ev.Kind == EventWriteInitialData ? protocol::EncryptionInitial
                                                                    : protocol::EncryptionHandshake,
                                   writes.back().second);
    }
    for (const auto& [view, copy] : writes)
      EXPECT_TRUE(std::equal(view.begin(), view.end(), copy.begin(), copy.end()));
    // The held amount must not shrink during draining. The call that returns EventNoEvent ends the
    // loop before this check, and that call is the one that releases the bytes.
    EXPECT_EQ(Holdings(*server.conn).eventDataBytes, flights);
  }
  ASSERT_EQ(writes.size(), 2u) << "Initial and Handshake flights";
  // The views are stale by now: only their sizes may be read, not the bytes they point to.
  EXPECT_EQ(writes[0].first.size() + writes[1].first.size(), flights);
  EXPECT_EQ(Holdings(*server.conn).eventDataBytes, 0u);
  EXPECT_EQ(Holdings(*server.conn).queuedEvents, 0u);

  p.Exchange();
  ASSERT_TRUE(p.client.complete && p.server.complete);
  p.Confirm();
  // The server needs the engine's session until the ticket is issued, so the holdings are checked
  // only after this step.
  ASSERT_FALSE(p.Ticket().empty());
  for (Side* side : {&p.client, &p.server}) {
    auto h = Holdings(*static_cast<cryptoSetup&>(*side->cs).conn);
    EXPECT_EQ(h.eventDataBytes, 0u);
    EXPECT_EQ(h.queuedEvents, 0u);
    EXPECT_EQ(h.bufferedBytes, 0u);
    EXPECT_FALSE(h.session);
  }
  // The connection goes on without the engine's session: 1-RTT both ways, a key update.
  intervalOverride first(FirstKeyUpdateInterval, 2);
  EXPECT_EQ(send1RTT(p.client, p.server, 0), KeyPhaseZero);
  EXPECT_EQ(send1RTT(p.client, p.server, 1), KeyPhaseZero);
  EXPECT_EQ(send1RTT(p.client, p.server, 2), KeyPhaseOne);
  EXPECT_EQ(send1RTT(p.server, p.client, 0), KeyPhaseOne);
}

TEST(CryptoSetup, NoSessionTicketWhenTicketsAreDisabled) {
  Pair p;
  p.serverConf->sessionTicketsDisabled = true;
  p.Run();
  ASSERT_TRUE(p.server.complete);
  // Disabled tickets are not an error: the result is valid but empty, so callers must test for
  // emptiness before sending.
  auto t = p.server.cs->GetSessionTicket();
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_TRUE(t->empty());
}

TEST(CryptoSetup, ChangeConnectionIDAfterRetry) {
  auto tracer = std::make_shared<NiceMock<logging::MockConnectionTracer>>();
  Pair p;
  p.clientTracer = tracer;
  // Two reports for each direction are expected, one when Create derives the Initial keys and one
  // when the connection ID changes. The expectations therefore have to precede Create.
  EXPECT_CALL(*tracer, UpdatedKeyFromTLS(protocol::EncryptionInitial, protocol::PerspectiveClient))
      .Times(2);
  EXPECT_CALL(*tracer, UpdatedKeyFromTLS(protocol::EncryptionInitial, protocol::PerspectiveServer))
      .Times(2);
  p.Create();
  auto retried = protocol::ParseConnectionID(std::vector<uint8_t>{9, 8, 7, 6, 5});
  p.client.cs->ChangeConnectionID(retried);
  // Initial keys depend on the connection ID alone, so a server freshly built with the new ID must
  // match the client that switched to it.
  Pair q;
  q.connID = retried;
  q.Create();
  sendLong(p.client.cs->GetInitialSealer(), q.server.cs->GetInitialOpener(), 3);
  sendLong(q.server.cs->GetInitialSealer(), p.client.cs->GetInitialOpener(), 3);
}

// QUIC version 2, and what the server's per-client callback sees: the version under
// QUICVersionContextKey and the connection's addresses.
TEST(CryptoSetup, PerClientConfigurationSeesVersionAndAddresses) {
  Pair p;
  p.version = protocol::Version2;
  std::optional<protocol::VersionNumber> seenVersion;
  std::optional<conn> seenConn;
  // The callback must be set before Run, as the server wraps it with the addresses while being
  // built. It returns success with a null configuration, after which the handshake goes on with
  // the original one.
  p.serverConf->getConfigForClient = [&](const platform::tls::ClientHelloInfo& info) {
    seenVersion = QUICVersionContextKey.Get(info.context);
    // The pointer form of any_cast gives null for another type instead of throwing, so a missing
    // connection shows up as an empty seenConn.
    if (const conn* c = std::any_cast<conn>(&info.conn)) seenConn = *c;
    return Result<std::shared_ptr<const platform::tls::Config>>(
        std::shared_ptr<const platform::tls::Config>());
  };
  p.Run();
  ASSERT_TRUE(p.client.complete && p.server.complete);
  EXPECT_EQ(seenVersion, protocol::Version2);
  ASSERT_TRUE(seenConn);
  EXPECT_EQ(seenConn->LocalAddr().String(), "127.0.0.1:443");
  EXPECT_EQ(seenConn->RemoteAddr().String(), "127.0.0.1:50000");
  EXPECT_EQ(send1RTT(p.client, p.server, 0), KeyPhaseZero);
}

TEST(CryptoSetup, AddConnToClientHelloInfoWrapsReturnedConfigurations) {
  auto local = platform::net::Addr::IPv4({10, 0, 0, 1}, 443);
  auto remote = platform::net::Addr::IPv4({10, 0, 0, 2}, 1234);
  std::vector<std::string> seen;
  auto record = [&seen](const platform::tls::ClientHelloInfo& info) {
    const conn* c = std::any_cast<conn>(&info.conn);
    seen.push_back(c ? c->RemoteAddr().String() : "no conn");
  };
  // Two levels are needed to see the recursion: outer returns inner, and inner has a callback of
  // its own that must learn the addresses too.
  auto inner = std::make_shared<platform::tls::Config>();
  inner->getConfigForClient = [&](const platform::tls::ClientHelloInfo& info) {
    record(info);
    return Result<std::shared_ptr<const platform::tls::Config>>(
        std::shared_ptr<const platform::tls::Config>());
  };
  platform::tls::Config outer;
  outer.getConfigForClient = [&](const platform::tls::ClientHelloInfo& info) {
    record(info);
    return Result<std::shared_ptr<const platform::tls::Config>>(
        std::shared_ptr<const platform::tls::Config>(inner));
  };
  platform::tls::Config untouched;
  // A configuration without a callback has nothing to wrap and must not gain one.
  addConnToClientHelloInfo(untouched, local, remote);
  EXPECT_FALSE(untouched.getConfigForClient);

  addConnToClientHelloInfo(outer, local, remote);
  auto returned = outer.getConfigForClient(platform::tls::ClientHelloInfo{});
  ASSERT_TRUE(returned.ok() && *returned);
  // The returned configuration is const and may be shared with other connections, so the wrapping
  // happens on a copy and inner keeps its own callback.
  EXPECT_NE(returned->get(), inner.get()) << "a wrapped copy";
  ASSERT_TRUE((*returned)->getConfigForClient);
  (void)(*returned)->getConfigForClient(platform::tls::ClientHelloInfo{});
  // Both calls pass a ClientHelloInfo without a connection, so an unwrapped callback would have
  // recorded "no conn". The first entry is from outer, the second from inner.
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.2:1234", "10.0.0.2:1234"}));
}

// The NSS key log lines tshark reads, on both sides of a 0-RTT resumption: each label once,
// with the 64 hex digits of the client random; the 1-RTT secret is the one in use.
TEST(CryptoSetup, KeyLogForTshark) {
  FirstConnection first(true);
  std::vector<std::string> clientLines, serverLines;
  Pair p;
  first.Next(p);
  // The writers are set after the first connection has finished, so its secrets do not get into
  // these lists, although the configuration is shared with it.
  p.clientConf->keyLogWriter = [&](std::string_view l) { clientLines.emplace_back(l); };
  p.serverConf->keyLogWriter = [&](std::string_view l) { serverLines.emplace_back(l); };
  p.Run();
  ASSERT_TRUE(p.client.cs->ConnectionState().Used0RTT);

  auto parse = [](const std::vector<std::string>& lines) {
    std::map<std::string, std::string> secrets;
    std::set<std::string> randoms;
    for (std::string_view l : lines) {
      size_t a = l.find(' '), b = l.find(' ', a + 1);
      auto isHex = [](std::string_view h) {
        return !h.empty() && h.find_first_not_of("0123456789abcdef") == std::string_view::npos;
      };
      // A valid line is a label, a space, 64 digits, a space, 64 digits and a newline. For
      // CLIENT_TRAFFIC_SECRET_0 the spaces are at 23 and 88 and the size is 154, so 154 - 88 - 2 =
      // 64. The positions are tested before substr uses them.
      bool ok = l.ends_with('\n') && a != l.npos && b != l.npos && b - a - 1 == 64 &&
                isHex(l.substr(a + 1, 64)) && l.size() - b - 2 == 64 && isHex(l.substr(b + 1, 64));
      EXPECT_TRUE(ok) << l;
      if (!ok) continue;
      randoms.emplace(l.substr(a + 1, 64));
      secrets[std::string(l.substr(0, a))] = l.substr(b + 1, 64);
    }
    EXPECT_EQ(randoms.size(), 1u) << "one client random per connection";
    return std::pair{secrets, randoms};
  };
  auto [clientSecrets, clientRandom] = parse(clientLines);
  auto [serverSecrets, serverRandom] = parse(serverLines);
  std::vector<std::string> labels;
  for (const auto& [label, secret] : clientSecrets)
    labels.push_back(label);
  // The map returns its labels in alphabetical order, which is the order written here, not the
  // order of logging.
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "CLIENT_EARLY_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET",
                        "CLIENT_TRAFFIC_SECRET_0", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                        "SERVER_TRAFFIC_SECRET_0"}));
  // The map would hide a repeated label, so the raw line count is what proves that each was logged
  // once.
  EXPECT_EQ(clientLines.size(), 5u);
  EXPECT_EQ(clientSecrets, serverSecrets);
  EXPECT_EQ(clientRandom, serverRandom);

  // A client 1-RTT packet opens with keys derived from the logged CLIENT_TRAFFIC_SECRET_0.
  std::vector<uint8_t> secret;
  // Each pair of digits becomes one byte, "1f" for instance 31, so 64 digits give the 32 bytes of
  // the secret.
  for (size_t i = 0; i < 64; i += 2)
    secret.push_back(
        uint8_t(std::stoi(clientSecrets["CLIENT_TRAFFIC_SECRET_0"].substr(i, 2), nullptr, 16)));
  // The observer takes no part in the handshake and gets just the logged secret as its read key.
  // Opening the packet proves that the log holds the secret really in use, not merely one that
  // both sides agree on.
  updatableAEAD observer(p.server.rtt, nullptr, {}, p.version);
  observer.SetReadKey(getCipherSuite(0x1301), secret);
  auto sealer = p.client.cs->Get1RTTSealer();
  ASSERT_TRUE(sealer.ok());
  auto r =
      testing::Open1RTT(observer, testing::Seal1RTT(**sealer, 7, payload), platform::base::Now());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, payload);
}

}  // namespace
}  // namespace quic::handshake
