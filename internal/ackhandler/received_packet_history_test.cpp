/*
 * Feeds packet numbers to a fresh receivedPacketHistory and compares the intervals it keeps, read
 * back highest first, with the expected ones. Beyond merging, the tests pin down the mark below
 * which numbers count as received even if they never arrived. Two things raise that mark: eviction
 * of the lowest interval and DeleteBelow. Return values and intervals are checked together,
 * because a rejected number must leave the intervals as they were.
 */
#include "internal/ackhandler/received_packet_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal/protocol/params.h"

namespace quic::ackhandler {
namespace {

using protocol::PacketNumber;
using wire::AckRange;
using Ranges = std::vector<AckRange>;

Ranges rangesOf(const receivedPacketHistory& h) {
  Ranges r;
  h.AppendAckRanges(r);
  return r;
}

TEST(ReceivedPacketHistory, Insertion) {
  struct Case {
    const char* name;
    std::vector<PacketNumber> received;
    // Runs parallel to received: entry i is the result expected for received[i], so both lists
    // need the same length.
    std::vector<bool> isNew;
    Ranges want;  // highest first
  };
  // The order of arrival matters. In the three-way merge, 1, 3, 5 first give three intervals, 2
  // joins the lower two into [1, 3], and 4 closes the last gap to give [1, 5].
  const Case cases[] = {
      {"in order", {1, 2, 3}, {true, true, true}, {{1, 3}}},
      {"reordered fills the gap", {10, 12, 11}, {true, true, true}, {{10, 12}}},
      {"gap stays", {1, 3}, {true, true}, {{3, 3}, {1, 1}}},
      {"descending", {5, 4, 3}, {true, true, true}, {{3, 5}}},
      {"below all", {5, 6, 1}, {true, true, true}, {{5, 6}, {1, 1}}},
      {"between two", {1, 9, 5}, {true, true, true}, {{9, 9}, {5, 5}, {1, 1}}},
      {"extends a lower interval", {1, 9, 2}, {true, true, true}, {{9, 9}, {1, 2}}},
      {"start minus one of a lower interval", {2, 9, 1}, {true, true, true}, {{9, 9}, {1, 2}}},
      {"merges three into one", {1, 3, 5, 2, 4}, {true, true, true, true, true}, {{1, 5}}},
      {"duplicates", {4, 5, 6, 5, 4, 6}, {true, true, true, false, false, false}, {{4, 6}}},
      {"duplicate in a lower interval", {1, 2, 7, 1}, {true, true, true, false}, {{7, 7}, {1, 2}}},
      {"zero", {0, 1}, {true, true}, {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receivedPacketHistory h;
    for (size_t i = 0; i < c.received.size(); i++)
      EXPECT_EQ(h.ReceivedPacket(c.received[i]), c.isNew[i]) << "packet " << c.received[i];
    EXPECT_EQ(rangesOf(h), c.want);
    // Calling front() needs a non-empty want, which holds because each case receives at least one
    // new packet.
    EXPECT_EQ(h.GetHighestAckRange(), c.want.front());
  }
}

TEST(ReceivedPacketHistory, Empty) {
  receivedPacketHistory h;
  EXPECT_TRUE(h.Empty());
  // {0, 0} is also the range of a history holding just packet 0, so only Empty() tells the two
  // apart.
  EXPECT_EQ(h.GetHighestAckRange(), (AckRange{0, 0}));
  EXPECT_TRUE(rangesOf(h).empty());
  EXPECT_FALSE(h.IsPotentiallyDuplicate(0));
  EXPECT_FALSE(h.IsPotentiallyDuplicate(7));
}

// The lowest interval is evicted beyond 32; its numbers (and anything missing below them) must
// then count as received so that a replayed or late packet is not processed a second time. The
// gap above the evicted interval stays receivable.
TEST(ReceivedPacketHistory, EvictionRaisesTheMark) {
  receivedPacketHistory h;
  // Intervals [0,1], [4,5], ..., 33 of them: the 33rd evicts [0, 1].
  for (int i = 0; i <= protocol::MaxNumAckRanges; i++) {
    // A stride of 4 leaves two numbers missing after each pair. The gap 2, 3 above the evicted [0,
    // 1] is what the later checks use.
    ASSERT_TRUE(h.ReceivedPacket(4 * i));
    ASSERT_TRUE(h.ReceivedPacket(4 * i + 1));
  }
  Ranges r = rangesOf(h);
  ASSERT_EQ(r.size(), size_t(protocol::MaxNumAckRanges));
  EXPECT_EQ(r.back(), (AckRange{4, 5}));
  // The last round has i = 32, hence 4 * 32 = 128 and 129.
  EXPECT_EQ(r.front(), (AckRange{128, 129}));

  for (PacketNumber pn : {0, 1}) {
    EXPECT_TRUE(h.IsPotentiallyDuplicate(pn)) << pn;
    EXPECT_FALSE(h.ReceivedPacket(pn)) << pn;
  }
  // 2 never arrived: it is new, but as the lowest of 33 intervals it is evicted at once, and
  // from then on counts as received.
  EXPECT_FALSE(h.IsPotentiallyDuplicate(2));
  // The result says that the number was new, not that its interval was kept.
  EXPECT_TRUE(h.ReceivedPacket(2));
  EXPECT_TRUE(h.IsPotentiallyDuplicate(2));
  EXPECT_FALSE(h.ReceivedPacket(2));
  EXPECT_EQ(rangesOf(h), r);
  // Numbers above the mark are unaffected: 3 joins the lowest interval.
  EXPECT_FALSE(h.IsPotentiallyDuplicate(3));
  // 3 touches [4, 5] and extends it, so the count stays at 32 and nothing is evicted.
  EXPECT_TRUE(h.ReceivedPacket(3));
  EXPECT_EQ(rangesOf(h).back(), (AckRange{3, 5}));
}

TEST(ReceivedPacketHistory, DeleteBelow) {
  struct Case {
    const char* name;
    // The bound is exclusive: the number itself survives if it was received.
    PacketNumber deleteBelow;
    Ranges want;
  };
  // Starting from [2, 5] and [7, 10].
  const Case cases[] = {
      {"inside the upper interval", 8, {{8, 10}}},
      {"at the upper interval's start", 7, {{7, 10}}},
      {"in the gap", 6, {{7, 10}}},
      {"inside the lower interval", 3, {{7, 10}, {3, 5}}},
      {"at the lowest start", 2, {{7, 10}, {2, 5}}},
      {"below all", 1, {{7, 10}, {2, 5}}},
      {"at the highest end", 10, {{10, 10}}},
      {"above all", 11, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receivedPacketHistory h;
    for (PacketNumber pn : {2, 3, 4, 5, 7, 8, 9, 10})
      ASSERT_TRUE(h.ReceivedPacket(pn));
    h.DeleteBelow(c.deleteBelow);
    EXPECT_EQ(rangesOf(h), c.want);
    // This also covers numbers that never arrived, such as 0, 1 and the gap at 6.
    for (PacketNumber pn = 0; pn < c.deleteBelow; pn++) {
      EXPECT_TRUE(h.IsPotentiallyDuplicate(pn)) << pn;
      EXPECT_FALSE(h.ReceivedPacket(pn)) << pn;
    }
    // Compared again because the rejected numbers above must not have come back as intervals.
    EXPECT_EQ(rangesOf(h), c.want);
  }
}

TEST(ReceivedPacketHistory, DeleteBelowNeverLowersTheMark) {
  receivedPacketHistory h;
  for (PacketNumber pn : {2, 3, 4, 5, 7, 8, 9, 10})
    ASSERT_TRUE(h.ReceivedPacket(pn));
  h.DeleteBelow(8);
  h.DeleteBelow(4);
  EXPECT_EQ(rangesOf(h), (Ranges{{8, 10}}));
  // 6 never arrived and lies between the two bounds. Had the second call lowered the mark to 4, 6
  // would be new again.
  EXPECT_TRUE(h.IsPotentiallyDuplicate(6));
  EXPECT_FALSE(h.ReceivedPacket(6));
  EXPECT_TRUE(h.ReceivedPacket(12));
  EXPECT_EQ(rangesOf(h), (Ranges{{12, 12}, {8, 10}}));
}

TEST(ReceivedPacketHistory, IsPotentiallyDuplicate) {
  receivedPacketHistory h;
  for (PacketNumber pn : {3, 4, 7, 10, 11, 12})
    ASSERT_TRUE(h.ReceivedPacket(pn));
  // Nothing was evicted or deleted here, so numbers below the lowest interval and in the gaps are
  // still new.
  const struct {
    PacketNumber pn;
    bool dup;
  } cases[] = {{0, false}, {2, false}, {3, true},  {4, true},  {5, false},  {6, false},
               {7, true},  {8, false}, {10, true}, {12, true}, {13, false}, {1000, false}};
  for (const auto& c : cases)
    EXPECT_EQ(h.IsPotentiallyDuplicate(c.pn), c.dup) << c.pn;
}

}  // namespace
}  // namespace quic::ackhandler
