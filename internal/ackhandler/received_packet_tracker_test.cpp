/*
 * Drives receivedPacketTracker through packet arrivals and GetAckFrame calls, and checks when an
 * ACK is queued, when the alarm is armed instead, and what the frame holds. Times are passed in
 * explicitly, so nothing waits on a real clock. Taking a frame clears the queue, the counter and
 * the alarm, and makes that frame the record against which later packets are judged; most tests
 * therefore take one first. Tests that loop over cases build a tracker per case so that no state
 * carries over.
 */
#include "internal/ackhandler/received_packet_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal/protocol/params.h"

namespace quic::ackhandler {
namespace {

using namespace std::chrono_literals;
using protocol::PacketNumber;
using wire::AckRange;
using Ranges = std::vector<AckRange>;

// Kept away from the zero time, which the tracker uses for "no alarm", and far enough from it that
// t0 - 1ms is still positive.
const monotime t0 = monotime{} + 1h;

class ReceivedPacketTrackerTest : public ::testing::Test {
 protected:
  void receive(PacketNumber pn, monotime at, bool ackEliciting = true,
               protocol::ECN ecn = protocol::ECNNon) {
    // An Error tests as true when it holds a failure. A failed ASSERT here leaves only this
    // helper, not the calling test.
    ASSERT_FALSE(tracker.ReceivedPacket(pn, ecn, at, ackEliciting)) << "packet " << pn;
  }
  // Receives pns at t0 and takes the frame they queue; the last ACK then covers them.
  void receiveAndAck(std::initializer_list<PacketNumber> pns) {
    for (PacketNumber pn : pns)
      receive(pn, t0);
    // This also resets the count of ack-eliciting packets, so the next one counts as the first
    // since the last ACK.
    wire::AckFrame* f = tracker.GetAckFrame(false, t0);
    ASSERT_NE(f, nullptr);
  }

  receivedPacketTracker tracker{utils::Logger()};
};

// The life of the ACK state: first packet, a single one (alarm), a second one (queued).
TEST_F(ReceivedPacketTrackerTest, AckDecisions) {
  receive(1, t0);
  EXPECT_TRUE(IsZero(tracker.GetAlarmTimeout())) << "the first packet is acknowledged at once";
  wire::AckFrame* f = tracker.GetAckFrame(true, t0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges, (Ranges{{1, 1}}));
  EXPECT_EQ(tracker.GetAckFrame(false, t0), nullptr) << "nothing new";

  const monotime t1 = t0 + 3ms;
  receive(2, t1);
  EXPECT_EQ(tracker.GetAlarmTimeout(), t1 + 25ms);
  // One nanosecond early yields null and leaves the alarm armed, so the next call can still find
  // it due.
  EXPECT_EQ(tracker.GetAckFrame(true, t1 + 25ms - 1ns), nullptr);
  f = tracker.GetAckFrame(true, t1 + 25ms);
  ASSERT_NE(f, nullptr) << "exactly at the alarm time";
  EXPECT_EQ(f->AckRanges, (Ranges{{1, 2}}));
  EXPECT_TRUE(IsZero(tracker.GetAlarmTimeout()));

  const monotime t2 = t0 + 100ms;
  receive(3, t2);
  EXPECT_EQ(tracker.GetAlarmTimeout(), t2 + 25ms);
  receive(4, t2 + 1ms);
  EXPECT_TRUE(IsZero(tracker.GetAlarmTimeout())) << "the second packet queues and clears";
  f = tracker.GetAckFrame(true, t2 + 1ms);
  ASSERT_NE(f, nullptr);
  // The history is not emptied by sending an ACK, so the ranges still include 1 and 2 from the
  // earlier frames.
  EXPECT_EQ(f->AckRanges, (Ranges{{1, 4}}));
  // The delay counts from the arrival of 4, the largest packet, although 3 has already waited 1ms.
  EXPECT_EQ(f->DelayTime, 0ns);
}

// Without onlyIfQueued a frame goes out for any new ack-eliciting packet (bundled with data).
TEST_F(ReceivedPacketTrackerTest, AckWithoutQueueing) {
  receiveAndAck({1});
  receive(2, t0 + 1ms);
  // The alarm stands at t0 + 26ms and one packet queues nothing, so there is no frame yet.
  EXPECT_EQ(tracker.GetAckFrame(true, t0 + 2ms), nullptr);
  wire::AckFrame* f = tracker.GetAckFrame(false, t0 + 2ms);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges, (Ranges{{1, 2}}));
  EXPECT_EQ(f->DelayTime, 1ms);
  EXPECT_TRUE(IsZero(tracker.GetAlarmTimeout()));
}

// Packets that are not ack-eliciting enter the history but never make a frame due; their numbers
// appear once an ack-eliciting packet brings one about.
TEST_F(ReceivedPacketTrackerTest, NonAckElicitingPacketsOnlyRideAlong) {
  receive(1, t0, false);
  receive(2, t0, false);
  EXPECT_EQ(tracker.GetAckFrame(false, t0), nullptr);
  EXPECT_EQ(tracker.GetAckFrame(true, t0 + 1s), nullptr);
  EXPECT_TRUE(IsZero(tracker.GetAlarmTimeout()));
  receive(3, t0);
  wire::AckFrame* f = tracker.GetAckFrame(true, t0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges, (Ranges{{1, 3}}));

  receive(4, t0 + 1ms, false);
  receive(6, t0 + 2ms, false);  // a gap opened by a non-ack-eliciting packet queues nothing
  EXPECT_EQ(tracker.GetAckFrame(false, t0 + 1s), nullptr);
  EXPECT_TRUE(IsZero(tracker.GetAlarmTimeout()));
  // 7 joins 6 to form [6, 7]. Only a highest interval of a single number counts as a new gap, so
  // this arms the alarm and the frame has to be asked for without onlyIfQueued.
  receive(7, t0 + 3ms);
  f = tracker.GetAckFrame(false, t0 + 3ms);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges, (Ranges{{6, 7}, {1, 4}}));
}

// Just one packet follows the ACK in each case, so the rule for every second packet cannot be what
// queues.
TEST_F(ReceivedPacketTrackerTest, GapsQueueAtOnce) {
  struct Case {
    const char* name;
    std::initializer_list<PacketNumber> acked;  // what the last ACK covered
    PacketNumber next;
    bool queued;
  };
  // A new gap needs a highest interval of one number that is more than one above the last ACK's
  // largest: 5 > 3 + 1 queues. After {1, 3}, packet 4 makes the highest interval [3, 4], which
  // does not.
  const Case cases[] = {
      {"new gap above the last ACK", {1, 2, 3}, 5, true},
      {"previously missing", {1, 2, 3, 5}, 4, true},
      {"next in order", {1, 2, 3}, 4, false},
      {"below the last ACK's lowest is missing too", {3, 4}, 1, true},
      {"joins the highest interval: no new gap", {1, 3}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receivedPacketTracker t{utils::Logger()};
    for (PacketNumber pn : c.acked)
      ASSERT_FALSE(t.ReceivedPacket(pn, protocol::ECNNon, t0, true));
    ASSERT_NE(t.GetAckFrame(false, t0), nullptr);
    ASSERT_FALSE(t.ReceivedPacket(c.next, protocol::ECNNon, t0 + 1ms, true));
    // The alarm is not due at this time, so a frame can come only from the queue.
    EXPECT_EQ(t.GetAckFrame(true, t0 + 1ms) != nullptr, c.queued);
    // Queueing clears the alarm, and a call that returns null leaves it armed, so exactly one of
    // the two holds.
    EXPECT_EQ(IsZero(t.GetAlarmTimeout()), c.queued);
  }
}

TEST_F(ReceivedPacketTrackerTest, Delay) {
  const struct {
    const char* name;
    // Arrival times of packets 10 and 8. 10 is received first, so a later arrival of 8 must not
    // restart the delay: the first case wants 7ms, not 2ms.
    monotime largestAt, lowerAt, now;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"since the largest arrived", t0, t0 + 5ms, t0 + 7ms, 7ms},
      {"at arrival", t0, t0, t0, 0ns},
      {"clock behind the arrival: never negative", t0, t0, t0 - 1ms, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receivedPacketTracker t{utils::Logger()};
    ASSERT_FALSE(t.ReceivedPacket(10, protocol::ECNNon, c.largestAt, true));
    ASSERT_FALSE(t.ReceivedPacket(8, protocol::ECNNon, c.lowerAt, true));
    wire::AckFrame* f = t.GetAckFrame(false, c.now);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->DelayTime, c.want);
  }
}

// Marks are counted on packets that are not ack-eliciting too: one of the two ECT0 and one of the
// three ECNCE packets are such. ECNNon adds to no counter.
TEST_F(ReceivedPacketTrackerTest, ECNCounts) {
  const struct {
    protocol::ECN ecn;
    bool ackEliciting;
  } packets[] = {{protocol::ECT0, true},  {protocol::ECT0, false},  {protocol::ECT1, true},
                 {protocol::ECNCE, true}, {protocol::ECNCE, false}, {protocol::ECNCE, true},
                 {protocol::ECNNon, true}};
  PacketNumber pn = 0;
  for (const auto& p : packets)
    receive(pn++, t0, p.ackEliciting, p.ecn);
  wire::AckFrame* f = tracker.GetAckFrame(false, t0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ECT0, 2u);
  EXPECT_EQ(f->ECT1, 1u);
  EXPECT_EQ(f->ECNCE, 3u);
  // The counts are totals for the space, not per frame.
  receive(pn++, t0, true, protocol::ECT1);
  f = tracker.GetAckFrame(false, t0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ECT0, 2u);
  EXPECT_EQ(f->ECT1, 2u);
  EXPECT_EQ(f->ECNCE, 3u);
}

TEST_F(ReceivedPacketTrackerTest, OneFrameObjectReusedWithItsStorage) {
  receiveAndAck({1});
  receive(3, t0);
  wire::AckFrame* first = tracker.GetAckFrame(false, t0);
  ASSERT_NE(first, nullptr);
  // Saved before the next call because first and second are the same object; read afterwards, the
  // comparison would prove nothing.
  const AckRange* storage = first->AckRanges.data();
  receive(5, t0);
  wire::AckFrame* second = tracker.GetAckFrame(false, t0);
  EXPECT_EQ(second, first);
  // The first frame reserves room for the maximum number of ranges, so growing to three ranges
  // does not reallocate.
  EXPECT_EQ(second->AckRanges.data(), storage);
  EXPECT_EQ(second->AckRanges, (Ranges{{5, 5}, {3, 3}, {1, 1}}));
}

TEST_F(ReceivedPacketTrackerTest, DuplicateIsAnError) {
  receive(4, t0);
  Error err = tracker.ReceivedPacket(4, protocol::ECNNon, t0, true);
  EXPECT_EQ(err.message(),
            "recevedPacketTracker BUG: ReceivedPacket called for old / duplicate packet 4");
}

TEST_F(ReceivedPacketTrackerTest, IgnoreBelow) {
  for (PacketNumber pn : {2, 3, 4, 5, 7, 8, 9, 10})
    receive(pn, t0);
  tracker.IgnoreBelow(8);
  // 6 never arrived, yet it lies below the bound and so counts as received.
  EXPECT_TRUE(tracker.IsPotentiallyDuplicate(6));
  EXPECT_EQ(tracker.ReceivedPacket(6, protocol::ECNNon, t0, true).message(),
            "recevedPacketTracker BUG: ReceivedPacket called for old / duplicate packet 6");
  wire::AckFrame* f = tracker.GetAckFrame(false, t0);
  ASSERT_NE(f, nullptr);
  // The bound cuts into [7, 10], leaving 8 to 10.
  EXPECT_EQ(f->AckRanges, (Ranges{{8, 10}}));
}

// A peer can make IgnoreBelow remove everything after an ack-eliciting packet arrived (its
// packet acknowledging our ACK is numbered below what that ACK covered). No frame without
// ranges may come out: there is nothing to acknowledge.
TEST_F(ReceivedPacketTrackerTest, NothingLeftToAcknowledge) {
  receiveAndAck({1, 2, 3});
  // 5 opens a gap above 3 and queues an ACK, so a frame is due when the next call empties the
  // history.
  receive(5, t0);
  tracker.IgnoreBelow(6);
  // Returning null also clears the queued ACK, but the record of the last frame, with 3 as its
  // largest, stays.
  EXPECT_EQ(tracker.GetAckFrame(false, t0), nullptr);
  EXPECT_TRUE(IsZero(tracker.GetAlarmTimeout()));
  // The next packet is acknowledged normally; the last frame still serves the gap detection.
  receive(7, t0 + 1ms);
  EXPECT_TRUE(IsZero(tracker.GetAlarmTimeout())) << "7 is a new gap above the last ACK (3)";
  wire::AckFrame* f = tracker.GetAckFrame(true, t0 + 1ms);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges, (Ranges{{7, 7}}));
}

// More than 32 intervals: the lowest is evicted and a late or replayed packet from it is old.
TEST_F(ReceivedPacketTrackerTest, EvictedPacketsAreOld) {
  // Even numbers from 0 to 64 never touch, so they make 33 intervals, and the arrival of 64 evicts
  // [0, 0].
  for (int i = 0; i <= protocol::MaxNumAckRanges; i++)
    receive(2 * i, t0);
  wire::AckFrame* f = tracker.GetAckFrame(false, t0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->AckRanges.size(), size_t(protocol::MaxNumAckRanges));
  EXPECT_EQ(f->AckRanges.back(), (AckRange{2, 2}));
  EXPECT_TRUE(tracker.IsPotentiallyDuplicate(0));
  EXPECT_EQ(tracker.ReceivedPacket(0, protocol::ECNNon, t0, true).message(),
            "recevedPacketTracker BUG: ReceivedPacket called for old / duplicate packet 0");
  // The duplicate is rejected before it can mark anything as new to acknowledge.
  EXPECT_EQ(tracker.GetAckFrame(false, t0), nullptr) << "the replay queued nothing";
}

}  // namespace
}  // namespace quic::ackhandler
