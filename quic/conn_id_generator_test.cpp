/*
 * Drives the generator with a recording runner, a frame queue and an ID generator that counts, so
 * each test can predict which sequence numbers and IDs appear. A test sets a limit, retires IDs or
 * reports frames acknowledged or lost, then compares what was registered, retired and queued.
 * Taking or clearing frames from the queue does not acknowledge them: the generator goes on
 * counting them until ackAll or loseAll.
 */
#include "quic/conn_id_generator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/qerr/errors.h"
#include "quic/conn_id_test_helpers.h"

namespace quic {
namespace {

using protocol::ConnectionID;
using testing::countingIDGenerator;
using testing::frameQueue;
using testing::recordingRunner;
using testing::seqs;
using wire::NewConnectionIDFrame;

const ConnectionID initialID = protocol::ParseConnectionID(std::vector<uint8_t>{1, 1, 1, 1});
const ConnectionID clientDestID = protocol::ParseConnectionID(
    std::vector<uint8_t>{0xcd, 0xcd, 0xcd, 0xcd, 0xcd, 0xcd, 0xcd, 0xcd});

class ConnIDGeneratorTest : public ::testing::Test {
 protected:
  // The initial ID is not registered by the generator, so runner.added holds only IDs it issued
  // itself. An idLen of 0 makes SetMaxActiveConnIDs return without issuing.
  std::shared_ptr<connIDGenerator> make(int idLen = 4, bool server = false) {
    gen = std::make_shared<countingIDGenerator>(idLen);
    return newConnIDGenerator(initialID, server ? std::optional(clientDestID) : std::nullopt,
                              runner.runner(), queue.func(), gen);
  }

  std::shared_ptr<countingIDGenerator> gen;
  recordingRunner runner;
  frameQueue queue;
};

TEST_F(ConnIDGeneratorTest, IssuesUpToThePeersLimitAndAtMostSix) {
  struct testCase {
    int idLen;
    uint64_t limit;
    std::vector<uint64_t> want;
  };
  // The initial ID counts towards the limit: 2 allows one new ID, and 8 is cut to 6, which allows
  // five.
  const testCase cases[] = {
      {4, 2, {1}},
      {4, 4, {1, 2, 3}},
      {4, 8, {1, 2, 3, 4, 5}},
      {0, 8, {}},  // zero-length IDs cannot change
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.limit);
    // Frames and registrations of the case before would otherwise be counted again. The counting
    // generator is made anew by make and starts over at ID(1).
    runner = {};
    queue = {};
    auto g = make(tc.idLen);
    ASSERT_FALSE(g->SetMaxActiveConnIDs(tc.limit));
    for (const auto& f : queue.frames)
      EXPECT_EQ(f.Handler, g);
    auto ncids = queue.take<NewConnectionIDFrame>();
    EXPECT_EQ(seqs(ncids), tc.want);
    ASSERT_EQ(runner.added.size(), ncids.size());
    for (size_t i = 0; i < ncids.size(); i++) {
      EXPECT_EQ(ncids[i].ConnectionID, countingIDGenerator::ID(int(i) + 1));
      EXPECT_EQ(ncids[i].ConnectionID, runner.added[i]);
      EXPECT_EQ(ncids[i].RetirePriorTo, 0u);
      EXPECT_EQ(ncids[i].StatelessResetToken, recordingRunner::tokenFor(runner.added[i]));
    }
  }
}

// The limit restored for 0-RTT, then the one of the handshake: IDs are not issued twice.
TEST_F(ConnIDGeneratorTest, ALaterLimitIssuesOnlyTheDifference) {
  // The first call issues sequence 1. The second finds two active IDs and a target of 6, so it
  // issues 2 to 5, and the third finds nothing missing.
  auto g = make();
  ASSERT_FALSE(g->SetMaxActiveConnIDs(2));
  ASSERT_FALSE(g->SetMaxActiveConnIDs(8));
  ASSERT_FALSE(g->SetMaxActiveConnIDs(8));
  EXPECT_EQ(seqs(queue.take<NewConnectionIDFrame>()), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(ConnIDGeneratorTest, RetiringTheIDsOfThePeer) {
  auto g = make();
  ASSERT_FALSE(g->SetMaxActiveConnIDs(8));  // 0 to 5 active
  queue.frames.clear();
  // The ID of sequence 1, which stays active throughout, so it can also serve for the error of
  // retiring the packet's own destination ID.
  const ConnectionID packetDest = countingIDGenerator::ID(1);

  // Sequence 3 is replaced by sequence 6; a repeat does nothing.
  ASSERT_FALSE(g->Retire(3, packetDest));
  EXPECT_EQ(runner.retired, std::vector<ConnectionID>{countingIDGenerator::ID(3)});
  EXPECT_EQ(seqs(queue.take<NewConnectionIDFrame>()), std::vector<uint64_t>{6});
  ASSERT_FALSE(g->Retire(3, packetDest));
  EXPECT_EQ(runner.retired.size(), 1u);
  EXPECT_TRUE(queue.frames.empty());

  // Sequence 0 brings no replacement.
  ASSERT_FALSE(g->Retire(0, packetDest));
  EXPECT_EQ(runner.retired.back(), initialID);
  EXPECT_TRUE(queue.frames.empty());

  struct testCase {
    uint64_t seq;
    std::string want;
  };
  // Sequence 7 is the first number beyond the highest issued, and neither error may lead to a
  // replacement.
  const testCase errors[] = {
      {7, "PROTOCOL_VIOLATION (local): retired connection ID 7 (highest issued: 6)"},
      {1,
       "PROTOCOL_VIOLATION (local): retired connection ID 1 (a1a1a1a1), which was used as the "
       "Destination Connection ID on this packet"},
  };
  for (const auto& tc : errors) {
    Error err = g->Retire(tc.seq, packetDest);
    const auto* te = As<qerr::TransportError>(err);
    ASSERT_NE(te, nullptr) << tc.seq;
    EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation);
    EXPECT_EQ(err.message(), tc.want);
  }
  EXPECT_TRUE(queue.frames.empty());
}

TEST_F(ConnIDGeneratorTest, ServerRetiresTheClientsFirstIDAtHandshakeCompletion) {
  auto g = make(4, true);
  g->SetHandshakeComplete();
  g->SetHandshakeComplete();
  EXPECT_EQ(runner.retired, std::vector<ConnectionID>{clientDestID});
}

TEST_F(ConnIDGeneratorTest, HandsEveryIDOverAtTheEnd) {
  for (bool handshakeDone : {false, true}) {
    SCOPED_TRACE(handshakeDone);
    runner = {};
    auto g = make(4, true);
    ASSERT_FALSE(g->SetMaxActiveConnIDs(3));
    if (handshakeDone) g->SetHandshakeComplete();
    std::vector<ConnectionID> want;
    if (!handshakeDone) want.push_back(clientDestID);
    for (const auto& id : {initialID, countingIDGenerator::ID(1), countingIDGenerator::ID(2)})
      want.push_back(id);

    const std::vector<uint8_t> closeBytes = {0x40, 1, 2};
    g->ReplaceWithClosed(protocol::PerspectiveServer, closeBytes);
    ASSERT_EQ(runner.replaced.size(), 1u);
    EXPECT_EQ(runner.replaced[0], want);
    EXPECT_EQ(runner.replacedBytes[0], closeBytes);
    // Works on the same list because ReplaceWithClosed leaves the generator's IDs in place.
    g->RemoveAll();
    EXPECT_EQ(runner.removed, want);
  }
}

// A peer that retires every ID as soon as it exists, and acknowledges nothing, gets at most
// maxUnackedNewConnectionIDs announcements; the rest follow its acknowledgements.
TEST_F(ConnIDGeneratorTest, RetirementsWithoutAcknowledgementsAreBounded) {
  auto g = make();
  ASSERT_FALSE(g->SetMaxActiveConnIDs(8));
  const ConnectionID packetDest = initialID;
  // Sequences 1 to 5 exist at the start. Retiring 1 to 7 brings 6 to 12, which makes 12
  // unacknowledged frames; retiring 8 to 12 only adds 5 owed IDs. Sequence 13 was never issued, so
  // the loop ends there, and 100 is merely an upper bound.
  for (uint64_t seq = 1; seq <= 100; seq++) {
    Error err = g->Retire(seq, packetDest);
    if (err) {
      // Only issued IDs can be retired: the peer runs out of them.
      EXPECT_EQ(seq, maxUnackedNewConnectionIDs + 1);
      break;
    }
  }
  EXPECT_EQ(queue.frames.size(), maxUnackedNewConnectionIDs);
  const size_t retired = runner.retired.size();
  EXPECT_EQ(retired, maxUnackedNewConnectionIDs);

  // Lost announcements of IDs retired meanwhile are not sent again; each makes room for an
  // owed replacement, until the peer has 5 spare IDs again.
  queue.loseAll();
  // All 12 lost IDs are retired, so each loss frees a place. The first five losses bring out the
  // five owed IDs, 13 to 17, and the other seven find nothing owed.
  auto again = queue.take<NewConnectionIDFrame>();
  EXPECT_EQ(seqs(again), (std::vector<uint64_t>{13, 14, 15, 16, 17}));
  EXPECT_EQ(runner.added.size() - retired, protocol::MaxIssuedConnectionIDs - 1);
}

TEST_F(ConnIDGeneratorTest, OwedReplacementsFollowAcknowledgements) {
  auto g = make();
  ASSERT_FALSE(g->SetMaxActiveConnIDs(8));
  // Retiring 1 to 7 fills the 12 places with sequences up to 12, so the replacement for 8 has to
  // wait. The first acknowledgement frees a place and lets 13 out; the others find nothing owed.
  for (uint64_t seq = 1; seq <= 8; seq++)
    ASSERT_FALSE(g->Retire(seq, initialID));
  EXPECT_EQ(queue.frames.size(), maxUnackedNewConnectionIDs);  // sequences 1 to 12
  queue.ackAll();
  EXPECT_EQ(seqs(queue.take<NewConnectionIDFrame>()), std::vector<uint64_t>{13});
}

TEST_F(ConnIDGeneratorTest, ALostAnnouncementOfAnActiveIDIsQueuedAgain) {
  auto g = make();
  ASSERT_FALSE(g->SetMaxActiveConnIDs(2));
  queue.loseAll();
  auto f = queue.take<NewConnectionIDFrame>();
  // The repeated frame keeps its sequence number, and no second ID is drawn for it.
  ASSERT_EQ(seqs(f), std::vector<uint64_t>{1});
  EXPECT_EQ(f[0].ConnectionID, countingIDGenerator::ID(1));
}

// An ID that routes to another connection already is never announced.
TEST_F(ConnIDGeneratorTest, ATakenIDIsReplacedBeforeItIsAnnounced) {
  auto g = make();
  // ID(1) and ID(2) are refused and the third draw succeeds, so ID(3) is announced under sequence
  // 1: a refused draw uses up an ID but no number.
  runner.refuseAdds = 2;
  ASSERT_FALSE(g->SetMaxActiveConnIDs(2));
  auto f = queue.take<NewConnectionIDFrame>();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].ConnectionID, countingIDGenerator::ID(3));
  EXPECT_EQ(f[0].SequenceNumber, 1u);

  runner.refuseAdds = 3;
  // The retirement itself has taken effect by the time the three draws fail, and the replacement
  // stays owed.
  Error err = g->Retire(1, initialID);
  EXPECT_EQ(err.message(), "no unused connection ID after 3 attempts");
}

TEST_F(ConnIDGeneratorTest, GeneratorErrorsAreReturned) {
  auto g = make();
  // Set after construction, which draws no ID, so the first draw is the one that fails.
  gen->fail = true;
  EXPECT_EQ(g->SetMaxActiveConnIDs(4).message(), "no randomness");
  EXPECT_TRUE(queue.frames.empty());
}

}  // namespace
}  // namespace quic
