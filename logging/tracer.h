#pragma once
// The contract between the transport and whatever observes it.
//
// A `ConnectionTracer` belongs to one connection and is told about packets, frames, losses,
// timers, keys and state changes; a `Tracer` belongs to an endpoint and is told about packets
// that never reach a connection. Producers hold a tracer as an optional shared pointer and call
// it only when one is set: with none, no tracing work is done at all (no frame conversion, no
// header records).
//
// Records passed by reference (headers, the ACK frame, transport parameters, RTT statistics) are
// borrowed for the duration of the call; a tracer that keeps anything copies it. The frame
// lists are handed over: a tracer may keep them.
//
// Threads: a connection tracer is called mostly from the connection's event loop, but dropped
// packets are also reported from the task that delivers packets to the connection, and the
// calls made while the connection is built come from the building task. An implementation
// serialises its calls itself. `Close` is the connection's last call; a racing call from
// another task after it must be harmless.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/version.h"
#include "logging/frame.h"
#include "logging/types.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/net/addr.h"

namespace quic::utils {
class RTTStats;
}  // namespace quic::utils

namespace quic::wire {
struct ExtendedHeader;
struct Header;
struct TransportParameters;
}  // namespace quic::wire

namespace quic::logging {

class ConnectionTracer {
 public:
  virtual ~ConnectionTracer() = default;

  // A sent packet was newly acknowledged (sent-packet handler).
  virtual void AcknowledgedPacket(EncryptionLevel encLevel, PacketNumber pn) = 0;
  // A packet that cannot be decrypted yet was queued for later.
  virtual void BufferedPacket(PacketType pt, ByteCount size) = 0;
  // The connection's event loop ends; the last call.
  virtual void Close() = 0;
  // The connection closes with e.
  virtual void ClosedConnection(const Error& e) = 0;
  // Never called by the transport.
  virtual void Debug(std::string_view /*name*/, std::string_view /*msg*/) {}
  // The keys of a whole level were discarded.
  virtual void DroppedEncryptionLevel(EncryptionLevel encLevel) = 0;
  // The 1-RTT keys of an old key phase were discarded.
  virtual void DroppedKey(KeyPhase generation) = 0;
  // The connection dropped a packet.
  virtual void DroppedPacket(PacketType pt, ByteCount size, PacketDropReason reason) = 0;
  // The loss-detection alarm was disarmed.
  virtual void LossTimerCanceled() = 0;
  // The loss-detection alarm fired.
  virtual void LossTimerExpired(TimerType tt, EncryptionLevel encLevel) = 0;
  // A sent packet was declared lost.
  virtual void LostPacket(EncryptionLevel encLevel, PacketNumber pn,
                          PacketLossReason lossReason) = 0;
  // The version is settled.
  virtual void NegotiatedVersion(VersionNumber chosen, std::span<const VersionNumber> client,
                                 std::span<const VersionNumber> server) = 0;
  // A long-header packet was decrypted and its frames parsed.
  virtual void ReceivedLongHeaderPacket(const wire::ExtendedHeader& hdr, ByteCount packetSize,
                                        std::vector<Frame> frames) = 0;
  // The client accepted a Retry packet.
  virtual void ReceivedRetry(const wire::Header& hdr) = 0;
  // A 1-RTT packet was decrypted and its frames parsed.
  virtual void ReceivedShortHeaderPacket(const ShortHeader& hdr, ByteCount packetSize,
                                         std::vector<Frame> frames) = 0;
  // The peer's transport parameters arrived.
  virtual void ReceivedTransportParameters(const wire::TransportParameters& tp) = 0;
  // The client received a Version Negotiation packet that it acts on.
  virtual void ReceivedVersionNegotiationPacket(const protocol::ArbitraryLenConnectionID& dest,
                                                const protocol::ArbitraryLenConnectionID& src,
                                                std::span<const VersionNumber> versions) = 0;
  // Never called by the transport.
  virtual void RestoredTransportParameters(const wire::TransportParameters& /*tp*/) {}
  // A long-header packet was sent; its ACK frame (or none) comes apart from the other frames.
  virtual void SentLongHeaderPacket(const wire::ExtendedHeader& hdr, ByteCount packetSize,
                                    const wire::AckFrame* ack, std::vector<Frame> frames) = 0;
  // A 1-RTT packet was sent.
  virtual void SentShortHeaderPacket(const ShortHeader& hdr, ByteCount packetSize,
                                     const wire::AckFrame* ack, std::vector<Frame> frames) = 0;
  // Once, when the connection is built with its own parameters.
  virtual void SentTransportParameters(const wire::TransportParameters& tp) = 0;
  // The loss-detection alarm was armed for timeout.
  virtual void SetLossTimer(TimerType tt, EncryptionLevel encLevel, monotime timeout) = 0;
  // The connection starts.
  virtual void StartedConnection(const platform::net::Addr& local,
                                 const platform::net::Addr& remote, const ConnectionID& srcConnID,
                                 const ConnectionID& destConnID) = 0;
  // The congestion controller was created or changed state.
  virtual void UpdatedCongestionState(CongestionState state) = 0;
  // A 1-RTT key update moved to generation; remote when the peer initiated it.
  virtual void UpdatedKey(KeyPhase generation, bool remote) = 0;
  // Keys of a level were installed for the side pers.
  virtual void UpdatedKeyFromTLS(EncryptionLevel encLevel, Perspective pers) = 0;
  // After a packet was sent, an ACK was processed, or recovery was reset for a Retry.
  virtual void UpdatedMetrics(const utils::RTTStats& rttStats, ByteCount cwnd,
                              ByteCount bytesInFlight, int packetsInFlight) = 0;
  // The probe time-out count changed.
  virtual void UpdatedPTOCount(uint32_t value) = 0;
};

// Endpoint tracing: packets that never reach a connection.
class Tracer {
 public:
  virtual ~Tracer() = default;
  // The transport or the server dropped a datagram before any connection saw it.
  virtual void DroppedPacket(const platform::net::Addr& remote, PacketType pt, ByteCount size,
                             PacketDropReason reason) = 0;
  // The server sent a packet outside any connection (a Retry, or an Initial with
  // CONNECTION_CLOSE).
  virtual void SentPacket(const platform::net::Addr& remote, const wire::Header& hdr,
                          ByteCount size, std::vector<Frame> frames) = 0;
  // The server answered an unknown version.
  virtual void SentVersionNegotiationPacket(const platform::net::Addr& remote,
                                            const protocol::ArbitraryLenConnectionID& src,
                                            const protocol::ArbitraryLenConnectionID& dest,
                                            std::span<const VersionNumber> versions) = 0;
};

}  // namespace quic::logging
