// Loss-detection and probe timers, send modes, the anti-amplification limit, probe packets,
// dropped spaces and the reset after a Retry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "internal/ackhandler/sent_packet_handler_test_helpers.h"
#include "internal/qerr/errors.h"

namespace quic::ackhandler {
namespace {

// Fires the timer at its deadline.
void fire(SentPacketHandlerTest& t) {
  ASSERT_FALSE(IsZero(t.handler->GetLossDetectionTimeout()));
  t.now = t.handler->GetLossDetectionTimeout();
  ASSERT_FALSE(t.handler->OnLossDetectionTimeout());
}

TEST_F(SentPacketHandlerTest, PTOBacksOffAndAnAckResetsIt) {
  EXPECT_CALL(*tracer, SetLossTimer(_, _, _)).Times(testing::AnyNumber());
  {
    InSequence seq;
    EXPECT_CALL(*tracer, SetLossTimer(logging::TimerTypePTO, EncryptionInitial, t0 + 200ms));
    for (uint32_t n = 1; n <= 3; n++) {
      EXPECT_CALL(*tracer, LossTimerExpired(logging::TimerTypePTO, EncryptionInitial));
      EXPECT_CALL(*tracer, UpdatedPTOCount(n));
      EXPECT_CALL(*tracer,
                  SetLossTimer(logging::TimerTypePTO, EncryptionInitial, t0 + 200ms * (1 << n)));
    }
    EXPECT_CALL(*tracer, UpdatedPTOCount(0));
  }
  send(EncryptionInitial, t0);
  // No RTT sample: the PTO is 200 ms after the last ack-eliciting packet, doubling each time.
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 200ms);
  for (int i = 0; i < 3; i++)
    fire(*this);
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 1600ms);
  EXPECT_EQ(ptoCount(), 3u);
  EXPECT_EQ(numProbes(), 6);
  EXPECT_EQ(handler->SendMode(now), SendPTOInitial);
  // Each ack-eliciting packet sent takes one probe.
  send(EncryptionInitial, now);
  EXPECT_EQ(numProbes(), 5);
  ASSERT_TRUE(ack(EncryptionInitial, {{0, 0}}, now).ok());
  EXPECT_EQ(ptoCount(), 0u);
  EXPECT_EQ(numProbes(), 0);
  EXPECT_EQ(handler->SendMode(now), SendAny);
}

TEST_F(SentPacketHandlerTest, ScaledPTOIsCappedAtSixtySeconds) {
  struct Case {
    uint32_t count;
    std::chrono::nanoseconds pto;
  };
  const Case cases[] = {
      {0, 200ms}, {3, 1600ms}, {8, 51200ms}, {9, 60s},   {35, 60s},         {36, 60s},
      {62, 60s},  {63, 60s},   {64, 60s},    {100, 60s}, {UINT32_MAX, 60s},
  };
  for (const Case& c : cases) {
    ptoCount() = c.count;
    EXPECT_EQ(sentPacketHandlerPeer::scaledPTO(*handler, false), c.pto) << c.count;
  }
  // The timer follows: a packet sent at t0 with a count of 64 times out 60 s later.
  ptoCount() = 64;
  send(EncryptionInitial, t0);
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 60s);
  // An RTT near the largest duration saturates the PTO itself; the cap still holds.
  rtt.UpdateRTT(InfDuration - 1ns, 0ns, t0);
  ptoCount() = 0;
  EXPECT_EQ(sentPacketHandlerPeer::scaledPTO(*handler, true), 60s);
}

TEST_F(SentPacketHandlerTest, ClientAwaitingAddressValidationKeepsItsPTOCount) {
  makeHandler(protocol::PerspectiveClient, false);
  send(EncryptionInitial, t0);
  send(EncryptionInitial, t0);
  fire(*this);
  ASSERT_EQ(ptoCount(), 1u);
  ASSERT_TRUE(ack(EncryptionInitial, {{0, 0}}, now).ok());
  EXPECT_EQ(ptoCount(), 1u);
  EXPECT_EQ(numProbes(), 0);
  // A Handshake ACK ends address validation; its ACK resets the count.
  send(EncryptionHandshake, now);
  ASSERT_TRUE(ack(EncryptionHandshake, {{0, 0}}, now + 10ms).ok());
  EXPECT_EQ(ptoCount(), 0u);
}

TEST_F(SentPacketHandlerTest, AmplificationLimitBeforeAddressValidation) {
  makeHandler(protocol::PerspectiveServer, false);
  EXPECT_EQ(handler->SendMode(now), SendNone);  // nothing received yet
  handler->ReceivedBytes(1000);
  EXPECT_EQ(handler->SendMode(now), SendAny);
  send(EncryptionInitial, t0);
  send(EncryptionInitial, t0);
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 200ms);
  EXPECT_CALL(*tracer, LossTimerCanceled());
  send(EncryptionInitial, t0);  // 3000 bytes sent: the limit
  EXPECT_EQ(handler->SendMode(now), SendNone);
  EXPECT_TRUE(IsZero(handler->GetLossDetectionTimeout()));
  testing::Mock::VerifyAndClearExpectations(tracer.get());

  // The next datagram lifts the limit and re-arms the timer.
  EXPECT_CALL(*tracer, SetLossTimer(logging::TimerTypePTO, EncryptionInitial, t0 + 200ms));
  handler->ReceivedBytes(1);
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 200ms);
  testing::Mock::VerifyAndClearExpectations(tracer.get());
  EXPECT_EQ(handler->SendMode(now), SendAny);
  send(EncryptionInitial, t0, {.size = 10});
  EXPECT_EQ(handler->SendMode(now), SendNone);

  // A Handshake packet from the client validates its address.
  handler->ReceivedPacket(EncryptionInitial);
  EXPECT_EQ(handler->SendMode(now), SendNone);
  handler->ReceivedPacket(EncryptionHandshake);
  EXPECT_EQ(handler->SendMode(now), SendAny);
  EXPECT_FALSE(IsZero(handler->GetLossDetectionTimeout()));
}

TEST_F(SentPacketHandlerTest, AmplificationLimitDoesNotOverflow) {
  makeHandler(protocol::PerspectiveServer, false);
  handler->ReceivedBytes(protocol::MaxByteCount);
  handler->ReceivedBytes(protocol::MaxByteCount);
  EXPECT_EQ(handler->SendMode(now), SendAny);
}

// The budget a send path sizes its datagrams to: the limit is reached exactly, never passed.
TEST_F(SentPacketHandlerTest, AmplificationWindowIsTheBudgetLeft) {
  makeHandler(protocol::PerspectiveServer, false);
  EXPECT_EQ(handler->AmplificationWindow(), 0);
  handler->ReceivedBytes(1200);
  EXPECT_EQ(handler->AmplificationWindow(), 3600);
  send(EncryptionInitial, t0, {.size = 1252});
  send(EncryptionInitial, t0, {.size = 1252});
  EXPECT_EQ(handler->AmplificationWindow(), 1096);
  send(EncryptionInitial, t0, {.size = 1096});
  EXPECT_EQ(handler->AmplificationWindow(), 0);
  EXPECT_EQ(handler->SendMode(now), SendNone);
  handler->ReceivedBytes(protocol::MaxByteCount);  // saturates
  EXPECT_EQ(handler->AmplificationWindow(), protocol::MaxByteCount - 3600);
  handler->ReceivedPacket(EncryptionHandshake);  // validated
  EXPECT_EQ(handler->AmplificationWindow(), protocol::MaxByteCount);

  makeHandler(protocol::PerspectiveClient, false);
  EXPECT_EQ(handler->AmplificationWindow(), protocol::MaxByteCount);
  makeHandler(protocol::PerspectiveServer, true);  // validated by a token
  EXPECT_EQ(handler->AmplificationWindow(), protocol::MaxByteCount);
}

TEST_F(SentPacketHandlerTest, ClientAntiDeadlockProbe) {
  makeHandler(protocol::PerspectiveClient, false);
  send(EncryptionInitial, t0);
  now = t0 + 10ms;
  ASSERT_TRUE(ack(EncryptionInitial, {{0, 0}}, now).ok());  // RTT 10 ms: PTO 30 ms
  // Nothing in flight, no ACK at the Handshake level: the timer runs from now.
  EXPECT_EQ(handler->GetLossDetectionTimeout(), now + 30ms);
  EXPECT_CALL(*tracer, LossTimerExpired(_, _)).Times(0);
  fire(*this);
  EXPECT_EQ(ptoCount(), 1u);
  EXPECT_EQ(numProbes(), 1);
  EXPECT_EQ(handler->SendMode(now), SendPTOInitial);
  EXPECT_EQ(handler->GetLossDetectionTimeout(), now + 60ms);
  EXPECT_FALSE(handler->QueueProbePacket(EncryptionInitial));  // nothing to retransmit

  // Once the Initial space is dropped, the probe goes out at the Handshake level.
  handler->DropPackets(EncryptionInitial);
  EXPECT_EQ(handler->SendMode(now), SendAny);
  fire(*this);
  EXPECT_EQ(handler->SendMode(now), SendPTOHandshake);
}

TEST_F(SentPacketHandlerTest, ClientAntiDeadlockProbeWith0RTTInFlight) {
  // The client sent its Initial and 0-RTT data; the server's Initial acknowledged the Initial,
  // but its Handshake flight was lost. The client has no Handshake keys and nothing to probe
  // in the Initial space, and 0-RTT packets cannot be probed before the handshake is
  // confirmed: only an Initial probe gets the server going again.
  makeHandler(protocol::PerspectiveClient, false);
  send(EncryptionInitial, t0);
  sendMany(Encryption0RTT, 2, t0);
  now = t0 + 10ms;
  ASSERT_TRUE(ack(EncryptionInitial, {{0, 0}}, now).ok());
  ASSERT_EQ(bytesInFlight(), 2 * packetSize);
  EXPECT_EQ(handler->GetLossDetectionTimeout(), now + 30ms);
  fire(*this);
  EXPECT_EQ(handler->SendMode(now), SendPTOInitial);
  EXPECT_EQ(ptoCount(), 1u);
  // The probe (a padded Initial) is sent; the timer backs off.
  send(EncryptionInitial, now);
  EXPECT_EQ(handler->SendMode(now), SendAny);
  EXPECT_EQ(handler->GetLossDetectionTimeout(), now + 60ms);
}

TEST_F(SentPacketHandlerTest, AppDataPTOOnlyAfterConfirmationWithASkippedNumber) {
  EXPECT_CALL(*tracer, SetLossTimer(_, _, _)).Times(testing::AnyNumber());
  handler->DropPackets(EncryptionInitial);
  handler->DropPackets(EncryptionHandshake);
  send(Encryption1RTT, t0);
  // Not confirmed yet: no probe for application data.
  EXPECT_TRUE(IsZero(handler->GetLossDetectionTimeout()));
  EXPECT_CALL(*tracer, SetLossTimer(logging::TimerTypePTO, Encryption1RTT, t0 + 200ms));
  handler->SetHandshakeConfirmed();
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 200ms);

  EXPECT_CALL(*tracer, LossTimerExpired(logging::TimerTypePTO, Encryption1RTT));
  fire(*this);
  EXPECT_EQ(handler->SendMode(now), SendPTOAppData);
  EXPECT_EQ(numProbes(), 2);
  // The probe's number jumps by one; the jumped number is recorded as skipped.
  EXPECT_EQ(handler->PeekPacketNumber(Encryption1RTT).first, 2);
  EXPECT_EQ(send(Encryption1RTT, now), 2);
  auto r = ack(Encryption1RTT, {{1, 2}}, now + 10ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "PROTOCOL_VIOLATION (local): received an ACK for skipped packet number: 1 (1-RTT)");
}

TEST_F(SentPacketHandlerTest, PTOAtTheEarliestSpace) {
  send(EncryptionInitial, t0 + 10ms);
  send(EncryptionHandshake, t0);
  send(Encryption1RTT, t0 - 10ms);
  // Handshake is earlier than Initial; application data does not count before confirmation.
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 200ms);
  EXPECT_CALL(*tracer, LossTimerExpired(logging::TimerTypePTO, EncryptionHandshake));
  fire(*this);
  EXPECT_EQ(handler->SendMode(now), SendPTOHandshake);
  // Backed off, the Handshake space is still the earliest.
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 400ms);
}

TEST_F(SentPacketHandlerTest, SendModes) {
  struct Case {
    const char* name;
    std::function<void(SentPacketHandlerTest&)> setup;
    SendMode want;
    // When asked: 1 ms after the packets sent at t0, the pacer has refilled its budget.
    std::chrono::nanoseconds at = 1ms;
  };
  auto track = [](SentPacketHandlerTest& t, int n) {
    // One ack-eliciting packet, then packets that are tracked but not in flight.
    t.send(Encryption1RTT, t0);
    for (int i = 1; i < n; i++)
      t.send(Encryption1RTT, t0, {.ackEliciting = false});
  };
  const Case cases[] = {
      {"fresh", [](auto&) {}, SendAny},
      {"probes due", [](auto& t) { t.numProbes() = 1; }, SendNone},  // ptoMode still none
      {"congestion limited", [](auto& t) { t.sendMany(EncryptionHandshake, 41, t0, 2ms); },
       SendAck},
      {"pacing limited",
       [](auto& t) {
         for (int i = 0; i < 10; i++)
           t.send(EncryptionHandshake, t0, {.size = 1252});
       },
       SendPacingLimited, 0ns},
      {"19999 tracked", [&](auto& t) { track(t, 19999); }, SendAny},
      {"20000 tracked", [&](auto& t) { track(t, 20000); }, SendAck},
      {"25000 tracked", [&](auto& t) { track(t, 25000); }, SendNone},
      {"25000 tracked with probes due",
       [&](auto& t) {
         track(t, 25000);
         t.numProbes() = 2;
       },
       SendNone},
  };
  for (const Case& c : cases) {
    makeHandler(protocol::PerspectiveServer, true);
    c.setup(*this);
    EXPECT_EQ(handler->SendMode(t0 + c.at), c.want) << c.name;
  }
  // Pacing: without an RTT sample the budget refills 1 ms after the tenth datagram.
  for (int i = 0; i < 10; i++)
    send(EncryptionHandshake, t0, {.size = 1252});
  EXPECT_EQ(handler->TimeUntilSend(), t0 + 1ms);
}

TEST_F(SentPacketHandlerTest, ProbesDuePreferTheirLevelOverTheWindow) {
  send(EncryptionHandshake, t0);
  fire(*this);
  sendMany(EncryptionHandshake, 41, now);  // congestion limited
  // 2 probes were due, the first two packets took them.
  EXPECT_EQ(handler->SendMode(now), SendAck);
  fire(*this);
  EXPECT_EQ(handler->SendMode(now), SendPTOHandshake);
}

TEST_F(SentPacketHandlerTest, QueueProbePacket) {
  sendMany(EncryptionHandshake, 3, t0);
  EXPECT_CALL(*tracer, LostPacket(_, _, _)).Times(0);
  ASSERT_TRUE(handler->QueueProbePacket(EncryptionHandshake));
  EXPECT_EQ(frames->lost, (V{0}));
  EXPECT_EQ(bytesInFlight(), 2 * packetSize);
  ASSERT_TRUE(handler->QueueProbePacket(EncryptionHandshake));
  EXPECT_EQ(frames->lost, (V{0, 1}));
  // The congestion controller is not told.
  EXPECT_EQ(sentPacketHandlerPeer::congestion(*handler).GetCongestionWindow(), 40064);
  // MTU probes are not outstanding: nothing to probe with.
  send(Encryption1RTT, t0, {.mtuProbe = true});
  EXPECT_FALSE(handler->QueueProbePacket(Encryption1RTT));
  handler->DropPackets(EncryptionInitial);
  EXPECT_FALSE(handler->QueueProbePacket(EncryptionInitial));
}

TEST_F(SentPacketHandlerTest, DropInitialTwice) {
  sendMany(EncryptionInitial, 2, t0);
  send(EncryptionHandshake, t0 + 5ms);
  fire(*this);  // Initial PTO
  ASSERT_EQ(ptoCount(), 1u);
  EXPECT_CALL(*tracer, UpdatedPTOCount(0)).Times(1);
  handler->DropPackets(EncryptionInitial);
  EXPECT_EQ(ptoCount(), 0u);
  EXPECT_EQ(numProbes(), 0);
  EXPECT_EQ(handler->SendMode(now), SendAny);
  EXPECT_EQ(bytesInFlight(), packetSize);
  EXPECT_TRUE(frames->lost.empty() && frames->acked.empty());
  // The timer now follows the Handshake packet.
  EXPECT_EQ(handler->GetLossDetectionTimeout(), t0 + 5ms + 200ms);
  // A second drop changes nothing, not even the PTO count.
  ptoCount() = 3;
  handler->DropPackets(EncryptionInitial);
  EXPECT_EQ(ptoCount(), 3u);
  EXPECT_EQ(bytesInFlight(), packetSize);
}

TEST_F(SentPacketHandlerTest, Drop0RTT) {
  makeHandler(protocol::PerspectiveClient, false);
  skipAt(1);
  sendMany(Encryption0RTT, 2, t0);  // 0 and 2: 1 is skipped
  sendMany(Encryption1RTT, 2, t0);  // 3 and 4
  ASSERT_EQ(bytesInFlight(), 4 * packetSize);
  handler->DropPackets(Encryption0RTT);
  EXPECT_EQ(bytesInFlight(), 2 * packetSize);
  EXPECT_TRUE(frames->lost.empty() && frames->acked.empty());
  EXPECT_EQ(space(Encryption1RTT).history.Len(), 2);
  EXPECT_EQ(space(Encryption1RTT).history.FirstOutstanding()->PacketNumber, 3);
}

TEST_F(SentPacketHandlerTest, DroppingOtherLevelsIsFatal) {
  EXPECT_DEATH(handler->DropPackets(Encryption1RTT), "Cannot drop keys for encryption level 1-RTT");
  EXPECT_DEATH(handler->SetHandshakeConfirmed(), "didn't drop initial correctly");
  handler->DropPackets(EncryptionInitial);
  EXPECT_DEATH(handler->SetHandshakeConfirmed(), "didn't drop handshake correctly");
}

TEST_F(SentPacketHandlerTest, ResetForRetry) {
  struct Case {
    std::chrono::nanoseconds retryAfter;
    bool ptoFired;
    std::chrono::nanoseconds sample;  // 0: none
  };
  const Case cases[] = {
      {30ms, false, 30ms},
      {2ms, false, 5ms},
      {30ms, true, 0ns},
  };
  for (const Case& c : cases) {
    rtt = utils::RTTStats();
    makeHandler(protocol::PerspectiveClient, false, 17);
    frames->lost.clear();
    send(EncryptionInitial, t0);
    send(Encryption0RTT, t0);
    send(Encryption0RTT, t0);
    if (c.ptoFired) fire(*this);
    send(EncryptionInitial, t0 + 1ms);
    now = t0 + c.retryAfter;
    EXPECT_CALL(*tracer, UpdatedPTOCount(0));
    EXPECT_CALL(*tracer, LossTimerCanceled());
    ASSERT_FALSE(handler->ResetForRetry());
    testing::Mock::VerifyAndClearExpectations(tracer.get());
    EXPECT_EQ(rtt.LatestRTT(), c.sample) << c.retryAfter.count();
    // Every frame sent so far comes back; nothing is in flight; numbers continue.
    EXPECT_EQ(frames->lost, (V{17, 18, 0, 1}));
    EXPECT_EQ(bytesInFlight(), 0);
    EXPECT_EQ(ptoCount(), 0u);
    EXPECT_TRUE(IsZero(handler->GetLossDetectionTimeout()));
    EXPECT_EQ(handler->PeekPacketNumber(EncryptionInitial).first, 19);
    EXPECT_EQ(handler->PeekPacketNumber(Encryption0RTT).first, 2);
    EXPECT_EQ(space(EncryptionInitial).history.Len(), 0);
    // The next packet arms the timer again.
    send(EncryptionInitial, now);
    EXPECT_FALSE(IsZero(handler->GetLossDetectionTimeout()));
  }
}

TEST_F(SentPacketHandlerTest, PacketNumberLengths) {
  struct Case {
    PacketNumber next;
    PacketNumber largestAcked;
    PacketNumberLen len;
  };
  const Case cases[] = {
      {32767 + 10, 10, 2}, {32768 + 10, 10, 3},   {32766, -1, 2},
      {32767, -1, 3},      {(1 << 23) - 1, 0, 3}, {1 << 23, 0, 4},
  };
  for (const Case& c : cases) {
    makeHandler(protocol::PerspectiveClient, false, c.next);
    space(EncryptionInitial).largestAcked = c.largestAcked;
    EXPECT_EQ(handler->PeekPacketNumber(EncryptionInitial), std::make_pair(c.next, c.len))
        << c.next << " " << c.largestAcked;
    EXPECT_EQ(handler->PopPacketNumber(EncryptionInitial), c.next);
  }
}

TEST_F(SentPacketHandlerTest, SetMaxDatagramSize) {
  handler->SetMaxDatagramSize(1452);
  EXPECT_DEATH(handler->SetMaxDatagramSize(1300),
               "congestion BUG: decreased max datagram size from 1452 to 1300");
}

}  // namespace
}  // namespace quic::ackhandler
