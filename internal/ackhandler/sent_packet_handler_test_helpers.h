#pragma once
// Test fixture of the sent-packet handler: a fake clock, a frame handler that records what
// comes back, packet and ACK helpers, and access to the handler's state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <variant>
#include <vector>

#include "internal/ackhandler/sent_packet_handler.h"
#include "internal/protocol/params.h"
#include "logging/mock_tracer.h"

// Time points print as their offset from the clock's epoch.
namespace std::chrono {
inline void PrintTo(const steady_clock::time_point& t, std::ostream* os) {
  *os << t.time_since_epoch().count() << "ns";
}
}  // namespace std::chrono

namespace quic::ackhandler {

using namespace std::chrono_literals;
using protocol::Encryption0RTT;
using protocol::Encryption1RTT;
using protocol::EncryptionHandshake;
using protocol::EncryptionInitial;
using testing::_;
using testing::InSequence;
// The ids of frames handed back, in order.
using V = std::vector<int64_t>;

inline void PrintTo(SendMode m, std::ostream* os) { *os << String(m); }

struct sentPacketHandlerPeer {
  static packetNumberSpace* space(sentPacketHandler& h, EncryptionLevel l) {
    return h.getPacketNumberSpace(l);
  }
  static ByteCount bytesInFlight(const sentPacketHandler& h) { return h.bytesInFlight; }
  static uint32_t& ptoCount(sentPacketHandler& h) { return h.ptoCount; }
  static int& numProbesToSend(sentPacketHandler& h) { return h.numProbesToSend; }
  static bool peerCompletedAddressValidation(const sentPacketHandler& h) {
    return h.peerCompletedAddressValidation;
  }
  static congestion::SendAlgorithmWithDebugInfos& congestion(sentPacketHandler& h) {
    return *h.congestion;
  }
  static std::chrono::nanoseconds scaledPTO(const sentPacketHandler& h, bool includeMaxAckDelay) {
    return h.getScaledPTO(includeMaxAckDelay);
  }
};

// Records the frames handed back: MAX_DATA frames by their value (the tests put a packet's
// number there), STREAM frames by their offset.
struct recordingFrameHandler : FrameHandler {
  std::vector<int64_t> acked, lost;
  void OnAcked(wire::Frame f) override { acked.push_back(id(f)); }
  void OnLost(wire::Frame f) override { lost.push_back(id(f)); }
  static int64_t id(const wire::Frame& f) {
    if (auto* m = std::get_if<wire::MaxDataFrame>(&f)) return m->MaximumData;
    if (auto* s = std::get_if<wire::StreamFramePtr>(&f)) return (*s)->Offset;
    return -1;
  }
};

inline const monotime t0 = monotime{} + 1000s;

struct SentPacketHandlerTest : testing::Test {
  static constexpr ByteCount packetSize = 1000;

  utils::RTTStats rtt;
  monotime now = t0;
  std::shared_ptr<testing::NiceMock<logging::MockConnectionTracer>> tracer =
      std::make_shared<testing::NiceMock<logging::MockConnectionTracer>>();
  std::shared_ptr<recordingFrameHandler> frames = std::make_shared<recordingFrameHandler>();
  std::unique_ptr<sentPacketHandler> handler;

  void SetUp() override { makeHandler(protocol::PerspectiveServer, true); }

  // A new handler; the application-data space counts one by one unless a test asks for
  // skips (see skipAt).
  void makeHandler(protocol::Perspective p, bool clientAddressValidated,
                   PacketNumber initialPN = 0) {
    handler = newSentPacketHandler(initialPN, protocol::InitialPacketSizeIPv4, rtt,
                                   clientAddressValidated, p, tracer, utils::Logger(),
                                   [this] { return now; });
    sequentialAppData();
  }
  void sequentialAppData() {
    space(protocol::Encryption1RTT).pns =
        newSequentialPacketNumberGenerator(space(protocol::Encryption1RTT).pns->Peek());
  }
  // Makes the application-data generator skip pn (numbering goes on from where it is).
  void skipAt(PacketNumber pn) {
    packetNumberSpace& s = space(protocol::Encryption1RTT);
    auto g = std::make_unique<skippingPacketNumberGenerator>(s.pns->Peek(), 256, 131072);
    g->nextToSkip = pn;
    s.pns = std::move(g);
  }
  packetNumberSpace& space(EncryptionLevel l) {
    packetNumberSpace* s = sentPacketHandlerPeer::space(*handler, l);
    if (s == nullptr) ADD_FAILURE() << "space dropped";
    return *s;
  }
  ByteCount bytesInFlight() const { return sentPacketHandlerPeer::bytesInFlight(*handler); }
  uint32_t& ptoCount() { return sentPacketHandlerPeer::ptoCount(*handler); }
  int& numProbes() { return sentPacketHandlerPeer::numProbesToSend(*handler); }

  struct sendOpts {
    bool ackEliciting = true;
    bool mtuProbe = false;
    PacketNumber largestAcked = protocol::InvalidPacketNumber;
    ByteCount size = packetSize;
  };
  // Pops the next number of level and sends a packet at t carrying a MAX_DATA frame with that
  // number (when ack-eliciting); returns the number.
  PacketNumber send(EncryptionLevel level, monotime t, sendOpts o) {
    PacketNumber pn = handler->PopPacketNumber(level);
    std::vector<Frame> fs;
    if (o.ackEliciting) fs.push_back(Frame{wire::MaxDataFrame{.MaximumData = pn}, frames});
    handler->SentPacket(t, pn, o.largestAcked, {}, std::move(fs), level, o.size, o.mtuProbe);
    return pn;
  }
  PacketNumber send(EncryptionLevel level, monotime t) { return send(level, t, sendOpts{}); }
  // n ack-eliciting packets at t, t + step, ...; returns the last number.
  PacketNumber sendMany(EncryptionLevel level, int n, monotime t,
                        std::chrono::nanoseconds step = 0ns) {
    PacketNumber pn = -1;
    for (int i = 0; i < n; i++)
      pn = send(level, t + i * step);
    return pn;
  }

  // An ACK frame of the given ranges, highest first.
  static wire::AckFrame ackOf(std::initializer_list<wire::AckRange> ranges,
                              std::chrono::nanoseconds delay = 0ns) {
    wire::AckFrame f;
    f.AckRanges = ranges;
    f.DelayTime = delay;
    return f;
  }
  Result<bool> ack(EncryptionLevel level, std::initializer_list<wire::AckRange> ranges,
                   monotime rcv, std::chrono::nanoseconds delay = 0ns) {
    return handler->ReceivedAck(ackOf(ranges, delay), level, rcv);
  }
};

}  // namespace quic::ackhandler
