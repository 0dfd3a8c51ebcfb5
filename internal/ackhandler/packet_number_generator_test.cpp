#include "internal/ackhandler/packet_number_generator.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "internal/ackhandler/packet_number_space.h"

namespace quic::ackhandler {
namespace {

TEST(PacketNumberGenerator, SequentialNeverSkips) {
  sequentialPacketNumberGenerator g(7);
  for (PacketNumber want = 7; want < 10; want++) {
    EXPECT_EQ(g.Peek(), want);
    EXPECT_EQ(g.Pop(), std::make_pair(false, want));
  }
}

TEST(PacketNumberGenerator, SkipsTheNumberAtNextToSkip) {
  skippingPacketNumberGenerator g(100, 256, 131072);
  g.nextToSkip = g.next;
  EXPECT_EQ(g.Peek(), 101);
  EXPECT_EQ(g.Pop(), std::make_pair(true, PacketNumber(101)));
  EXPECT_EQ(g.next, 102);
  // The next skip is drawn anew: at least 3 above, below 2 x the (doubled) period more.
  EXPECT_GE(g.nextToSkip, 105);
  EXPECT_LT(g.nextToSkip, 105 + 2 * 512);
  EXPECT_EQ(g.period, 1024);
}

TEST(PacketNumberGenerator, FirstSkipAndPeriodGrowth) {
  // Over many fresh spaces the first skip always lies 3 to 514 above the initial number.
  for (int i = 0; i < 200; i++) {
    skippingPacketNumberGenerator g(1000, 256, 131072);
    EXPECT_EQ(g.period, 512);
    ASSERT_GE(g.nextToSkip, 1003);
    ASSERT_LE(g.nextToSkip, 1514);
  }
  // Popping through the skips: Peek always matches Pop, the skipped numbers are never
  // handed out, and the period doubles up to its maximum.
  skippingPacketNumberGenerator g(0, 256, 131072);
  std::set<PacketNumber> handed;
  int skips = 0;
  while (skips < 12) {
    PacketNumber peeked = g.Peek();
    auto [skipped, pn] = g.Pop();
    ASSERT_EQ(pn, peeked);
    if (skipped) {
      skips++;
      EXPECT_EQ(handed.count(pn - 1), 0u);
    }
    handed.insert(pn);
  }
  EXPECT_EQ(g.period, 131072);
}

TEST(PacketNumberSpace, NewSpace) {
  packetNumberSpace seq = newPacketNumberSpace(42, false);
  EXPECT_EQ(seq.pns->Peek(), 42);
  EXPECT_NE(dynamic_cast<sequentialPacketNumberGenerator*>(seq.pns.get()), nullptr);
  EXPECT_EQ(seq.largestAcked, -1);
  EXPECT_EQ(seq.largestSent, -1);
  EXPECT_TRUE(IsZero(seq.lossTime));
  EXPECT_TRUE(IsZero(seq.lastAckElicitingPacketTime));
  EXPECT_EQ(seq.history.Len(), 0);
  packetNumberSpace skip = newPacketNumberSpace(42, true);
  EXPECT_NE(dynamic_cast<skippingPacketNumberGenerator*>(skip.pns.get()), nullptr);
  EXPECT_EQ(skip.pns->Peek(), 42);
}

}  // namespace
}  // namespace quic::ackhandler
