#include "quic/conn_id_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/qerr/errors.h"
#include "quic/conn_id_test_helpers.h"

namespace quic {
namespace {

using protocol::ConnectionID;
using protocol::StatelessResetToken;
using testing::frameQueue;
using testing::seqs;
using wire::NewConnectionIDFrame;
using wire::RetireConnectionIDFrame;

const ConnectionID initialDest = protocol::ParseConnectionID(std::vector<uint8_t>{9, 9, 9, 9});

ConnectionID peerID(uint64_t seq) {
  return protocol::ParseConnectionID(std::vector<uint8_t>{0xb0, uint8_t(seq), uint8_t(seq >> 8)});
}
StatelessResetToken peerToken(uint64_t seq) {
  StatelessResetToken t{};
  t[0] = 0x70;
  t[1] = uint8_t(seq);
  t[2] = uint8_t(seq >> 8);
  return t;
}
NewConnectionIDFrame ncid(uint64_t seq, uint64_t retirePriorTo = 0) {
  return {.SequenceNumber = seq,
          .RetirePriorTo = retirePriorTo,
          .ConnectionID = peerID(seq),
          .StatelessResetToken = peerToken(seq)};
}

class ConnIDManagerTest : public ::testing::Test {
 protected:
  ConnIDManagerTest()
      : m(newConnIDManager(
            initialDest, [this](const StatelessResetToken& t) { tokens.push_back(t); },
            [this](const StatelessResetToken& t) { std::erase(tokens, t); }, queue.func())) {}

  std::vector<StatelessResetToken> tokens;  // registered in the map
  frameQueue queue;
  std::shared_ptr<connIDManager> m;
};

TEST_F(ConnIDManagerTest, AFourthSpareIDExceedsTheLimit) {
  for (uint64_t seq : {1, 2, 3})
    ASSERT_FALSE(m->Add(ncid(seq))) << seq;
  Error err = m->Add(ncid(4));
  const auto* te = As<qerr::TransportError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::ConnectionIDLimitError);
  EXPECT_EQ(te->ErrorMessage, "");
}

TEST_F(ConnIDManagerTest, RetirePriorToRetiresQueuedIDsThenTheOneInUse) {
  for (uint64_t seq : {1, 2, 3})
    ASSERT_FALSE(m->Add(ncid(seq)));
  ASSERT_FALSE(m->Add(ncid(5, 5)));
  // Before the handshake completes too: the ID in use must go.
  EXPECT_EQ(m->Get(), peerID(5));
  EXPECT_EQ(seqs(queue.take<RetireConnectionIDFrame>()), (std::vector<uint64_t>{1, 2, 3, 0}));
  EXPECT_EQ(tokens, std::vector<StatelessResetToken>{peerToken(5)});
  for (const auto& f : queue.frames)
    EXPECT_EQ(f.Handler, m);
}

TEST_F(ConnIDManagerTest, RetiredSequenceNumbersAreAnsweredWithRetire) {
  ASSERT_FALSE(m->Add(ncid(1)));
  ASSERT_FALSE(m->Add(ncid(5, 5)));  // retires 1, then 0
  EXPECT_EQ(seqs(queue.take<RetireConnectionIDFrame>()), (std::vector<uint64_t>{1, 0}));
  // A late frame for a number below retire_prior_to; a repeat of one whose retirement is
  // still outstanding adds no second frame.
  ASSERT_FALSE(m->Add(ncid(4)));
  ASSERT_FALSE(m->Add(ncid(1)));
  ASSERT_FALSE(m->Add(ncid(5)));  // the ID in use: nothing
  std::vector<ackhandler::Frame> outstanding = std::move(queue.frames);
  queue.frames.clear();
  EXPECT_EQ(outstanding.size(), 1u);  // RETIRE 4; 1 and 0 were taken above, still in flight
  // Once the retirement of 1 is acknowledged, a repeat is answered again.
  m->OnAcked(RetireConnectionIDFrame{.SequenceNumber = 1});
  ASSERT_FALSE(m->Add(ncid(1)));
  EXPECT_EQ(seqs(queue.take<RetireConnectionIDFrame>()), std::vector<uint64_t>{1});
}

TEST_F(ConnIDManagerTest, ConflictingRepeats) {
  ASSERT_FALSE(m->Add(ncid(1)));
  ASSERT_FALSE(m->Add(ncid(3)));
  ASSERT_FALSE(m->Add(ncid(1)));  // identical: nothing
  ASSERT_FALSE(m->Add(ncid(2)));  // inserted between
  struct testCase {
    NewConnectionIDFrame f;
    std::string want;
  };
  NewConnectionIDFrame otherID = ncid(1);
  otherID.ConnectionID = peerID(77);
  NewConnectionIDFrame otherToken = ncid(1);
  otherToken.StatelessResetToken = peerToken(77);
  const testCase cases[] = {
      {otherID, "received conflicting connection IDs for sequence number 1"},
      {otherToken, "received conflicting stateless reset tokens for sequence number 1"},
  };
  for (const auto& tc : cases) {
    Error err = m->Add(tc.f);
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_EQ(As<qerr::TransportError>(err), nullptr);
  }
}

TEST_F(ConnIDManagerTest, LeavesTheHandshakesIDOnceComplete) {
  ASSERT_FALSE(m->SetStatelessResetToken(peerToken(0)));
  ASSERT_FALSE(m->Add(ncid(1)));
  EXPECT_EQ(m->Get(), initialDest);
  m->SetHandshakeComplete();
  EXPECT_EQ(m->Get(), peerID(1));
  EXPECT_EQ(seqs(queue.take<RetireConnectionIDFrame>()), std::vector<uint64_t>{0});
  EXPECT_EQ(tokens, std::vector<StatelessResetToken>{peerToken(1)});
  EXPECT_EQ(m->Get(), peerID(1));
  m->Close();
  EXPECT_TRUE(tokens.empty());
}

// After the first change, the ID changes after 5000 to 14999 packets, and only while at
// least 2 spare IDs are queued.
TEST_F(ConnIDManagerTest, ChangesEvery5000To14999Packets) {
  m->SetHandshakeComplete();
  for (uint64_t seq : {1, 2, 3})
    ASSERT_FALSE(m->Add(ncid(seq)));
  ASSERT_EQ(m->Get(), peerID(1));
  int packets = 0;
  while (m->Get() == peerID(1) && packets < 20000) {
    m->SentPacket();
    packets++;
  }
  EXPECT_GE(packets, 5000);
  EXPECT_LE(packets, 14999);
  EXPECT_EQ(m->Get(), peerID(2));
  // One spare ID left: no further change.
  for (int i = 0; i < 20000; i++)
    m->SentPacket();
  EXPECT_EQ(m->Get(), peerID(2));
  EXPECT_EQ(seqs(queue.take<RetireConnectionIDFrame>()), (std::vector<uint64_t>{0, 1}));
}

TEST_F(ConnIDManagerTest, TheFirstIDCanOnlyChangeWhileInUse) {
  const ConnectionID fromRetry = peerID(99);
  ASSERT_FALSE(m->ChangeInitialConnID(fromRetry));
  EXPECT_EQ(m->Get(), fromRetry);
  // A peer can force the move away from sequence 0 (retire_prior_to, even in 0-RTT) and then
  // change its source ID: an error, not an abort.
  ASSERT_FALSE(m->Add(ncid(1, 1)));
  for (Error err : {m->ChangeInitialConnID(peerID(98)), m->SetStatelessResetToken(peerToken(98))}) {
    const auto* te = As<qerr::TransportError>(err);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation);
    EXPECT_EQ(te->ErrorMessage, "expected first connection ID to have sequence number 0");
  }
  EXPECT_EQ(m->Get(), peerID(1));
}

TEST_F(ConnIDManagerTest, PreferredAddressIsSequenceOne) {
  ASSERT_FALSE(m->AddFromPreferredAddress(peerID(1), peerToken(1)));
  m->SetHandshakeComplete();
  EXPECT_EQ(m->Get(), peerID(1));
}

// A peer that keeps forcing retirements while acknowledging nothing: at most
// maxUnackedRetireConnectionIDs retirements are outstanding, then the connection ends with
// CONNECTION_ID_LIMIT_ERROR. With acknowledgements the same peer may go on for ever.
TEST_F(ConnIDManagerTest, UnacknowledgedRetirementsAreBounded) {
  for (bool acks : {false, true}) {
    SCOPED_TRACE(acks);
    queue = {};
    m = newConnIDManager(
        initialDest, [](const StatelessResetToken&) {}, [](const StatelessResetToken&) {},
        queue.func());
    Error err;
    uint64_t seq = 1;
    for (; seq <= 1000 && !err; seq++) {
      err = m->Add(ncid(seq, seq));
      if (acks) queue.ackAll();
    }
    if (acks) {
      EXPECT_FALSE(err);
      continue;
    }
    EXPECT_EQ(seq - 1, maxUnackedRetireConnectionIDs + 1);
    const auto* te = As<qerr::TransportError>(err);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->ErrorCode, qerr::ConnectionIDLimitError);
    EXPECT_EQ(te->ErrorMessage, "too many unacknowledged RETIRE_CONNECTION_ID frames");
    EXPECT_EQ(queue.frames.size(), maxUnackedRetireConnectionIDs);
    // Lost ones come back as they were and keep counting.
    queue.loseAll();
    EXPECT_EQ(queue.frames.size(), maxUnackedRetireConnectionIDs);
  }
}

// A voluntary change waits while retirements are at their bound, and happens once one is
// acknowledged.
TEST_F(ConnIDManagerTest, AVoluntaryChangeWaitsForRoomToRetire) {
  for (uint64_t seq = 1; seq <= maxUnackedRetireConnectionIDs; seq++)
    ASSERT_FALSE(m->Add(ncid(seq, seq)));
  ASSERT_EQ(queue.frames.size(), maxUnackedRetireConnectionIDs);
  const uint64_t inUse = maxUnackedRetireConnectionIDs;
  ASSERT_FALSE(m->Add(ncid(inUse + 1)));
  ASSERT_FALSE(m->Add(ncid(inUse + 2)));
  m->SetHandshakeComplete();
  for (int i = 0; i < 15000; i++)
    m->SentPacket();
  EXPECT_EQ(m->Get(), peerID(inUse));
  m->OnAcked(RetireConnectionIDFrame{.SequenceNumber = 0});
  EXPECT_EQ(m->Get(), peerID(inUse + 1));
}

}  // namespace
}  // namespace quic
