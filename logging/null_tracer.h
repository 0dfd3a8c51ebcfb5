/*
 * Gives each pure virtual of ConnectionTracer an empty body, so the class can be created as it
 * stands and a subclass compiles with just the events it needs. It holds no state, so calls from
 * several tasks cannot conflict here; a subclass that records something must do its own locking.
 * Using it is not the same as having no tracer: producers see one set and still build the frame
 * lists and header records.
 */
#pragma once
// A connection tracer that does nothing, for tests and benchmarks that care about a few of the
// events: derive from it and override those.

#include <span>
#include <vector>

#include "logging/tracer.h"

namespace quic::logging {

// Mark methods in a subclass with override: with a slightly different signature they would merely
// hide the empty body, and the event would vanish silently.
class NullConnectionTracer : public ConnectionTracer {
 public:
  void AcknowledgedPacket(EncryptionLevel, PacketNumber) override {}
  void BufferedPacket(PacketType, ByteCount) override {}
  void Close() override {}
  void ClosedConnection(const Error&) override {}
  void DroppedEncryptionLevel(EncryptionLevel) override {}
  void DroppedKey(KeyPhase) override {}
  void DroppedPacket(PacketType, ByteCount, PacketDropReason) override {}
  void LossTimerCanceled() override {}
  void LossTimerExpired(TimerType, EncryptionLevel) override {}
  void LostPacket(EncryptionLevel, PacketNumber, PacketLossReason) override {}
  void NegotiatedVersion(VersionNumber, std::span<const VersionNumber>,
                         std::span<const VersionNumber>) override {}
  // The list arrives by value, so it is freed on return even though nothing reads it.
  void ReceivedLongHeaderPacket(const wire::ExtendedHeader&, ByteCount,
                                std::vector<Frame>) override {}
  void ReceivedRetry(const wire::Header&) override {}
  void ReceivedShortHeaderPacket(const ShortHeader&, ByteCount, std::vector<Frame>) override {}
  void ReceivedTransportParameters(const wire::TransportParameters&) override {}
  void ReceivedVersionNegotiationPacket(const protocol::ArbitraryLenConnectionID&,
                                        const protocol::ArbitraryLenConnectionID&,
                                        std::span<const VersionNumber>) override {}
  void SentLongHeaderPacket(const wire::ExtendedHeader&, ByteCount, const wire::AckFrame*,
                            std::vector<Frame>) override {}
  void SentShortHeaderPacket(const ShortHeader&, ByteCount, const wire::AckFrame*,
                             std::vector<Frame>) override {}
  void SentTransportParameters(const wire::TransportParameters&) override {}
  void SetLossTimer(TimerType, EncryptionLevel, monotime) override {}
  void StartedConnection(const platform::net::Addr&, const platform::net::Addr&,
                         const ConnectionID&, const ConnectionID&) override {}
  void UpdatedCongestionState(CongestionState) override {}
  void UpdatedKey(KeyPhase, bool) override {}
  void UpdatedKeyFromTLS(EncryptionLevel, Perspective) override {}
  void UpdatedMetrics(const utils::RTTStats&, ByteCount, ByteCount, int) override {}
  void UpdatedPTOCount(uint32_t) override {}
};

}  // namespace quic::logging
