/*
 * Checks that a returned packet record comes back cleared but keeps its vectors' storage, that the
 * pool of idle records is capped, and that send modes print the expected text. The pool is
 * process-wide state reached through free functions, so records returned by one test can still be
 * idle when the next one starts.
 */
#include "internal/ackhandler/packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "internal/ackhandler/send_mode.h"

namespace quic::ackhandler {
namespace {

struct countingHandler : FrameHandler {
  int calls = 0;
  void OnAcked(wire::Frame) override { calls++; }
  void OnLost(wire::Frame) override { calls++; }
};

TEST(PacketPool, RecordsComeBackClearedWithTheirStorage) {
  auto h = std::make_shared<countingHandler>();
  packet* p = getPacket();
  p->SendTime = monotime{} + std::chrono::seconds(1);
  p->PacketNumber = 7;
  p->LargestAcked = 3;
  p->Length = 1200;
  p->EncryptionLevel = protocol::Encryption1RTT;
  p->IsPathMTUProbePacket = true;
  p->includedInBytesInFlight = true;
  p->skippedPacket = true;
  for (int i = 0; i < 4; i++) {
    p->Frames.push_back(Frame{wire::PingFrame{}, h});
    p->StreamFrames.push_back(StreamFrame{wire::GetStreamFrame(), h});
  }
  // One reference is the local h; the four Frames and four StreamFrames hold the other eight.
  EXPECT_EQ(h.use_count(), 9);
  putPacket(p);
  // The frames were released (and the handler not called), the fields cleared.
  EXPECT_EQ(h.use_count(), 1);
  EXPECT_EQ(h->calls, 0);
  packet* q = getPacket();
  // The checks below rely on getting the same record back, since a fresh one would also have
  // cleared fields.
  EXPECT_EQ(q, p);
  EXPECT_TRUE(IsZero(q->SendTime));
  EXPECT_EQ(q->PacketNumber, 0);
  EXPECT_EQ(q->LargestAcked, 0);
  EXPECT_EQ(q->Length, 0);
  EXPECT_EQ(q->EncryptionLevel, protocol::EncryptionLevel{});
  EXPECT_FALSE(q->IsPathMTUProbePacket || q->includedInBytesInFlight || q->skippedPacket);
  EXPECT_TRUE(q->Frames.empty() && q->StreamFrames.empty());
  EXPECT_GE(q->Frames.capacity(), 4u);
  EXPECT_GE(q->StreamFrames.capacity(), 4u);
  putPacket(q);
  putPacket(nullptr);
}

TEST(PacketPool, KeepsAtMostMaxIdlePackets) {
  std::vector<packet*> ps;
  // All records are taken before any is returned. Returning each at once would recycle a single
  // record and never reach the limit.
  for (size_t i = 0; i < MaxIdlePackets + 100; i++)
    ps.push_back(getPacket());
  for (packet* p : ps)
    putPacket(p);
  EXPECT_EQ(GetPacketPoolStats().Idle, MaxIdlePackets);
}

TEST(SendMode, Texts) {
  const std::pair<SendMode, const char*> cases[] = {
      {SendNone, "none"},
      {SendAck, "ack"},
      {SendPTOInitial, "pto (Initial)"},
      {SendPTOHandshake, "pto (Handshake)"},
      {SendPTOAppData, "pto (Application Data)"},
      {SendPacingLimited, "pacing limited"},
      {SendAny, "any"},
      {SendMode(7), "invalid send mode: 7"},
  };
  for (auto [m, text] : cases)
    EXPECT_EQ(String(m), text);
}

}  // namespace
}  // namespace quic::ackhandler
