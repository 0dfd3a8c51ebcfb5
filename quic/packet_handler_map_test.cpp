/*
 * Tests of the routing table that run on one thread with fake handlers and a clock that moves only
 * when a test advances it, so the edges of each lifetime can be checked to the nanosecond. The
 * fixture builds maps that share its scheduler and collects the packets that closed records want
 * sent. A test registers handlers, lets time pass or ends them, then looks the IDs up again and
 * compares the handler it gets by identity. Every map must be gone when its test body returns,
 * because the buffer balance is checked right after.
 */
#include "quic/packet_handler_map.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/protocol/params.h"
#include "platform/log/log_capture.h"
#include "quic/fake_timer_scheduler.h"
#include "quic/packet_handler_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using platform::net::Addr;
using protocol::ParseConnectionID;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;
using testing::datagram;
using testing::fakeHandler;
using testing::smallPoolBalance;

// An empty list gives the zero-length connection ID, which is a key like the others.
ConnectionID cid(std::initializer_list<uint8_t> b) { return ParseConnectionID(std::vector(b)); }

class PacketHandlerMapTest : public ::testing::Test {
 protected:
  // Without a key the map hands out random reset tokens. The send callback keeps a pointer to the
  // fixture, so a map must not outlive it; the tests hold theirs in locals.
  std::shared_ptr<packetHandlerMap> newMap(std::optional<StatelessResetKey> key = std::nullopt,
                                           utils::Logger logger = utils::Logger()) {
    auto m = newPacketHandlerMap(
        key, [this](closePacket p) { queued.push_back(std::move(p)); }, logger, sched);
    EXPECT_TRUE(m.ok());
    return *m;
  }

  smallPoolBalance balance;  // checked after the map is gone
  // Shared by all maps a test makes. It is a member, so it outlives them, and callbacks may still
  // be pending when a map goes.
  std::shared_ptr<fakeTimerScheduler> sched = std::make_shared<fakeTimerScheduler>();
  // Packets in the order the closed records handed them over. Growth of this vector is how a test
  // sees that a datagram was answered.
  std::vector<closePacket> queued;

  // Runs after the test body's locals, the map and handlers among them, are destroyed, so a packet
  // buffer still counted here was never given back.
  void TearDown() override { EXPECT_EQ(balance.outstanding(), 0); }
};

TEST_F(PacketHandlerMapTest, RoutesEveryIDOfAHandlerAndKeepsTheFirstOnAClash) {
  auto m = newMap();
  auto a = std::make_shared<fakeHandler>();
  auto b = std::make_shared<fakeHandler>();
  // The IDs differ in length on purpose: one is empty and the last is a prefix of the first, so a
  // comparison that ignored length would mix them up.
  const ConnectionID ids[] = {cid({1, 2, 3, 4}), cid({5, 6, 7, 8}), cid({}), cid({1, 2, 3})};
  for (const auto& id : ids)
    EXPECT_TRUE(m->Add(id, a));
  // The refused Add must leave the entry as it was; the loop below finds a, not b, under ids[1].
  EXPECT_FALSE(m->Add(ids[1], b));
  for (const auto& id : ids) {
    auto h = m->Get(id);
    ASSERT_EQ(h, a) << id.String();
    h->handlePacket(datagram(100));
  }
  EXPECT_EQ(a->received, 4);
  // One zero byte longer than ids[0]. It would match if keys were compared as zero-padded arrays
  // without their length.
  EXPECT_EQ(m->Get(cid({1, 2, 3, 4, 0})), nullptr);
  // Removal is per ID: the handler's other IDs go on routing to it.
  m->Remove(ids[0]);
  EXPECT_EQ(m->Get(ids[0]), nullptr);
  EXPECT_EQ(m->Get(ids[1]), a);
}

// Registration of the two IDs is all or nothing. If either is taken the constructor must not run
// at all, and if the constructor refuses, neither ID may point to the connection.
TEST_F(PacketHandlerMapTest, AddWithConnID) {
  struct testCase {
    const char* name;
    std::vector<ConnectionID> present;  // registered for another handler first
    bool constructorSucceeds;
    bool wantAdded;
    bool wantConstructorRun;
  };
  const ConnectionID clientDest = cid({0xc, 0xd, 0xc, 0xd, 0xc, 0xd, 0xc, 0xd});
  const ConnectionID newID = cid({0xa, 0xb, 0xc, 0xd});
  const testCase cases[] = {
      {"both new", {}, true, true, true},
      {"client ID present", {clientDest}, true, false, false},
      {"new ID present", {newID}, true, false, false},
      {"constructor refuses", {}, false, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = newMap();
    auto other = std::make_shared<fakeHandler>();
    for (const auto& id : tc.present)
      m->Add(id, other);
    auto conn = std::make_shared<fakeHandler>();
    // Tells a refusal before the constructor from one made by it; the return value is false in
    // both cases.
    bool ran = false;
    bool added = m->AddWithConnID(clientDest, newID, [&] {
      ran = true;
      // The constructor may derive a token while the map is locked.
      (void)m->GetStatelessResetToken(newID);
      return std::pair<std::shared_ptr<packetHandler>, bool>(conn, tc.constructorSucceeds);
    });
    EXPECT_EQ(added, tc.wantAdded);
    EXPECT_EQ(ran, tc.wantConstructorRun);
    // Both IDs are checked in each case, so a half-done registration, such as newID added although
    // clientDest was taken, would show.
    for (const auto& id : {clientDest, newID}) {
      auto h = m->Get(id);
      if (tc.wantAdded) {
        EXPECT_EQ(h, conn);
      } else {
        EXPECT_NE(h, conn);  // unregistered, or still the first handler's
      }
    }
  }
}

TEST_F(PacketHandlerMapTest, RetiredIDKeepsRoutingFor5Seconds) {
  auto m = newMap();
  auto a = std::make_shared<fakeHandler>();
  const ConnectionID id = cid({1, 1, 1, 1});
  m->Add(id, a);
  m->Retire(id);
  // Stops one nanosecond short of the deadline; the next step lands exactly on it, and a callback
  // due at that instant has to run.
  sched->Advance(protocol::RetiredConnectionIDDeleteTimeout - 1ns);
  EXPECT_EQ(m->Get(id), a);
  sched->Advance(1ns);
  EXPECT_EQ(m->Get(id), nullptr);
}

// A retire timer must not delete an ID that was removed and registered again for another
// handler in the meantime, and neither must a closed record's timer.
TEST_F(PacketHandlerMapTest, StaleTimersLeaveAReRegisteredIDAlone) {
  auto m = newMap();
  auto first = std::make_shared<fakeHandler>();
  auto second = std::make_shared<fakeHandler>();
  const ConnectionID retired = cid({2, 2, 2, 2});
  const ConnectionID closedID = cid({3, 3, 3, 3});
  m->Add(retired, first);
  m->Retire(retired);
  m->Add(closedID, first);
  const ConnectionID closedIDs[] = {closedID};
  m->ReplaceWithClosed(closedIDs, PerspectiveServer, {});
  sched->Advance(1s);
  m->Remove(retired);
  m->Remove(closedID);
  EXPECT_TRUE(m->Add(retired, second));
  EXPECT_TRUE(m->Add(closedID, second));
  // The clock goes from 1 s to 11 s, past the 5 s deadline of both old timers. They do fire, as
  // the empty scheduler below confirms, but find second instead of the handler they were set for.
  sched->Advance(10s);
  EXPECT_EQ(m->Get(retired), second);
  EXPECT_EQ(m->Get(closedID), second);
  EXPECT_EQ(sched->Pending(), 0u);
}

TEST_F(PacketHandlerMapTest, ClosedLocallyAnswersWithTheStoredCloseFor5Seconds) {
  auto m = newMap();
  auto conn = std::make_shared<fakeHandler>();
  const ConnectionID ids[] = {cid({1, 2, 3, 4}), cid({5, 6, 7, 8})};
  for (const auto& id : ids)
    m->Add(id, conn);
  std::vector<uint8_t> closeBytes = {0x40, 0x1c, 0x00, 0x00, 0x00};
  m->ReplaceWithClosed(ids, PerspectiveServer, closeBytes);
  closeBytes[0] = 0xff;  // the map keeps its own copy

  const Addr peer = Addr::IPv4({198, 51, 100, 1}, 4433);
  const packetInfo local{.addr = Addr::IPv4({192, 0, 2, 9}, 0), .ifIndex = 2};
  std::vector<int> answered;
  // Answers go out when the record's count is a power of two. The loop alternates between the IDs,
  // which tells a shared count from separate ones: with a count per ID, ids[1] would answer
  // datagrams 1, 3 and 7 and ids[0] 2, 4 and 8, giving 1, 2, 3, 4, 7, 8 instead of 1, 2, 4, 8.
  for (int i = 1; i <= 9; i++) {
    // The record counts the datagrams of all its IDs together.
    auto h = m->Get(ids[i % 2]);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, conn);
    EXPECT_EQ(h->getPerspective(), PerspectiveServer);
    size_t before = queued.size();
    h->handlePacket(datagram(200, peer, local));
    if (queued.size() > before) answered.push_back(i);
  }
  EXPECT_EQ(answered, (std::vector<int>{1, 2, 4, 8}));
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(*queued[0].payload, (std::vector<uint8_t>{0x40, 0x1c, 0x00, 0x00, 0x00}));
  EXPECT_EQ(queued[0].payload, queued[3].payload);  // shared, not copied per repeat
  EXPECT_EQ(queued[0].addr, peer);
  EXPECT_EQ(queued[0].info.addr, local.addr);
  EXPECT_EQ(queued[0].info.ifIndex, 2u);
  // From the replacement on, the old handler gets none of the datagrams for its IDs.
  EXPECT_EQ(conn->received, 0);

  // The clock has not moved since ReplaceWithClosed, so this is one nanosecond before the record
  // expires. Answering datagrams does not extend its life.
  sched->Advance(5s - 1ns);
  EXPECT_NE(m->Get(ids[0]), nullptr);
  sched->Advance(1ns);
  EXPECT_EQ(m->Get(ids[0]), nullptr);
  EXPECT_EQ(m->Get(ids[1]), nullptr);
}

TEST_F(PacketHandlerMapTest, ClosedByThePeerAnswersNothing) {
  auto m = newMap();
  const ConnectionID ids[] = {cid({9, 9, 9, 9})};
  // An empty close packet makes a record that stays silent. The ID was never added before, so this
  // also shows that the record is registered whether or not there was an entry to replace.
  m->ReplaceWithClosed(ids, PerspectiveClient, {});
  auto h = m->Get(ids[0]);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->getPerspective(), PerspectiveClient);
  // Eight datagrams take the count through 1, 2, 4 and 8, each of which would draw an answer from
  // a record that holds a close packet.
  for (int i = 0; i < 8; i++)
    h->handlePacket(datagram(100));
  EXPECT_TRUE(queued.empty());
  h.reset();
  sched->Advance(5s);
  EXPECT_EQ(m->Get(ids[0]), nullptr);
}

TEST_F(PacketHandlerMapTest, ResetTokensFromTheKeyAreTheFirstHalfOfTheHMAC) {
  StatelessResetKey key;
  for (size_t i = 0; i < key.size(); i++)
    key[i] = uint8_t(i);
  // HMAC-SHA256 with the key 00 01 .. 1f, first 16 bytes (computed independently).
  struct testCase {
    ConnectionID id;
    std::string token;
  };
  const testCase cases[] = {
      {cid({1, 2, 3, 4, 5, 6, 7, 8}), "5ea9633fb4bd1788197520638af1f7a6"},
      {cid({}), "d38b42096d80f45f826b44a9d5607de7"},
      {cid({0xde, 0xad, 0xbe, 0xef}), "500ba375910310f6eff7de3d6a42df5d"},
  };
  auto m = newMap(key);
  for (const auto& tc : cases) {
    auto t1 = m->GetStatelessResetToken(tc.id);
    // The map uses one hasher for all IDs, so a second derivation must not be affected by what was
    // hashed before it.
    auto t2 = m->GetStatelessResetToken(tc.id);
    EXPECT_EQ(platform::base::Hex(t1), tc.token) << tc.id.String();
    EXPECT_EQ(t1, t2);
  }
  // The token depends on the key as well as on the ID: a map with a different key gives a
  // different token for the same ID.
  auto other = newMap(StatelessResetKey{});
  EXPECT_NE(other->GetStatelessResetToken(cases[0].id), m->GetStatelessResetToken(cases[0].id));
}

TEST_F(PacketHandlerMapTest, ResetTokensWithoutAKeyAreRandom) {
  auto m = newMap();
  const ConnectionID id = cid({1, 2, 3, 4});
  // Two calls for the same ID give unrelated tokens, so without a key a caller has to keep the
  // token it was given; asking again does not bring it back.
  EXPECT_NE(m->GetStatelessResetToken(id), m->GetStatelessResetToken(id));
}

TEST_F(PacketHandlerMapTest, ShortHeaderLookupChecksTheResetTokenFirst) {
  auto m = newMap();
  auto conn = std::make_shared<fakeHandler>();
  auto resetConn = std::make_shared<fakeHandler>();
  const ConnectionID id = cid({4, 3, 2, 1});
  const StatelessResetToken token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const StatelessResetToken otherToken{};
  m->Add(id, conn);

  // No tokens registered yet.
  auto r = m->LookupShortHeader(id, &token);
  EXPECT_EQ(r.handler, conn);
  EXPECT_FALSE(r.statelessReset);

  m->AddResetToken(token, resetConn);
  EXPECT_EQ(m->GetByResetToken(token), resetConn);
  struct testCase {
    const char* name;
    ConnectionID dest;
    const StatelessResetToken* candidate;
    std::shared_ptr<packetHandler> wantHandler;
    bool wantReset;
  };
  // A registered token decides the result even when the destination ID routes to another
  // connection or to none. Otherwise the ID decides, and a miss on both gives a null handler with
  // statelessReset false.
  const testCase cases[] = {
      {"token wins over the ID", id, &token, resetConn, true},
      {"token of an unknown ID", cid({7, 7, 7, 7}), &token, resetConn, true},
      {"no candidate token", id, nullptr, conn, false},
      {"unknown token", id, &otherToken, conn, false},
      {"nothing known", cid({7, 7, 7, 7}), &otherToken, nullptr, false},
  };
  for (const auto& tc : cases) {
    auto got = m->LookupShortHeader(tc.dest, tc.candidate);
    EXPECT_EQ(got.handler, tc.wantHandler) << tc.name;
    EXPECT_EQ(got.statelessReset, tc.wantReset) << tc.name;
  }

  m->RemoveResetToken(token);
  EXPECT_EQ(m->GetByResetToken(token), nullptr);
  // With the token gone, the same datagram is again an ordinary one for the connection ID.
  EXPECT_FALSE(m->LookupShortHeader(id, &token).statelessReset);
}

// Handler a sits under three IDs but must be destroyed once, so Close has to go by distinct
// handlers and not by entries. The closed record among the entries must not upset it.
TEST_F(PacketHandlerMapTest, CloseDestroysEachHandlerOnceAndOnlyOnce) {
  auto m = newMap();
  auto a = std::make_shared<fakeHandler>(PerspectiveServer);
  auto b = std::make_shared<fakeHandler>(PerspectiveClient);
  for (uint8_t i = 0; i < 3; i++)
    m->Add(cid({1, i}), a);
  m->Add(cid({2, 0}), b);
  const ConnectionID closedIDs[] = {cid({3, 0})};
  m->ReplaceWithClosed(closedIDs, PerspectiveServer, std::vector<uint8_t>{1, 2, 3});
  const Error err = NewError("closing");
  m->Close(err);
  EXPECT_EQ(a->Destroyed(), 1);
  EXPECT_EQ(b->Destroyed(), 1);
  EXPECT_EQ(a->DestroyErr(), err);
  // Close leaves the entries in place, so a second call still finds both handlers in the table; it
  // must do nothing to them.
  m->Close(NewError("again"));
  EXPECT_EQ(a->Destroyed(), 1);
  EXPECT_EQ(b->Destroyed(), 1);
  EXPECT_EQ(m->Get(cid({1, 0})), a);  // entries stay
}

// Only handlers with the server's perspective are shut down, each once however many IDs it has; s1
// has two. The client's handler is left alone, and the entries stay.
TEST_F(PacketHandlerMapTest, CloseServerShutsDownEachServerHandlerOnce) {
  auto m = newMap();
  auto s1 = std::make_shared<fakeHandler>(PerspectiveServer);
  auto s2 = std::make_shared<fakeHandler>(PerspectiveServer);
  auto c = std::make_shared<fakeHandler>(PerspectiveClient);
  m->Add(cid({1}), s1);
  m->Add(cid({2}), s1);
  m->Add(cid({3}), s2);
  m->Add(cid({4}), c);
  m->CloseServer();
  EXPECT_EQ(s1->Shutdowns(), 1);
  EXPECT_EQ(s2->Shutdowns(), 1);
  EXPECT_EQ(c->Shutdowns(), 0);
  EXPECT_EQ(m->Get(cid({1})), s1);
}

// Handlers end the way connections do, calling the map from destroy and shutdown: Close and
// CloseServer hold no lock while they call them.
TEST_F(PacketHandlerMapTest, HandlersMayCallTheMapWhileEnding) {
  auto m = newMap();
  auto a = std::make_shared<fakeHandler>(PerspectiveServer);
  auto b = std::make_shared<fakeHandler>(PerspectiveServer);
  const ConnectionID aIDs[] = {cid({1}), cid({2})};
  for (const auto& id : aIDs)
    m->Add(id, a);
  m->Add(cid({3}), b);
  // This changes the table while CloseServer is still going through the handlers, so it must work
  // on a list gathered beforehand; with the non-recursive mutex held, the call would deadlock. The
  // lambdas capture m by reference because a shared_ptr copy inside a handler that the map owns
  // would form a cycle and keep the map alive.
  a->onEnd = [&] { m->ReplaceWithClosed(aIDs, PerspectiveServer, std::vector<uint8_t>{1}); };
  b->onEnd = [&] { m->Remove(cid({3})); };
  m->CloseServer();
  EXPECT_EQ(a->Shutdowns(), 1);
  EXPECT_EQ(b->Shutdowns(), 1);
  EXPECT_EQ(m->Get(cid({3})), nullptr);
  EXPECT_NE(m->Get(cid({1})), a);
  // b removed its only ID during the shutdown, so it is registered anew for Close to find it.
  m->Add(cid({4}), b);
  m->Close(NewError("closing"));
  EXPECT_EQ(b->Destroyed(), 1);
  EXPECT_EQ(a->Destroyed(), 0);  // replaced by its record already
}

TEST_F(PacketHandlerMapTest, DebugLines) {
  platform::log::LogCapture capture;
  utils::Logger debug;
  debug.SetLogLevel(utils::LogLevelDebug);
  auto m = newMap(std::nullopt, debug);
  auto a = std::make_shared<fakeHandler>();
  m->Add(cid({0xab}), a);
  m->Add(cid({0xab}), a);
  m->Retire(cid({0xab}));
  const ConnectionID ids[] = {cid({1, 2}), cid({3, 4})};
  m->ReplaceWithClosed(ids, PerspectiveServer, std::vector<uint8_t>{9});
  m->Get(ids[0])->handlePacket(datagram(10));
  // Fires the usage callbacks at 2 s and 4 s, then the two removals due at 5 s in the order they
  // were scheduled. The third usage run, at 6 s, is not reached. The three tracked IDs are ab and
  // the two of the closed record.
  sched->Advance(5s);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "Adding connection ID ab.",
                                 "Not adding connection ID ab, as it already exists.",
                                 "Retiring connection ID ab in 5s.",
                                 "Replacing connection for connection IDs [0102 0304] with a "
                                 "closed connection.",
                                 "Received 1 packets after sending CONNECTION_CLOSE. "
                                 "Retransmitting.",
                                 // The usage line of 2 s, then 4 s.
                                 "Tracking 3 connection IDs and 0 reset tokens.",
                                 "Tracking 3 connection IDs and 0 reset tokens.",
                                 "Removing connection ID ab after it has been retired.",
                                 "Removing connection IDs [0102 0304] for a closed connection "
                                 "after it has been retired.",
                             }));
}

// An empty table is logged once, then not again until something has been registered. The runs at
// 2, 4 and 6 s give one line, the run at 8 s sees the token, and those at 10 and 12 s give one
// more empty line.
TEST_F(PacketHandlerMapTest, UsageLineIsSilentWhileEmptyAndEndsWithClose) {
  platform::log::LogCapture capture;
  utils::Logger debug;
  debug.SetLogLevel(utils::LogLevelDebug);
  auto m = newMap(std::nullopt, debug);
  sched->Advance(6s);  // three runs, one line
  auto a = std::make_shared<fakeHandler>();
  m->AddResetToken(StatelessResetToken{}, a);
  sched->Advance(2s);
  m->RemoveResetToken(StatelessResetToken{});
  sched->Advance(4s);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "Tracking 0 connection IDs and 0 reset tokens.",
                                 "Tracking 0 connection IDs and 1 reset tokens.",
                                 "Tracking 0 connection IDs and 0 reset tokens.",
                             }));
  m->Close(Error());
  // Reaches 14 s, when the next usage run would be due. A run that scheduled a successor would
  // leave one callback pending.
  sched->Advance(2s);
  EXPECT_EQ(sched->Pending(), 0u);
}

TEST_F(PacketHandlerMapTest, TimersOutliveTheMapHarmlessly) {
  auto m = newMap();
  auto a = std::make_shared<fakeHandler>();
  m->Add(cid({1}), a);
  m->Retire(cid({1}));
  const ConnectionID ids[] = {cid({2})};
  m->ReplaceWithClosed(ids, PerspectiveServer, std::vector<uint8_t>{1});
  // Drops the last reference while both 5 s callbacks are pending. They then run without a map and
  // must neither touch it nor schedule anything further.
  m.reset();
  sched->Advance(5s);
  EXPECT_EQ(sched->Pending(), 0u);
}

}  // namespace
}  // namespace quic
