#pragma once
// The sender's side of loss recovery for one connection (RFC 9002).
//
// `SentPacketHandler` records every packet sent, matches the peer's ACK frames against them,
// takes RTT samples, declares packets lost by the packet and time thresholds, hands the frames
// of acknowledged and lost packets back to their owners (`FrameHandler`), feeds the congestion
// controller, runs the single loss-detection timer (loss time or probe time-out), enforces the
// server's anti-amplification limit and tells the send path what it may send (`SendMode`).
//
// Times are points of the monotonic clock; zero means "none". Operations that carry a time
// use it; the others that need the current time (the timer expiry, the Retry reset, re-arming
// the client's anti-deadlock timer) read the handler's clock.
//
// Errors: ACKs for packets never sent or for skipped packet numbers are PROTOCOL_VIOLATION
// transport errors; the connection closes with any error returned here. Misuse by the caller
// (a non-sequential packet number, dropping a level that cannot be dropped, confirming the
// handshake before both handshake spaces were dropped) is fatal.
//
// Threads: the connection's event-loop task is the only caller; no locks. Frame handlers are
// called synchronously and may take their owners' locks.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/ackhandler/frame.h"
#include "internal/ackhandler/packet.h"
#include "internal/ackhandler/packet_number_space.h"
#include "internal/ackhandler/send_mode.h"
#include "internal/ackhandler/sent_packet_tracker.h"
#include "internal/congestion/interface.h"
#include "internal/protocol/protocol.h"
#include "internal/utils/log.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/ack_frame.h"
#include "logging/tracer.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

namespace quic::ackhandler {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using protocol::PacketNumberLen;

// The handler's source of the current time.
using Clock = std::function<monotime()>;

// Above this the scaled probe time-out is capped.
inline constexpr std::chrono::nanoseconds maxPTODuration = std::chrono::seconds(60);
// The RTT sample taken from a Retry is at least this.
inline constexpr std::chrono::nanoseconds minRTTAfterRetry = std::chrono::milliseconds(5);
// A packet is lost once a packet this many numbers above it is acknowledged.
inline constexpr PacketNumber packetThreshold = 3;
// Before address validation, a server sends at most this many times the bytes it received.
inline constexpr ByteCount amplificationFactor = 3;

class SentPacketHandler {
 public:
  virtual ~SentPacketHandler() = default;

  // The bytes that may still be sent before the anti-amplification limit (three times the bytes
  // received) is reached: MaxByteCount once the peer's address is validated (always on the
  // client), 0 at the limit. SendMode stops sending only at the limit, so a send path sizes
  // the datagrams it sends before validation to this.
  virtual ByteCount AmplificationWindow() const = 0;
  // Forgets a packet-number space: Initial or Handshake (a second call does nothing), or the
  // 0-RTT packets after the server rejected 0-RTT. The frames are not handed back. Any other
  // level is fatal.
  virtual void DropPackets(EncryptionLevel level) = 0;
  // When the loss-detection timer fires; zero = no timer.
  virtual monotime GetLossDetectionTimeout() const = 0;
  // Handles an expired timer (declares packets lost, or asks for probe packets); re-arms it.
  [[nodiscard]] virtual Error OnLossDetectionTimeout() = 0;
  // The next packet number of level and the length to encode it with (2 to 4 bytes).
  virtual std::pair<PacketNumber, PacketNumberLen> PeekPacketNumber(
      EncryptionLevel level) const = 0;
  // Consumes the number PeekPacketNumber reported.
  virtual PacketNumber PopPacketNumber(EncryptionLevel level) = 0;
  // Hands the frames of the oldest outstanding packet of level back (OnLost) so that a probe
  // carries them again; false when none is outstanding.
  virtual bool QueueProbePacket(EncryptionLevel level) = 0;
  // Processes an ACK frame received at level (with at least one range); true when it newly
  // acknowledged a 1-RTT packet.
  virtual Result<bool> ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level,
                                   monotime rcvTime) = 0;
  // Counts a received datagram of n bytes (the anti-amplification budget).
  virtual void ReceivedBytes(ByteCount n) = 0;
  // Client: starts over after a Retry; the frames of every packet sent so far are handed back.
  [[nodiscard]] virtual Error ResetForRetry() = 0;
  // What the send path may send at now.
  virtual ackhandler::SendMode SendMode(monotime now) const = 0;
  // Records a packet handed to the send path at t (every packet except CONNECTION_CLOSE
  // packets). largestAcked is the largest number of the ACK frame it carries, or -1; the
  // packet is ack-eliciting when either frame list is non-empty. The lists are taken: on
  // return both are empty, possibly holding storage from an earlier packet, so a caller that
  // passes the same two vectors for every packet does not allocate for them.
  virtual void SentPacket(monotime t, PacketNumber pn, PacketNumber largestAcked,
                          std::vector<StreamFrame>&& streamFrames, std::vector<Frame>&& frames,
                          EncryptionLevel level, ByteCount size, bool isPathMTUProbePacket) = 0;
  // Enables probes for application data; the Initial and Handshake spaces must be dropped.
  virtual void SetHandshakeConfirmed() = 0;
  // The path's maximum datagram size grew (forwarded to the congestion controller).
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // When the pacer lets the next packet go; zero = now.
  virtual monotime TimeUntilSend() const = 0;
};

class sentPacketHandler final : public SentPacketHandler, public sentPacketTracker {
 public:
  // rttStats is shared with the connection and must outlive the handler; tracer may be null.
  sentPacketHandler(PacketNumber initialPN, ByteCount initialMaxDatagramSize,
                    utils::RTTStats& rttStats, bool clientAddressValidated,
                    protocol::Perspective perspective,
                    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
                    Clock clock);
  sentPacketHandler(const sentPacketHandler&) = delete;
  sentPacketHandler& operator=(const sentPacketHandler&) = delete;

  ByteCount AmplificationWindow() const override;
  void DropPackets(EncryptionLevel level) override;
  monotime GetLossDetectionTimeout() const override { return alarm; }
  Error OnLossDetectionTimeout() override;
  std::pair<PacketNumber, PacketNumberLen> PeekPacketNumber(EncryptionLevel level) const override;
  PacketNumber PopPacketNumber(EncryptionLevel level) override;
  bool QueueProbePacket(EncryptionLevel level) override;
  Result<bool> ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level,
                           monotime rcvTime) override;
  void ReceivedBytes(ByteCount n) override;
  Error ResetForRetry() override;
  ackhandler::SendMode SendMode(monotime now) const override;
  void SentPacket(monotime t, PacketNumber pn, PacketNumber largestAcked,
                  std::vector<StreamFrame>&& streamFrames, std::vector<Frame>&& frames,
                  EncryptionLevel level, ByteCount size, bool isPathMTUProbePacket) override;
  void SetHandshakeConfirmed() override;
  void SetMaxDatagramSize(ByteCount size) override;
  monotime TimeUntilSend() const override;

  // sentPacketTracker
  PacketNumber GetLowestPacketNotConfirmedAcked() const override { return lowestNotConfirmedAcked; }
  // On the server, the first Handshake packet received validates the client's address.
  void ReceivedPacket(EncryptionLevel level) override;

 private:
  friend struct sentPacketHandlerPeer;

  // The space of level; null when it was dropped. Levels other than the four are fatal.
  packetNumberSpace* getPacketNumberSpace(EncryptionLevel level);
  const packetNumberSpace* getPacketNumberSpace(EncryptionLevel level) const;
  packetNumberSpace& existingSpace(EncryptionLevel level);
  const packetNumberSpace& existingSpace(EncryptionLevel level) const;

  Error detectAndRemoveAckedPackets(const wire::AckFrame& ack, EncryptionLevel level);
  void detectLostPackets(monotime now, EncryptionLevel level);
  void queueFramesForRetransmission(packet* p);
  void removeFromBytesInFlight(packet* p);

  bool isAmplificationLimited() const;
  bool hasOutstandingCryptoPackets() const;
  bool hasOutstandingPackets() const;
  std::chrono::nanoseconds getScaledPTO(bool includeMaxAckDelay) const;
  std::pair<monotime, EncryptionLevel> getLossTimeAndSpace() const;
  struct ptoDeadline {
    monotime time;
    EncryptionLevel level{};  // zero: none
    bool ok = false;
  };
  ptoDeadline getPTOTimeAndSpace() const;
  void setLossDetectionTimer();
  Error handleLossDetectionTimeout();
  int packetsInFlight() const;
  void traceMetrics() const;
  void resetPTOCount();

  std::optional<packetNumberSpace> initialPackets;
  std::optional<packetNumberSpace> handshakePackets;
  packetNumberSpace appDataPackets;

  // The peer no longer waits for its address to be validated (true on the server).
  bool peerCompletedAddressValidation;
  ByteCount bytesReceived = 0;
  ByteCount bytesSent = 0;
  // The anti-amplification limit no longer applies (true on the client).
  bool peerAddressValidated;
  bool handshakeConfirmed = false;
  PacketNumber lowestNotConfirmedAcked = 0;
  // Reused by every ACK.
  std::vector<packet*> ackedPackets;
  ByteCount bytesInFlight = 0;
  std::unique_ptr<quic::congestion::SendAlgorithmWithDebugInfos> congestion;
  utils::RTTStats& rttStats;
  uint32_t ptoCount = 0;
  ackhandler::SendMode ptoMode = SendNone;
  int numProbesToSend = 0;
  monotime alarm;
  protocol::Perspective perspective;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  utils::Logger logger;
  Clock clock;
};

// The handler of a new connection; its numbers start at initialPN in the Initial space and at
// 0 in the others. clientAddressValidated (server only): the client's address was already
// validated (by a token), so no anti-amplification limit applies.
std::unique_ptr<sentPacketHandler> newSentPacketHandler(
    PacketNumber initialPN, ByteCount initialMaxDatagramSize, utils::RTTStats& rttStats,
    bool clientAddressValidated, protocol::Perspective perspective,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
    Clock clock = platform::base::Now);

}  // namespace quic::ackhandler
