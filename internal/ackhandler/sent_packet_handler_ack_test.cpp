// ACK processing, RTT samples and loss detection of the sent-packet handler.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "internal/ackhandler/sent_packet_handler_test_helpers.h"
#include "internal/qerr/errors.h"

namespace quic::ackhandler {
namespace {

void expectProtocolViolation(const Result<bool>& r, const std::string& message) {
  ASSERT_FALSE(r.ok());
  const auto* te = As<qerr::TransportError>(r.error());
  ASSERT_NE(te, nullptr) << r.error().message();
  EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation);
  EXPECT_EQ(te->ErrorMessage, message);
}

TEST_F(SentPacketHandlerTest, AckForUnsentPacket) {
  sendMany(EncryptionInitial, 5, t0);
  expectProtocolViolation(ack(EncryptionInitial, {{0, 5}}, t0 + 10ms),
                          "received ACK for an unsent packet");
  // Nothing was processed.
  EXPECT_EQ(bytesInFlight(), 5 * packetSize);
  EXPECT_TRUE(frames->acked.empty());
  EXPECT_EQ(rtt.LatestRTT(), 0ns);
  // The largest number sent is fine.
  auto r = ack(EncryptionInitial, {{0, 4}}, t0 + 10ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(frames->acked, (V{0, 1, 2, 3, 4}));
  EXPECT_EQ(bytesInFlight(), 0);
}

TEST_F(SentPacketHandlerTest, AckRangesMatchThePackets) {
  struct Case {
    std::initializer_list<wire::AckRange> ranges;
    V acked;
    V lost;  // by the reordering threshold
  };
  const Case cases[] = {
      {{{10, 12}, {5, 7}}, {5, 6, 7, 10, 11, 12}, {0, 1, 2, 3, 4, 8, 9}},
      {{{12, 12}}, {12}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{{3, 3}, {1, 1}}, {1, 3}, {0}},
      {{{12, 12}, {10, 10}, {8, 8}, {6, 6}, {4, 4}, {2, 2}, {0, 0}},
       {0, 2, 4, 6, 8, 10, 12},
       {1, 3, 5, 7, 9}},
      {{{0, 12}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}},
  };
  for (const Case& c : cases) {
    makeHandler(protocol::PerspectiveServer, true);
    frames->acked.clear();
    frames->lost.clear();
    sendMany(EncryptionInitial, 13, t0);
    // 10 ms later: nothing is lost by the time threshold (9/8 x 10 ms).
    auto r = ack(EncryptionInitial, c.ranges, t0 + 10ms);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(frames->acked, c.acked);
    EXPECT_EQ(frames->lost, c.lost);
    EXPECT_EQ(bytesInFlight(), ByteCount(13 - c.acked.size() - c.lost.size()) * packetSize);
  }
}

TEST_F(SentPacketHandlerTest, AckOfPacketsNoLongerTrackedChangesNothing) {
  sendMany(EncryptionInitial, 3, t0);
  ASSERT_TRUE(ack(EncryptionInitial, {{0, 2}}, t0 + 50ms).ok());
  ASSERT_EQ(rtt.LatestRTT(), 50ms);
  ptoCount() = 2;
  numProbes() = 1;
  auto r = ack(EncryptionInitial, {{0, 2}}, t0 + 80ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(rtt.LatestRTT(), 50ms);
  EXPECT_EQ(ptoCount(), 2u);
  EXPECT_EQ(numProbes(), 1);
}

TEST_F(SentPacketHandlerTest, RTTSampleOnlyWhenTheLargestIsNewlyAckedAndAckEliciting) {
  send(EncryptionInitial, t0);
  send(EncryptionInitial, t0 + 5ms, {.ackEliciting = false});
  ASSERT_TRUE(ack(EncryptionInitial, {{0, 1}}, t0 + 50ms).ok());
  EXPECT_EQ(frames->acked, (V{0}));
  EXPECT_EQ(rtt.LatestRTT(), 0ns);

  send(EncryptionInitial, t0 + 100ms);
  send(EncryptionInitial, t0 + 110ms);
  // The largest (3) is newly acknowledged: a sample from its send time.
  ASSERT_TRUE(ack(EncryptionInitial, {{2, 3}}, t0 + 150ms).ok());
  EXPECT_EQ(rtt.LatestRTT(), 40ms);
}

TEST_F(SentPacketHandlerTest, AckDelayCountsOnlyFor1RTTUpToMaxAckDelay) {
  struct Case {
    EncryptionLevel level;
    std::chrono::nanoseconds delay;
    std::chrono::nanoseconds latest;
  };
  const Case cases[] = {
      {Encryption1RTT, 100ms, 175ms},  // capped at the peer's 25 ms
      {Encryption1RTT, 10ms, 190ms},
      {EncryptionHandshake, 100ms, 200ms},
      {EncryptionInitial, 100ms, 200ms},
  };
  for (const Case& c : cases) {
    rtt = utils::RTTStats();
    rtt.SetMaxAckDelay(25ms);
    makeHandler(protocol::PerspectiveServer, true);
    // A first sample of 50 ms sets the minimum RTT; the delay is only subtracted above it.
    send(c.level, t0);
    ASSERT_TRUE(ack(c.level, {{0, 0}}, t0 + 50ms).ok());
    send(c.level, t0 + 1s);
    ASSERT_TRUE(ack(c.level, {{1, 1}}, t0 + 1s + 200ms, c.delay).ok());
    EXPECT_EQ(rtt.LatestRTT(), c.latest) << String(c.level) << " " << c.delay.count();
  }
}

TEST_F(SentPacketHandlerTest, LossByReorderingAndTimeThresholds) {
  // Packets 0 to 10, one per millisecond; the ACK of 10 gives a 40 ms sample: lossDelay 45 ms.
  // Packet 5, sent exactly 45 ms before the ACK, is lost by the time threshold.
  sendMany(EncryptionInitial, 11, t0, 1ms);
  {
    InSequence seq;
    for (PacketNumber pn = 0; pn <= 5; pn++)
      EXPECT_CALL(*tracer, LostPacket(EncryptionInitial, pn, logging::PacketLossTimeThreshold));
    for (PacketNumber pn = 6; pn <= 7; pn++) {
      EXPECT_CALL(*tracer,
                  LostPacket(EncryptionInitial, pn, logging::PacketLossReorderingThreshold));
    }
  }
  ASSERT_TRUE(ack(EncryptionInitial, {{10, 10}}, t0 + 50ms).ok());
  EXPECT_EQ(frames->lost, (V{0, 1, 2, 3, 4, 5, 6, 7}));
  // 8 is not lost yet: the loss timer is set for it.
  EXPECT_EQ(space(EncryptionInitial).lossTime, t0 + 8ms + 45ms);
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 53ms);

  testing::Mock::VerifyAndClearExpectations(tracer.get());
  EXPECT_CALL(*tracer, LossTimerExpired(logging::TimerTypeACK, EncryptionInitial));
  EXPECT_CALL(*tracer, LostPacket(EncryptionInitial, 8, logging::PacketLossTimeThreshold));
  EXPECT_CALL(*tracer, SetLossTimer(logging::TimerTypeACK, EncryptionInitial, t0 + 54ms));
  now = t0 + 53ms + 1ns;
  EXPECT_FALSE(handler->OnLossDetectionTimeout());
  EXPECT_EQ(frames->lost, (V{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 54ms);
  EXPECT_EQ(bytesInFlight(), packetSize);  // 9
}

TEST_F(SentPacketHandlerTest, LossDelay) {
  // The loss time of packet 0 (sent at t0, below the largest acknowledged, not yet lost) is
  // t0 + 9/8 x max(latest RTT, smoothed RTT), at least 1 ms.
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> samples;  // of packets sent at t0 + 40 ms - sample
    std::chrono::nanoseconds lossDelay;
  };
  const Case cases[] = {
      {"40 ms", {40ms}, 45ms},
      {"smoothed 38 ms above latest 24 ms", {40ms, 24ms}, 42750us},
      {"floor", {500us}, 1ms},
  };
  for (const Case& c : cases) {
    rtt = utils::RTTStats();
    makeHandler(protocol::PerspectiveServer, true);
    send(EncryptionInitial, t0);
    monotime ackTime = t0 + c.samples.front();
    for (auto s : c.samples)
      send(EncryptionInitial, ackTime - s);
    for (PacketNumber pn = 1; pn <= PacketNumber(c.samples.size()); pn++)
      ASSERT_TRUE(ack(EncryptionInitial, {{pn, pn}}, ackTime).ok());
    EXPECT_EQ(space(EncryptionInitial).lossTime, t0 + c.lossDelay) << c.name;
  }

  // Without any RTT sample (the largest acknowledged is not ack-eliciting) it is 1 ms.
  rtt = utils::RTTStats();
  makeHandler(protocol::PerspectiveServer, true);
  send(EncryptionInitial, t0);
  send(EncryptionInitial, t0);
  send(EncryptionInitial, t0, {.ackEliciting = false});
  ASSERT_TRUE(ack(EncryptionInitial, {{1, 2}}, t0 + 500us).ok());
  EXPECT_EQ(rtt.SmoothedRTT(), 0ns);
  EXPECT_EQ(space(EncryptionInitial).lossTime, t0 + 1ms);
}

// A packet sent exactly lossDelay before now is lost: the loss time is the instant from which a
// packet counts as lost, so a timer that fires at it must declare the packet lost rather than
// re-arm itself for the same instant.
TEST_F(SentPacketHandlerTest, TimeThresholdIncludesItsBoundary) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds sentBeforeAck;  // of packet 0; lossDelay is 11.25 ms
    bool lostByTheAck;
  };
  const Case cases[] = {
      {"exactly lossDelay before the ACK", 11250us, true},
      {"1 ns less", 11250us - 1ns, false},
  };
  for (const Case& c : cases) {
    rtt = utils::RTTStats();
    makeHandler(protocol::PerspectiveServer, true);
    frames->lost.clear();
    const monotime ackAt = t0 + 20ms;
    send(EncryptionHandshake, ackAt - c.sentBeforeAck);
    send(EncryptionHandshake, ackAt - 10ms);
    ASSERT_TRUE(ack(EncryptionHandshake, {{1, 1}}, ackAt).ok());  // a 10 ms sample
    EXPECT_EQ(frames->lost, c.lostByTheAck ? V{0} : V{}) << c.name;
    if (c.lostByTheAck) continue;
    // The timer fires at exactly the loss time.
    now = handler->GetLossDetectionTimeout();
    ASSERT_EQ(now, ackAt - c.sentBeforeAck + 11250us) << c.name;
    EXPECT_FALSE(handler->OnLossDetectionTimeout());
    EXPECT_EQ(frames->lost, V{0}) << c.name;
    EXPECT_TRUE(IsZero(handler->GetLossDetectionTimeout())) << c.name;
  }
}

TEST_F(SentPacketHandlerTest, LostMTUProbeSkipsTheCongestionController) {
  for (bool mtuProbe : {true, false}) {
    makeHandler(protocol::PerspectiveServer, true);
    frames->lost.clear();
    send(Encryption1RTT, t0, {.mtuProbe = mtuProbe, .size = 1400});
    sendMany(Encryption1RTT, 3, t0);
    ASSERT_TRUE(ack(Encryption1RTT, {{3, 3}}, t0 + 10ms).ok());
    EXPECT_EQ(frames->lost, (V{0})) << mtuProbe;
    EXPECT_EQ(bytesInFlight(), 2 * packetSize) << mtuProbe;
    EXPECT_EQ(sentPacketHandlerPeer::congestion(*handler).GetCongestionWindow(),
              mtuProbe ? 40064 : 28044);
  }
}

TEST_F(SentPacketHandlerTest, AckOfSkippedPacketNumber) {
  skipAt(3);
  sendMany(Encryption1RTT, 5, t0);  // 0, 1, 2, 4, 5: 3 is skipped
  EXPECT_EQ(space(Encryption1RTT).largestSent, 5);
  expectProtocolViolation(ack(Encryption1RTT, {{0, 5}}, t0 + 10ms),
                          "received an ACK for skipped packet number: 3 (1-RTT)");
  // The packets matched before the skipped number count as acknowledged.
  EXPECT_EQ(frames->acked, (V{0, 1, 2}));
  EXPECT_EQ(bytesInFlight(), 2 * packetSize);

  // Acknowledged around the gap, the skipped number leaves with the packet above it.
  auto r = ack(Encryption1RTT, {{4, 5}, {0, 2}}, t0 + 10ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(frames->acked, (V{0, 1, 2, 4, 5}));
  EXPECT_EQ(space(Encryption1RTT).history.Len(), 0);
}

TEST_F(SentPacketHandlerTest, SkippedNumbersBelowTheLargestAckedLeaveSilently) {
  skipAt(1);
  sendMany(Encryption1RTT, 3, t0);  // 0, 2, 3: 1 is skipped
  EXPECT_CALL(*tracer, LostPacket(Encryption1RTT, 0, logging::PacketLossReorderingThreshold));
  EXPECT_CALL(*tracer, LostPacket(_, 1, _)).Times(0);
  ASSERT_TRUE(ack(Encryption1RTT, {{3, 3}}, t0 + 10ms).ok());
  EXPECT_EQ(frames->lost, (V{0}));
  // 2 waits for its loss time; the skipped 1 is gone.
  EXPECT_EQ(space(Encryption1RTT).history.Len(), 2);
  EXPECT_EQ(space(Encryption1RTT).history.FirstOutstanding()->PacketNumber, 2);
}

TEST_F(SentPacketHandlerTest, LowestNotConfirmedAcked) {
  EXPECT_EQ(handler->GetLowestPacketNotConfirmedAcked(), 0);
  send(EncryptionHandshake, t0, {.largestAcked = 80});
  auto r = ack(EncryptionHandshake, {{0, 0}}, t0 + 10ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(handler->GetLowestPacketNotConfirmedAcked(), 0);
  send(Encryption1RTT, t0, {.largestAcked = 50});
  send(Encryption1RTT, t0, {.largestAcked = 40});
  send(Encryption1RTT, t0);
  r = ack(Encryption1RTT, {{0, 2}}, t0 + 10ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(handler->GetLowestPacketNotConfirmedAcked(), 51);
}

TEST_F(SentPacketHandlerTest, ClientHandshakeAckThatAcksNothingEndsAddressValidation) {
  makeHandler(protocol::PerspectiveClient, false);
  send(EncryptionInitial, t0);
  now = t0 + 10ms;
  ASSERT_TRUE(ack(EncryptionInitial, {{0, 0}}, now).ok());
  EXPECT_FALSE(sentPacketHandlerPeer::peerCompletedAddressValidation(*handler));
  // Nothing in flight, but the client keeps its timer for the anti-deadlock probe.
  EXPECT_FALSE(IsZero(handler->GetLossDetectionTimeout()));
  send(EncryptionHandshake, now, {.ackEliciting = false});
  EXPECT_CALL(*tracer, LossTimerCanceled());
  auto r = ack(EncryptionHandshake, {{0, 0}}, now);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(sentPacketHandlerPeer::peerCompletedAddressValidation(*handler));
  EXPECT_TRUE(IsZero(handler->GetLossDetectionTimeout()));
}

TEST_F(SentPacketHandlerTest, AckForADroppedSpaceIsIgnored) {
  send(EncryptionInitial, t0);
  handler->DropPackets(EncryptionInitial);
  auto r = ack(EncryptionInitial, {{0, 0}}, t0 + 10ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(SentPacketHandlerTest, TracerSeesSentAckedAndMetrics) {
  testing::StrictMock<logging::MockConnectionTracer> strict;
  auto st = std::shared_ptr<logging::MockConnectionTracer>(&strict, [](auto*) {});
  EXPECT_CALL(strict, UpdatedCongestionState(logging::CongestionStateSlowStart));
  handler = newSentPacketHandler(0, protocol::InitialPacketSizeIPv4, rtt, true,
                                 protocol::PerspectiveServer, st, utils::Logger(),
                                 [this] { return now; });
  {
    InSequence seq;
    EXPECT_CALL(strict, UpdatedMetrics(_, 40064, 1000, 1));
    EXPECT_CALL(strict, SetLossTimer(logging::TimerTypePTO, EncryptionHandshake, t0 + 200ms));
    EXPECT_CALL(strict, UpdatedMetrics(_, 40064, 2000, 2));
    EXPECT_CALL(strict, AcknowledgedPacket(EncryptionHandshake, 0));
    EXPECT_CALL(strict, AcknowledgedPacket(EncryptionHandshake, 1));
    EXPECT_CALL(strict, UpdatedCongestionState(logging::CongestionStateApplicationLimited));
    EXPECT_CALL(strict, UpdatedMetrics(_, 40064, 0, 0));
    EXPECT_CALL(strict, LossTimerCanceled());
  }
  send(EncryptionHandshake, t0);
  send(EncryptionHandshake, t0);
  // A packet that is not ack-eliciting reports nothing (the server needs no timer for it).
  send(EncryptionHandshake, t0, {.ackEliciting = false});
  ASSERT_TRUE(ack(EncryptionHandshake, {{0, 2}}, t0 + 10ms).ok());
  handler.reset();
}

// Random traffic: packets sent, delivered or not, acknowledged by a receiver with reordered and
// partial ACKs, probe time-outs with their skipped numbers, probes queued. Whatever happens,
// every frame comes back exactly once, through OnAcked or through OnLost, and bytes in flight
// are exactly the packets whose frames have not come back.
TEST_F(SentPacketHandlerTest, EveryFrameComesBackExactlyOnce) {
  std::mt19937 rng(7);
  auto chance = [&](int percent) { return int(rng() % 100) < percent; };
  handler->DropPackets(EncryptionInitial);
  handler->DropPackets(EncryptionHandshake);
  handler->SetHandshakeConfirmed();
  // Skips a number every few packets, reproducibly.
  struct skipper final : packetNumberGenerator {
    explicit skipper(std::mt19937& rng) : rng(rng) {}
    PacketNumber Peek() const override { return next == nextToSkip ? next + 1 : next; }
    std::pair<bool, PacketNumber> Pop() override {
      const bool skip = next == nextToSkip;
      if (skip) {
        next++;
        nextToSkip = next + 3 + PacketNumber(rng() % 30);
      }
      return {skip, next++};
    }
    std::mt19937& rng;
    PacketNumber next = 0;
    PacketNumber nextToSkip = 5;
  };
  space(Encryption1RTT).pns = std::make_unique<skipper>(rng);

  std::set<PacketNumber> sent, delivered;
  // An ACK of the receiver: its highest ranges of what was delivered, at most maxRanges.
  auto receiverAck = [&](size_t maxRanges) {
    wire::AckFrame f;
    for (auto it = delivered.rbegin(); it != delivered.rend() && f.AckRanges.size() < maxRanges;) {
      PacketNumber largest = *it, smallest = *it;
      for (++it; it != delivered.rend() && *it == smallest - 1; ++it)
        smallest = *it;
      f.AckRanges.push_back({smallest, largest});
    }
    return f;
  };

  for (int step = 0; step < 5000; step++) {
    now += std::chrono::microseconds(rng() % 3000);
    const int what = int(rng() % 20);
    if (what < 12) {
      PacketNumber pn = send(Encryption1RTT, now);
      sent.insert(pn);
      if (chance(85)) delivered.insert(pn);
    } else if (what < 17) {
      if (delivered.empty()) continue;
      auto r = handler->ReceivedAck(receiverAck(1 + rng() % 4), Encryption1RTT,
                                    now + std::chrono::microseconds(rng() % 20000));
      ASSERT_TRUE(r.ok()) << r.error().message();
    } else if (what < 19) {
      monotime timeout = handler->GetLossDetectionTimeout();
      if (IsZero(timeout)) continue;
      now = std::max(now, timeout);
      ASSERT_FALSE(handler->OnLossDetectionTimeout());
    } else {
      (void)handler->QueueProbePacket(Encryption1RTT);
    }
    const size_t back = frames->acked.size() + frames->lost.size();
    ASSERT_EQ(bytesInFlight(), ByteCount(sent.size() - back) * packetSize) << "step " << step;
  }

  // In the end the receiver gets and acknowledges everything.
  delivered = sent;
  ASSERT_TRUE(handler->ReceivedAck(receiverAck(sent.size()), Encryption1RTT, now + 1s).ok());
  EXPECT_EQ(bytesInFlight(), 0);
  std::vector<int64_t> back = frames->acked;
  back.insert(back.end(), frames->lost.begin(), frames->lost.end());
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, std::vector<int64_t>(sent.begin(), sent.end()));
  EXPECT_FALSE(frames->acked.empty());
  EXPECT_FALSE(frames->lost.empty());
  EXPECT_FALSE(space(Encryption1RTT).history.HasOutstandingPackets());
  // Only numbers skipped after the last packet sent may still be tracked.
  std::vector<PacketNumber> left;
  (void)space(Encryption1RTT).history.Iterate([&](packet* p) -> std::pair<bool, Error> {
    left.push_back(p->skippedPacket ? -1 : p->PacketNumber);
    return {true, nullptr};
  });
  EXPECT_EQ(std::count(left.begin(), left.end(), -1), PacketNumber(left.size()));
}

TEST_F(SentPacketHandlerTest, WorksWithoutTracer) {
  handler = newSentPacketHandler(0, protocol::InitialPacketSizeIPv4, rtt, false,
                                 protocol::PerspectiveServer, nullptr, utils::Logger(),
                                 [this] { return now; });
  handler->ReceivedBytes(100000);
  sendMany(EncryptionInitial, 5, t0);
  ASSERT_TRUE(ack(EncryptionInitial, {{4, 4}}, t0 + 10ms).ok());
  now = handler->GetLossDetectionTimeout();
  EXPECT_FALSE(handler->OnLossDetectionTimeout());
  EXPECT_FALSE(handler->ResetForRetry());
  handler->DropPackets(EncryptionInitial);
  EXPECT_EQ(frames->lost, (V{0, 1, 2, 3}));
}

}  // namespace
}  // namespace quic::ackhandler
