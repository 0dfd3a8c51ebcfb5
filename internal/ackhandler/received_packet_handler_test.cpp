/*
 * Drives the handler with real trackers behind it and a fake sent-packet tracker, whose confirmed
 * limit the tests set by hand. Covered are the routing of levels to packet-number spaces, the
 * order rule between 0-RTT and 1-RTT numbers, dropping spaces, the combined alarm and the trimming
 * after confirmed ACKs. Several tests take an ACK frame only to clear what is pending, so that the
 * next packet alone decides the alarm.
 */
#include "internal/ackhandler/received_packet_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace quic::ackhandler {
namespace {

using namespace std::chrono_literals;
using protocol::EncryptionLevel;
using protocol::PacketNumber;
using wire::AckRange;
using Ranges = std::vector<AckRange>;

// Lies away from the zero time, which the handler uses to say that no alarm is set.
const monotime t0 = monotime{} + 1h;

// Stands in for the sent-packet side: tests write lowest to choose the limit the handler reads on
// the next 1-RTT packet, and levels logs each notification in order.
class fakeSentPacketTracker : public sentPacketTracker {
 public:
  protocol::PacketNumber GetLowestPacketNotConfirmedAcked() const override { return lowest; }
  void ReceivedPacket(EncryptionLevel level) override { levels.push_back(level); }

  protocol::PacketNumber lowest = protocol::InvalidPacketNumber;
  std::vector<EncryptionLevel> levels;
};

class ReceivedPacketHandlerTest : public ::testing::Test {
 protected:
  // The returned Error converts to true on failure, so ASSERT_FALSE(receive(...)) means that the
  // packet was accepted or ignored.
  Error receive(PacketNumber pn, EncryptionLevel level, monotime at = t0,
                bool ackEliciting = true) {
    return handler->ReceivedPacket(pn, protocol::ECNNon, level, at, ackEliciting);
  }

  // Declared before handler, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  fakeSentPacketTracker sent;
  utils::RTTStats rtt;
  std::unique_ptr<ReceivedPacketHandler> handler =
      newReceivedPacketHandler(sent, rtt, utils::Logger());
};

TEST_F(ReceivedPacketHandlerTest, TellsTheSentPacketHandler) {
  // Adding the level to the number keeps the 0-RTT and 1-RTT packets distinct in their shared
  // space, and 0-RTT comes first so that no 1-RTT bound exists yet.
  for (EncryptionLevel l : {protocol::EncryptionInitial, protocol::EncryptionHandshake,
                            protocol::Encryption0RTT, protocol::Encryption1RTT})
    ASSERT_FALSE(receive(1 + l, l));
  EXPECT_EQ(sent.levels, (std::vector<EncryptionLevel>{
                             protocol::EncryptionInitial, protocol::EncryptionHandshake,
                             protocol::Encryption0RTT, protocol::Encryption1RTT}));
}

// Each space has its own numbers; 0-RTT and 1-RTT share one, which acknowledges in 1-RTT only.
TEST_F(ReceivedPacketHandlerTest, AckFramesPerLevel) {
  const struct {
    EncryptionLevel level;
    std::chrono::nanoseconds delay;
  } cases[] = {
      {protocol::EncryptionInitial, 0ns},
      {protocol::EncryptionHandshake, 0ns},
      {protocol::Encryption1RTT, 4ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.level));
    ASSERT_FALSE(receive(0, c.level, t0));
    // The largest packet arrives at 1 ms and the frame is built at 5 ms, which gives the 4 ms
    // delay expected for 1-RTT; the other two levels report 0.
    ASSERT_FALSE(receive(1, c.level, t0 + 1ms));
    // Asking at the 0-RTT level must not use up the queued ACK, which the next call still has to
    // return.
    EXPECT_EQ(handler->GetAckFrame(protocol::Encryption0RTT, false, t0 + 5ms), nullptr);
    wire::AckFrame* f = handler->GetAckFrame(c.level, true, t0 + 5ms);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->AckRanges, (Ranges{{0, 1}}));
    EXPECT_EQ(f->DelayTime, c.delay);
  }
}

TEST_F(ReceivedPacketHandlerTest, ZeroRTTAndOneRTTShareASpace) {
  ASSERT_FALSE(receive(2, protocol::Encryption0RTT));
  EXPECT_TRUE(handler->IsPotentiallyDuplicate(2, protocol::Encryption1RTT));
  EXPECT_FALSE(handler->IsPotentiallyDuplicate(2, protocol::EncryptionInitial));
  ASSERT_FALSE(receive(3, protocol::Encryption1RTT));
  EXPECT_TRUE(handler->IsPotentiallyDuplicate(3, protocol::Encryption0RTT));
  wire::AckFrame* f = handler->GetAckFrame(protocol::Encryption1RTT, false, t0);
  ASSERT_NE(f, nullptr);
  // One range covers both packets, although 2 came as 0-RTT and 3 as 1-RTT.
  EXPECT_EQ(f->AckRanges, (Ranges{{2, 3}}));
}

TEST_F(ReceivedPacketHandlerTest, ZeroRTTAfterOneRTT) {
  const struct {
    const char* name;
    PacketNumber oneRTT;  // -1: none
    PacketNumber zeroRTT;
    const char* err;  // null: accepted
  } cases[] = {
      {"above the lowest 1-RTT packet", 5, 7,
       "received packet number 7 on a 0-RTT packet after receiving 5 on a 1-RTT packet"},
      {"below it", 5, 4, nullptr},
      {"no 1-RTT packet yet", -1, 7, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker and handler per case keep the lowest 1-RTT number of one case from affecting
    // the next.
    fakeSentPacketTracker s;
    receivedPacketHandler h(s, utils::Logger());
    if (c.oneRTT >= 0) {
      ASSERT_FALSE(
          h.ReceivedPacket(c.oneRTT, protocol::ECNNon, protocol::Encryption1RTT, t0, true));
    }
    Error err = h.ReceivedPacket(c.zeroRTT, protocol::ECNNon, protocol::Encryption0RTT, t0, true);
    if (c.err != nullptr) {
      EXPECT_EQ(err.message(), c.err);
      // The refused packet left no trace in the space.
      EXPECT_FALSE(h.IsPotentiallyDuplicate(c.zeroRTT, protocol::Encryption0RTT));
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(h.IsPotentiallyDuplicate(c.zeroRTT, protocol::Encryption0RTT));
    }
  }
}

TEST_F(ReceivedPacketHandlerTest, TheLowestOneRTTPacketCounts) {
  ASSERT_FALSE(receive(9, protocol::Encryption1RTT));
  // Lowers the bound from 9 to 6, so 7 is refused although it lies below the first 1-RTT packet,
  // and 5 still passes.
  ASSERT_FALSE(receive(6, protocol::Encryption1RTT));
  EXPECT_EQ(receive(7, protocol::Encryption0RTT).message(),
            "received packet number 7 on a 0-RTT packet after receiving 6 on a 1-RTT packet");
  EXPECT_FALSE(receive(5, protocol::Encryption0RTT));
}

TEST_F(ReceivedPacketHandlerTest, DuplicateErrorIsReturned) {
  ASSERT_FALSE(receive(4, protocol::Encryption1RTT));
  // The handler passes the tracker's error on unchanged; callers are expected to ask
  // IsPotentiallyDuplicate first.
  EXPECT_EQ(receive(4, protocol::Encryption1RTT).message(),
            "recevedPacketTracker BUG: ReceivedPacket called for old / duplicate packet 4");
}

TEST_F(ReceivedPacketHandlerTest, DropPackets) {
  const struct {
    EncryptionLevel dropped;
    EncryptionLevel kept;
  } cases[] = {
      {protocol::EncryptionInitial, protocol::EncryptionHandshake},
      {protocol::EncryptionHandshake, protocol::EncryptionInitial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.dropped));
    fakeSentPacketTracker s;
    receivedPacketHandler h(s, utils::Logger());
    for (EncryptionLevel l : {c.dropped, c.kept, protocol::Encryption1RTT}) {
      ASSERT_FALSE(h.ReceivedPacket(0, protocol::ECNNon, l, t0, true));
      // Taking the frame for packet 0 clears the pending ACK, so packet 1 below arms the alarm
      // instead of queuing an ACK as a second packet.
      ASSERT_NE(h.GetAckFrame(l, false, t0), nullptr);
      // A single packet arms each space's alarm; the dropped space has the earliest.
      const monotime at = l == c.dropped ? t0 : t0 + 1ms;
      ASSERT_FALSE(h.ReceivedPacket(1, protocol::ECNNon, l, at, true));
    }
    // The alarm is due 25 ms after arrival: 25 ms for the space about to be dropped, 26 ms for the
    // other two, whose packet came 1 ms later.
    ASSERT_EQ(h.GetAlarmTimeout(), t0 + 25ms);

    h.DropPackets(c.dropped);
    EXPECT_EQ(h.GetAckFrame(c.dropped, false, t0), nullptr);
    EXPECT_EQ(h.GetAlarmTimeout(), t0 + 26ms) << "the dropped space's alarm is gone";
    EXPECT_TRUE(h.IsPotentiallyDuplicate(5, c.dropped)) << "its packets are not processed";
    EXPECT_FALSE(h.ReceivedPacket(5, protocol::ECNNon, c.dropped, t0, true)) << "ignored";
    EXPECT_FALSE(h.IsPotentiallyDuplicate(5, c.kept));
    EXPECT_NE(h.GetAckFrame(c.kept, false, t0), nullptr);

    // Dropping 0-RTT must leave the shared space intact: packet 1, received as 1-RTT, is still
    // known when asked about at the 0-RTT level.
    h.DropPackets(protocol::Encryption0RTT);
    EXPECT_NE(h.GetAckFrame(protocol::Encryption1RTT, false, t0), nullptr);
    EXPECT_TRUE(h.IsPotentiallyDuplicate(1, protocol::Encryption0RTT));
  }
}

TEST_F(ReceivedPacketHandlerTest, AlarmIsTheEarliestOfTheSpaces) {
  const EncryptionLevel levels[] = {protocol::EncryptionInitial, protocol::EncryptionHandshake,
                                    protocol::Encryption1RTT};
  EXPECT_TRUE(IsZero(handler->GetAlarmTimeout()));
  for (EncryptionLevel l : levels) {
    ASSERT_FALSE(receive(0, l));
    // Empties the pending state of each space, so the alarms below come from packet 1 alone.
    ASSERT_NE(handler->GetAckFrame(l, false, t0), nullptr);
  }
  EXPECT_TRUE(IsZero(handler->GetAlarmTimeout()));
  ASSERT_FALSE(receive(1, protocol::Encryption1RTT, t0 + 1ms));
  EXPECT_EQ(handler->GetAlarmTimeout(), t0 + 26ms);
  // Its alarm would be at 28 ms, later than the 26 ms already pending, so the result does not
  // move.
  ASSERT_FALSE(receive(1, protocol::EncryptionHandshake, t0 + 3ms));
  EXPECT_EQ(handler->GetAlarmTimeout(), t0 + 26ms);
  ASSERT_FALSE(receive(1, protocol::EncryptionInitial, t0));
  EXPECT_EQ(handler->GetAlarmTimeout(), t0 + 25ms);
  // At 25 ms the Initial alarm is due, so a frame comes out even with onlyIfQueued set. Taking it
  // clears that alarm and leaves the 26 ms one of 1-RTT as the earliest.
  ASSERT_NE(handler->GetAckFrame(protocol::EncryptionInitial, true, t0 + 25ms), nullptr);
  EXPECT_EQ(handler->GetAlarmTimeout(), t0 + 26ms);
}

// Packets that an ACK of ours covered, once the peer acknowledged that ACK, are neither
// acknowledged again nor accepted again.
TEST_F(ReceivedPacketHandlerTest, ConfirmedAcksAreNotRepeated) {
  for (PacketNumber pn : {2, 3, 4, 5, 7, 8, 9})
    ASSERT_FALSE(receive(pn, protocol::Encryption1RTT));
  // Setting the limit changes nothing by itself; the handler reads it when packet 10 is recorded.
  // The ranges 2 to 5 and 7 to 10 are then cut to 8 to 10.
  sent.lowest = 8;
  ASSERT_FALSE(receive(10, protocol::Encryption1RTT));
  wire::AckFrame* f = handler->GetAckFrame(protocol::Encryption1RTT, false, t0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges, (Ranges{{8, 10}}));
  // Packet 6 never arrived, but it lies below the limit of 8 and so counts as received.
  EXPECT_TRUE(handler->IsPotentiallyDuplicate(6, protocol::Encryption1RTT));
  // The Initial and Handshake spaces do not follow the 1-RTT confirmation.
  ASSERT_FALSE(receive(2, protocol::EncryptionHandshake));
  EXPECT_FALSE(handler->IsPotentiallyDuplicate(3, protocol::EncryptionHandshake));
}

// A peer that acknowledges our ACK in a packet numbered below what that ACK covered makes the
// space forget every number; no ACK frame without ranges comes out.
TEST_F(ReceivedPacketHandlerTest, ConfirmationAboveThePacket) {
  for (PacketNumber pn : {6, 7, 8})
    ASSERT_FALSE(receive(pn, protocol::Encryption1RTT));
  ASSERT_NE(handler->GetAckFrame(protocol::Encryption1RTT, false, t0), nullptr);
  // The limit exceeds every number held, so packet 4 is recorded and then removed together with 6
  // to 8. With nothing left there is no frame and no alarm, yet 4 still counts as a duplicate
  // because it is below 9.
  sent.lowest = 9;
  ASSERT_FALSE(receive(4, protocol::Encryption1RTT));
  EXPECT_EQ(handler->GetAckFrame(protocol::Encryption1RTT, false, t0), nullptr);
  EXPECT_TRUE(IsZero(handler->GetAlarmTimeout()));
  EXPECT_TRUE(handler->IsPotentiallyDuplicate(4, protocol::Encryption1RTT));
}

TEST_F(ReceivedPacketHandlerTest, InternalErrorsAreFatal) {
  // The death checks run their statement in a child process, so the handler here is unaffected and
  // can be used again below.
  EXPECT_DEATH(handler->DropPackets(protocol::Encryption1RTT),
               "Cannot drop keys for encryption level 1-RTT");
  EXPECT_DEATH((void)receive(1, EncryptionLevel(0)),
               "received packet with unknown encryption level: unknown");
  // Unlike the two calls above, asking for a frame at an unknown level returns null and does not
  // end the process.
  EXPECT_EQ(handler->GetAckFrame(EncryptionLevel(0), false, t0), nullptr);
}

}  // namespace
}  // namespace quic::ackhandler
