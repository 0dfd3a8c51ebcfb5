#include "internal/congestion/cubic_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "logging/mock_tracer.h"

namespace quic::congestion {
namespace {

using namespace std::chrono_literals;
using logging::CongestionState;
using logging::MockConnectionTracer;
using testing::InSequence;
using testing::StrictMock;

constexpr ByteCount size = 1252;
const monotime t0 = monotime{} + 1000s;

// A sender driven packet by packet: every packet is ack-eliciting and full-size.
struct CubicSenderTest : testing::Test {
  utils::RTTStats rtt;
  std::unique_ptr<cubicSender> sender = NewCubicSender(rtt, size, nullptr);
  PacketNumber nextPN = 1;

  // Sends n packets; returns the number of the last.
  PacketNumber send(int n) {
    for (int i = 0; i < n; i++)
      sender->OnPacketSent(t0, 0, nextPN++, size, true);
    return nextPN - 1;
  }
  // Acknowledges pn with priorInFlight bytes in flight before the ACK.
  void ack(PacketNumber pn, ByteCount priorInFlight) {
    sender->OnPacketAcked(pn, size, priorInFlight, t0);
  }
  // Acknowledges the next n packets, each time with the whole window in flight.
  void ackWindowLimited(PacketNumber& pn, int n) {
    for (int i = 0; i < n; i++)
      ack(pn++, sender->GetCongestionWindow());
  }
};

TEST_F(CubicSenderTest, InitialWindowAndLimits) {
  EXPECT_EQ(sender->GetCongestionWindow(), 40064);
  EXPECT_TRUE(sender->InSlowStart());
  EXPECT_FALSE(sender->InRecovery());
  EXPECT_TRUE(sender->CanSend(40063));
  EXPECT_FALSE(sender->CanSend(40064));

  // Repeated loss events shrink the window to the minimum of 2 datagrams.
  for (int i = 0; i < 20; i++) {
    sender->OnPacketLost(send(1), size, 0);
  }
  EXPECT_EQ(sender->GetCongestionWindow(), 2504);

  // Slow start grows the window to at most 10000 datagrams.
  auto fresh = NewCubicSender(rtt, size, nullptr);
  for (PacketNumber pn = 1; pn < 20000; pn++) {
    fresh->OnPacketSent(t0, 0, pn, size, true);
    fresh->OnPacketAcked(pn, size, fresh->GetCongestionWindow(), t0);
  }
  EXPECT_EQ(fresh->GetCongestionWindow(), 12520000);
}

TEST_F(CubicSenderTest, LossReducesOncePerEpochAndRecoveryHoldsTheWindow) {
  PacketNumber last = send(10);
  sender->OnPacketLost(3, size, 10 * size);
  EXPECT_EQ(sender->GetCongestionWindow(), 28044);  // 40064 x 0.7 = 28044.8
  EXPECT_FALSE(sender->InSlowStart());
  // Further losses of packets sent before the reduction are the same loss event.
  sender->OnPacketLost(4, size, 10 * size);
  sender->OnPacketLost(last, size, 10 * size);
  EXPECT_EQ(sender->GetCongestionWindow(), 28044);

  // Acknowledgements of packets sent before the reduction do not grow the window.
  for (PacketNumber pn = 5; pn < last; pn++) {
    ack(pn, 28044);
    EXPECT_TRUE(sender->InRecovery());
  }
  EXPECT_EQ(sender->GetCongestionWindow(), 28044);

  // A packet sent after the reduction ends recovery; a loss of such a packet reduces again.
  PacketNumber after = send(1);
  ack(after, 28044);
  EXPECT_FALSE(sender->InRecovery());
  PacketNumber later = send(1);
  sender->OnPacketLost(later, size, 28044);
  EXPECT_EQ(sender->GetCongestionWindow(), 19630);  // 28044 x 0.7 = 19630.8
}

TEST_F(CubicSenderTest, CongestionAvoidanceGrowsOneDatagramPerWindow) {
  send(1);
  sender->OnPacketLost(1, size, 0);
  ASSERT_EQ(sender->GetCongestionWindow(), 28044);  // 22 whole datagrams
  PacketNumber pn = send(100) - 99;
  ackWindowLimited(pn, 21);
  EXPECT_EQ(sender->GetCongestionWindow(), 28044);
  ackWindowLimited(pn, 1);
  EXPECT_EQ(sender->GetCongestionWindow(), 28044 + size);
  // 29296 holds 23 whole datagrams.
  ackWindowLimited(pn, 22);
  EXPECT_EQ(sender->GetCongestionWindow(), 28044 + size);
  ackWindowLimited(pn, 1);
  EXPECT_EQ(sender->GetCongestionWindow(), 28044 + 2 * size);
}

TEST_F(CubicSenderTest, WindowGrowsOnlyWhileUsed) {
  struct Case {
    bool slowStart;
    ByteCount priorInFlight;
    bool grows;
  };
  // Window 40064 in slow start, 28044 in congestion avoidance (22 acks for one step).
  const Case cases[] = {
      {true, 40064, true},   // full
      {true, 30000, true},   // more than half in flight
      {true, 20032, false},  // exactly half
      {true, 15000, false},
      {true, 40064 - 3 * size, true},  // at most 3 datagrams of room
      {false, 28044, true},
      {false, 28044 - 3 * size, true},
      {false, 28044 - 3 * size - 1, false},  // half does not count outside slow start
  };
  for (const Case& c : cases) {
    auto tracer = std::make_shared<testing::NiceMock<MockConnectionTracer>>();
    auto s = NewCubicSender(rtt, size, tracer);
    PacketNumber pn = 1;
    if (!c.slowStart) {
      s->OnPacketSent(t0, 0, pn, size, true);
      s->OnPacketLost(pn++, size, 0);
    }
    ByteCount before = s->GetCongestionWindow();
    EXPECT_CALL(*tracer, UpdatedCongestionState(testing::_)).Times(testing::AnyNumber());
    EXPECT_CALL(*tracer, UpdatedCongestionState(logging::CongestionStateApplicationLimited))
        .Times(c.grows ? 0 : 1);
    int acks = c.slowStart ? 1 : 22;
    for (int i = 0; i < acks; i++) {
      s->OnPacketSent(t0, 0, pn, size, true);
      s->OnPacketAcked(pn++, size, c.priorInFlight, t0);
    }
    EXPECT_EQ(s->GetCongestionWindow() > before, c.grows) << c.slowStart << " " << c.priorInFlight;
  }
}

TEST_F(CubicSenderTest, HybridSlowStartEndsSlowStart) {
  auto tracer = std::make_shared<StrictMock<MockConnectionTracer>>();
  {
    InSequence seq;
    EXPECT_CALL(*tracer, UpdatedCongestionState(logging::CongestionStateSlowStart));
    EXPECT_CALL(*tracer, UpdatedCongestionState(logging::CongestionStateCongestionAvoidance));
  }
  auto s = NewCubicSender(rtt, size, tracer);
  rtt.UpdateRTT(20ms, 0ms, t0);
  rtt.UpdateRTT(25ms, 0ms, t0);
  s->OnPacketSent(t0, 0, 1, size, true);
  for (int i = 0; i < 7; i++) {
    s->MaybeExitSlowStart();
    EXPECT_TRUE(s->InSlowStart()) << i;
  }
  s->MaybeExitSlowStart();
  EXPECT_FALSE(s->InSlowStart());
  EXPECT_EQ(s->GetCongestionWindow(), 40064);
  // Outside slow start nothing more happens.
  s->MaybeExitSlowStart();
}

TEST_F(CubicSenderTest, TracerSeesEachStateChangeOnce) {
  auto tracer = std::make_shared<StrictMock<MockConnectionTracer>>();
  {
    InSequence seq;
    EXPECT_CALL(*tracer, UpdatedCongestionState(logging::CongestionStateSlowStart));
    EXPECT_CALL(*tracer, UpdatedCongestionState(logging::CongestionStateApplicationLimited));
    EXPECT_CALL(*tracer, UpdatedCongestionState(logging::CongestionStateSlowStart));
    EXPECT_CALL(*tracer, UpdatedCongestionState(logging::CongestionStateRecovery));
    EXPECT_CALL(*tracer, UpdatedCongestionState(logging::CongestionStateCongestionAvoidance));
  }
  auto s = NewCubicSender(rtt, size, tracer);
  for (PacketNumber pn = 1; pn <= 6; pn++)
    s->OnPacketSent(t0, 0, pn, size, true);
  s->OnPacketAcked(1, size, 0, t0);      // application limited
  s->OnPacketAcked(2, size, 0, t0);      // still: not reported again
  s->OnPacketAcked(3, size, 40064, t0);  // slow start
  s->OnPacketAcked(4, size, 40064, t0);
  s->OnPacketLost(5, size, 40064);  // recovery
  s->OnPacketLost(6, size, 40064);  // same epoch: nothing
  s->OnPacketSent(t0, 0, 7, size, true);
  s->OnPacketAcked(7, size, 40064, t0);  // congestion avoidance
  s->OnPacketSent(t0, 0, 8, size, true);
  s->OnPacketAcked(8, size, 40064, t0);
}

TEST_F(CubicSenderTest, DatagramSizeIncrease) {
  // At any window other than the minimum only the size changes.
  sender->SetMaxDatagramSize(1452);
  EXPECT_EQ(sender->GetCongestionWindow(), 40064);

  auto s = NewCubicSender(rtt, size, nullptr);
  for (PacketNumber pn = 1; pn <= 20; pn++) {
    s->OnPacketSent(t0, 0, pn, size, true);
    s->OnPacketLost(pn, size, 0);
  }
  ASSERT_EQ(s->GetCongestionWindow(), 2504);
  s->SetMaxDatagramSize(1452);
  EXPECT_EQ(s->GetCongestionWindow(), 2904);
  s->SetMaxDatagramSize(1452);
  EXPECT_EQ(s->GetCongestionWindow(), 2904);
}

TEST_F(CubicSenderTest, ShrinkingDatagramSizeIsFatal) {
  EXPECT_DEATH(sender->SetMaxDatagramSize(1200),
               "congestion BUG: decreased max datagram size from 1252 to 1200");
}

TEST_F(CubicSenderTest, BandwidthEstimateAndPacing) {
  EXPECT_EQ(sender->BandwidthEstimate(), infBandwidth);
  // No RTT sample: 10 datagrams at one instant, then 1 ms.
  for (int i = 0; i < 10; i++) {
    EXPECT_TRUE(sender->HasPacingBudget(t0)) << i;
    sender->OnPacketSent(t0, 0, nextPN++, size, i % 2 == 0);
  }
  EXPECT_FALSE(sender->HasPacingBudget(t0));
  EXPECT_EQ(sender->TimeUntilSend(0), t0 + 1ms);
  EXPECT_TRUE(sender->HasPacingBudget(t0 + 1ns));

  rtt.UpdateRTT(50ms, 0ms, t0);
  EXPECT_EQ(sender->BandwidthEstimate(), 6410240u);
  // 1001600 bytes/s: one datagram accrues in 1.25 ms.
  EXPECT_FALSE(sender->HasPacingBudget(t0 + 1249us));
  EXPECT_TRUE(sender->HasPacingBudget(t0 + 1250us));
}

}  // namespace
}  // namespace quic::congestion
