/*
 * Tests the sent packet history through its public methods. Most cases build a history with fill,
 * take records out, and compare what is left with contents, which shows the records, and Len,
 * which also counts the empty slots between them. Records come from the pool through record and
 * belong to the history once sent. A test that takes one out hands it back with putPacket.
 */
#include "internal/ackhandler/sent_packet_history.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace quic::ackhandler {
namespace {

// The caller passes the result to SentAckElicitingPacket, which takes ownership. With mtuProbe
// set, the record does not count as outstanding.
packet* record(PacketNumber pn, bool mtuProbe = false) {
  packet* p = getPacket();
  p->PacketNumber = pn;
  p->IsPathMTUProbePacket = mtuProbe;
  return p;
}

// The numbers of the records, in iteration order, skipped ones as negative numbers.
std::vector<PacketNumber> contents(sentPacketHistory& h) {
  std::vector<PacketNumber> pns;
  Error err = h.Iterate([&](packet* p) -> std::pair<bool, Error> {
    // The sign can't mark number 0, so a skipped 0 would look like a sent one.
    pns.push_back(p->skippedPacket ? -p->PacketNumber : p->PacketNumber);
    return {true, nullptr};
  });
  EXPECT_FALSE(err);
  return pns;
}

// Records the numbers given: n >= 0 an ack-eliciting packet, n < 0 a skipped number -n, and
// 'gaps' (numbers not listed between two listed ones) as non-ack-eliciting packets.
void fill(sentPacketHistory& h, std::initializer_list<PacketNumber> pns) {
  // Negative until the first number is recorded, so no gap is filled before it. The list {-8, 10,
  // 11} records 8 as skipped, 9 as non-ack-eliciting, and 10 and 11 as sent.
  PacketNumber next = -1;
  for (PacketNumber n : pns) {
    PacketNumber pn = n < 0 ? -n : n;
    if (next >= 0) {
      for (; next < pn; next++)
        h.SentNonAckElicitingPacket(next);
    }
    if (n < 0) {
      h.SkippedPacket(pn);
    } else {
      h.SentAckElicitingPacket(record(pn));
    }
    next = pn + 1;
  }
}

// Packets 0 and 1 meet an empty history and take no slot. Packet 3 follows a record, so it does
// take one: the slots are 2, empty, 4, which makes Len 3 with only two records.
TEST(SentPacketHistory, NonAckElicitingPacketsLeaveNoLeadingSlots) {
  sentPacketHistory h;
  h.SentNonAckElicitingPacket(0);
  h.SentNonAckElicitingPacket(1);
  EXPECT_EQ(h.Len(), 0);
  h.SentAckElicitingPacket(record(2));
  h.SentNonAckElicitingPacket(3);
  h.SentAckElicitingPacket(record(4));
  EXPECT_EQ(h.Len(), 3);
  EXPECT_EQ(contents(h), (std::vector<PacketNumber>{2, 4}));
  EXPECT_EQ(h.FirstOutstanding()->PacketNumber, 2);
}

// Covers both ways to break the sequence: a jump from 3 to 5, and the number 3 used twice. Each
// block runs in a child process, so the fatal exit does not end the test run.
TEST(SentPacketHistory, NonSequentialNumbersAreFatal) {
  EXPECT_DEATH(
      {
        sentPacketHistory h;
        h.SentAckElicitingPacket(record(3));
        h.SentAckElicitingPacket(record(5));
      },
      "non-sequential packet number use");
  EXPECT_DEATH(
      {
        sentPacketHistory h;
        h.SentAckElicitingPacket(record(3));
        h.SkippedPacket(3);
      },
      "non-sequential packet number use");
}

TEST(SentPacketHistory, Remove) {
  struct Case {
    const char* name;
    std::initializer_list<PacketNumber> sent;
    PacketNumber remove;
    const char* err;  // null: success
    std::vector<PacketNumber> after;
    // Counts empty slots too. In the first case 10, 11 and 12 are emptied between 9 and 13, which
    // leaves 5 slots for two records. In the third case they are at the front and are dropped,
    // which leaves 1.
    int len;
  };
  const Case cases[] = {
      {"skipped numbers go with the packet above", {9, -10, -11, 12, 13}, 12, nullptr, {9, 13}, 5},
      {"first packet: leading slots go", {9, -10, 12, 13}, 9, nullptr, {-10, 12, 13}, 4},
      {"skipped then removed packet at the front", {-10, 11, 12}, 11, nullptr, {12}, 1},
      {"a non-skipped record stops the walk back", {9, -10, 11, 12}, 12, nullptr, {9, -10, 11}, 4},
      {"an empty slot stops the walk back", {-8, 10, 11}, 10, nullptr, {-8, 11}, 4},
      {"below the first slot",
       {10, 11},
       9,
       "packet 9 not found in sent packet history",
       {10, 11},
       2},
      {"beyond the last slot",
       {10, 11},
       12,
       "packet 12 not found in sent packet history",
       {10, 11},
       2},
      {"an empty slot", {10, 12}, 11, "packet 11 not found in sent packet history", {10, 12}, 3},
      {"all gone", {10}, 10, nullptr, {}, 0},
  };
  for (const Case& c : cases) {
    sentPacketHistory h;
    fill(h, c.sent);
    // The caller of Remove owns the removed record.
    packet* removed = nullptr;
    (void)h.Iterate([&](packet* p) -> std::pair<bool, Error> {
      if (p->PacketNumber == c.remove) removed = p;
      return {true, nullptr};
    });
    Error err = h.Remove(c.remove);
    if (c.err) {
      EXPECT_EQ(err.message(), c.err) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name;
      putPacket(removed);
    }
    EXPECT_EQ(contents(h), c.after) << c.name;
    EXPECT_EQ(h.Len(), c.len) << c.name;
  }
}

// The slots start as 5, skipped 6, 7, 8. Losing 7 empties a middle slot, so Len stays 4. Losing 5
// then drops only slot 0, because the placeholder for 6 stops the cleanup, and 6, empty, 8 remain.
TEST(SentPacketHistory, DeclareLost) {
  sentPacketHistory h;
  fill(h, {5, -6, 7, 8});
  // A number without a record is ignored.
  EXPECT_EQ(h.DeclareLost(4), nullptr);
  EXPECT_EQ(h.DeclareLost(9), nullptr);
  // Unlike Remove, skipped numbers below stay.
  packet* p = h.DeclareLost(7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->PacketNumber, 7);
  putPacket(p);
  EXPECT_EQ(contents(h), (std::vector<PacketNumber>{5, -6, 8}));
  // The slot for 7 still exists but is empty, which takes a different path from a number outside
  // the ring.
  EXPECT_EQ(h.DeclareLost(7), nullptr);
  // Losing slot 0 drops leading empty slots only.
  putPacket(h.DeclareLost(5));
  EXPECT_EQ(contents(h), (std::vector<PacketNumber>{-6, 8}));
  EXPECT_EQ(h.Len(), 3);
}

TEST(SentPacketHistory, OutstandingCountsNeitherSkippedNumbersNorMTUProbes) {
  sentPacketHistory h;
  h.SkippedPacket(0);
  h.SentAckElicitingPacket(record(1, true));
  EXPECT_FALSE(h.HasOutstandingPackets());
  EXPECT_EQ(h.FirstOutstanding(), nullptr);
  h.SentAckElicitingPacket(record(2));
  EXPECT_TRUE(h.HasOutstandingPackets());
  EXPECT_EQ(h.FirstOutstanding()->PacketNumber, 2);
  // The probe was not counted when it was sent, so losing it must not lower the counter that
  // packet 2 still holds at 1.
  packet* probe = h.DeclareLost(1);
  putPacket(probe);
  EXPECT_TRUE(h.HasOutstandingPackets());
  putPacket(h.DeclareLost(2));
  EXPECT_FALSE(h.HasOutstandingPackets());
}

// Number 3 is an empty slot. Losing 2 therefore drops two slots at once and makes 4 the first
// number, while the walk goes on to 3 and has to move up to 4.
TEST(SentPacketHistory, IterateStopsAndSurvivesRemovalsDuringTheWalk) {
  sentPacketHistory h;
  fill(h, {1, 2, 4, 5, 6});
  std::vector<PacketNumber> seen;
  Error stop = NewError("stop");
  Error err = h.Iterate([&](packet* p) -> std::pair<bool, Error> {
    seen.push_back(p->PacketNumber);
    // Taking out the first record shifts slot 0 under the walk.
    if (p->PacketNumber <= 2) putPacket(h.DeclareLost(p->PacketNumber));
    if (p->PacketNumber == 5) return {false, stop};
    return {true, nullptr};
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(seen, (std::vector<PacketNumber>{1, 2, 4, 5}));
  EXPECT_EQ(contents(h), (std::vector<PacketNumber>{4, 5, 6}));

  seen.clear();
  EXPECT_FALSE(h.IterateFrom(5, [&](packet* p) -> std::pair<bool, Error> {
    seen.push_back(p->PacketNumber);
    // Returns false at 5 with no error, so the walk stops early and still reports success.
    return {p->PacketNumber < 5, nullptr};
  }));
  EXPECT_EQ(seen, (std::vector<PacketNumber>{5}));
}

// The first 100 records grow the ring from 32 slots to 64 and then 128. After that each round
// removes one record and adds one, so the ring keeps its size while head advances 1000 positions
// and wraps seven times.
TEST(SentPacketHistory, GrowsBeyondItsInitialCapacity) {
  sentPacketHistory h;
  for (PacketNumber pn = 0; pn < 100; pn++)
    h.SentAckElicitingPacket(record(pn));
  // Remove from the front while adding at the back, wrapping around the ring.
  for (PacketNumber pn = 0; pn < 1000; pn++) {
    packet* first = h.FirstOutstanding();
    ASSERT_EQ(first->PacketNumber, pn);
    ASSERT_FALSE(h.Remove(pn));
    putPacket(first);
    h.SentAckElicitingPacket(record(pn + 100));
  }
  EXPECT_EQ(h.Len(), 100);
  EXPECT_EQ(h.FirstOutstanding()->PacketNumber, 1000);

  // A moved-from history is empty and usable.
  sentPacketHistory moved(std::move(h));
  EXPECT_EQ(moved.Len(), 100);
  EXPECT_EQ(h.Len(), 0);  // NOLINT(bugprone-use-after-move)
  // Number 0 is accepted after 1099 only because the move also reset the highest packet number.
  h.SentAckElicitingPacket(record(0));
  EXPECT_EQ(h.Len(), 1);
}

}  // namespace
}  // namespace quic::ackhandler
